#!/usr/bin/env bash
# One stage of scripts/test: COMMAND, with its output into LOG_DIR/NAME.log,
# then that output whole under a heading, one stage at a time, to the file
# descriptor HC_STAGE_FD (which scripts/test opens on its own output and
# CTest passes on; by default this script's output, which CTest keeps).
# Stages side by side thus print each in one piece, in the order they end.
# The exit status is COMMAND's.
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
{
  flock 9
  echo "== $name (exit status $status, $((SECONDS - begin)) s)"
  cat "$log"
} 9>> "$logs/print.lock" >&"${HC_STAGE_FD:-1}"
exit "$status"
