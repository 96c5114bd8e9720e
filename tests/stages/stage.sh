#!/usr/bin/env bash
# One stage of scripts/test: COMMAND, with its output into LOG_DIR/NAME.log,
# then that output whole under a heading, one stage at a time, to the file
# descriptor HC_STAGE_FD (which scripts/test opens on its own output and
# CTest passes on; by default this script's output, which CTest keeps).
# Stages side by side thus print each in one piece, in the order they end.
# The heading gives the stage's seconds and the CPU seconds of the
# processes it waited for (an emulated system's included; not those an
# engine started for its containers), which tell what a stage costs on a
# machine of few cores. The exit status is COMMAND's.
#
# Usage: stage.sh NAME LOG_DIR COMMAND...
set -uo pipefail
name=$1 logs=$2
shift 2
mkdir -p "$logs"
log=$logs/$name.log
begin=$SECONDS
"$@" > "$log" 2>&1 < /dev/null
status=$?
# The second line of times: the children's user and system time (times
# itself in this shell, whose children they are).
times > "$log.times"
cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%d", s }' "$log.times")
rm -f "$log.times"
{
  flock 9
  echo "== $name (exit status $status, $((SECONDS - begin)) s, $cpu CPU-s)"
  cat "$log"
} 9>> "$logs/print.lock" >&"${HC_STAGE_FD:-1}"
exit "$status"
