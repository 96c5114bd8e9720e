# shellcheck shell=bash
# shellcheck disable=SC2154  # engine, kind and engine_log are the caller's
# The bats helpers of the shell suites, sourced by each suite's helpers
# (tests/engines/helpers.bash; in the emulated systems, from /hc): the
# suite's checks and container helpers (tests/lib/checks.sh,
# containers.sh), bats-support and bats-assert, and the engine client
# run_engine, over "${engine[@]}" (the caller's, each call bounded by its
# kind: tests/lib/client.sh) with kind naming it in the log.
# shellcheck source=tests/lib/checks.sh
source "${BASH_SOURCE[0]%/*}/checks.sh"
# shellcheck source=tests/lib/containers.sh
source "${BASH_SOURCE[0]%/*}/containers.sh"
# The verdict is bats's alone: a helper's failure (bats-support's fail, in
# place of the counting one of checks.sh) ends the case, and what a helper
# found is a line of its output.
bats_load_library bats-support
bats_load_library bats-assert
pass() { printf '%s\n' "$*"; }
# Every case within its bound, its setup and teardown with it (a file
# that sets one first, a fleet's or a benchmark's, keeps it): in the
# emulated systems (which run this file from /hc), the emulated one.
if [[ -z ${BATS_TEST_TIMEOUT:-} ]]; then
  BATS_TEST_TIMEOUT=$bound_case
  [[ ${BASH_SOURCE[0]} != /hc/* ]] || BATS_TEST_TIMEOUT=$bound_case_emulated
fi
# bats_countdown PID: whether PID is bats's countdown of the case's
# timeout: a subshell whose child sleeps BATS_TEST_TIMEOUT seconds, which
# a teardown that ends the case's background jobs leaves alone (its sleep
# would outlive it and hold the report open).
bats_countdown() {
  local child
  child=$(awk '{ print $1 }' "/proc/$1/task/$1/children" 2>/dev/null)
  [[ -n $child && $(tr '\0' ' ' < "/proc/$child/cmdline" 2>/dev/null) == "sleep ${BATS_TEST_TIMEOUT:-} " ]]
}
# case_report: in a case's teardown, what its waits come to at their
# bounds, beside its timeout (wait_until); and where it failed, the calls
# through bounded that ended with a status other than 0, the last 10 as
# they ran: the command with its values, which bats's trace of the case's
# lines does not show, its status and its seconds into the case (a poll's
# failures in a row once, with their count and the first and last).
case_report() {
  local log=$BATS_TEST_TMPDIR/failed-calls
  [[ ! -s $BATS_TEST_TMPDIR/waits ]] ||
    echo "the case's waits at their bounds: $(cat "$BATS_TEST_TMPDIR/waits") s of its ${BATS_TEST_TIMEOUT:-?} s"
  [[ -z ${BATS_TEST_COMPLETED:-} && -s $log ]] || return 0
  echo "the calls that failed in the case, the last ones:"
  awk '
    function flush() { if (n) row[++k] = sprintf("  status %s at %s s%s: %s", status, first, n > 1 ? " to " last " s, " n " times" : "", call) }
    { s = $1; t = $2; c = $0; sub(/^[0-9]+ [0-9]+ /, "", c)
      if (n && s == status && c == call) { n++; last = t; next }
      flush(); status = s; call = c; first = t; last = t; n = 1 }
    END { flush(); for (i = (k > 10 ? k - 9 : 1); i <= k; i++) print row[i] }' "$log"
}
# refute COMMAND...: bats-assert's, but a call of COMMAND's that ran out of
# its bound (bounded) is no proof that COMMAND fails: the case fails.
refute() {
  local ran_out=$BATS_TEST_TMPDIR/ran-out
  rm -f "$ran_out"
  if "$@"; then
    batslib_print_kv_single 10 'expression' "$*" | batslib_decorate 'assertion succeeded, but it was expected to fail' | fail
  elif [[ -s $ran_out ]]; then
    { batslib_print_kv_single 10 'expression' "$*"; sed 's/^/ran out    : /' "$ran_out"; } |
      batslib_decorate 'a call ran out of its bound, which proves nothing' | fail
  fi
}

# run_engine [-N | -!] ARG...: the engine's client with ARGs, bounded
# (bounded, by the kind of call), through bats's run: its output and status in output
# and status. The command is logged, and its first lines of output. Its
# status must be N (0 without an option), or not 0 with -!; otherwise the
# case fails with the command, its output and what explain_engine shows.
run_engine() {
  local want=0
  case $1 in
    -[0-9]*) want=${1#-}; shift ;;
    '-!') want='!'; shift ;;
  esac
  printf '$ %s %s\n' "$kind" "$*"
  run "${engine[@]}" "$@"
  # (Podman complains at each call of the systemd it finds none of.)
  [[ -z $output ]] || grep -v 'unable to get systemd connection' <<< "$output" | head -5 | sed 's/^/> /'
  if [[ $want == '!' ]]; then ((status != 0)) && return 0; elif ((status == want)); then return 0; fi
  printf 'FAIL: %s %s: exit status %s, expected %s%s\n' "$kind" "$*" "$status" "$want" \
    "$( ((status == 124 || status == 137)) && echo " (the call ran out of its bound: its \"ran out\" line below)")" >&2
  printf '%s\n' "$output" | sed 's/^/  output: /' >&2
  explain_engine >&2
  return 1
}
# explain_engine: every container's state, last health-log entry and last
# lines of output, and the engine's last lines.
explain_engine() {
  local c
  for c in $("${engine[@]}" ps -aq 2>/dev/null); do
    echo "  container $c:"
    engine_log='' explain "$c"
  done
  [[ -z ${engine_log:-} ]] || tail -5 "$engine_log" | sed 's/^/  engine: /'
}
