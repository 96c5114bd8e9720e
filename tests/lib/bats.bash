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
# The bats the suite needs: BATS_TEST_NAME_PREFIX, bats_load_library,
# BATS_TEST_TIMEOUT and run's status option (an older one would drop the
# case's timeout without a word).
bats_require_minimum_version 1.8.0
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
# setup: when the case began (for its teardown's waits, wait_until), and
# the background jobs there are before the case, bats's countdown
# of its timeout among them (whatever its shape in a bats version):
# case_stop_jobs, in a case_cleanup, ends only the case's own, and leaves
# the countdown, whose sleep would outlive it and hold the report open.
# (Not every file's: an engine that a case or its cleanup starts again is
# a job of the case's shell, and stays for the next case.)
setup() { case_began=$SECONDS case_jobs_before=" $(jobs -p | tr '\n' ' ') "; }
case_stop_jobs() {
  local pid
  for pid in $(jobs -p); do
    [[ ${case_jobs_before:-} == *" $pid "* ]] || ! kill "$pid" 2>/dev/null || wait "$pid" 2>/dev/null || true
  done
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
# no_proof: the calls of the case so far that prove nothing (bounded,
# tests/lib/client.sh), one a line; false where there are none.
no_proof() { [[ -s $BATS_TEST_TMPDIR/no-proof ]] && sed 's/^/  /' "$BATS_TEST_TMPDIR/no-proof"; }
# refute COMMAND...: bats-assert's, but where a call of the case ran out
# or did not run, even one in COMMAND's own arguments (expanded before
# refute starts), a failure of COMMAND is no proof: the case fails.
refute() {
  local calls
  if "$@"; then
    batslib_print_kv_single 10 'expression' "$*" | batslib_decorate 'assertion succeeded, but it was expected to fail' | fail
  elif calls=$(no_proof); then
    { batslib_print_kv_single 10 'expression' "$*"; echo "$calls"; } |
      batslib_decorate 'a call ran out of its bound or did not run, which proves nothing' | fail
  fi
}
# assert_failure [STATUS]: bats-assert's; with no STATUS, a status of a
# call that ran out, could not run or was ended by a signal (124, 126,
# 127, 128 and more), or a call of the case that did, fails it.
eval "$(declare -f assert_failure | sed '1s/^assert_failure/bats_assert_failure/')"
# shellcheck disable=SC2120  # STATUS is optional
assert_failure() {
  local calls
  if (($# == 0)) && ((status == 124 || status == 126 || status == 127 || status >= 128)); then
    batslib_print_kv_single 6 'status' "$status" 'output' "$output" |
      batslib_decorate 'the command ran out, did not run or was killed, which proves no failure' | fail
  elif (($# == 0)) && calls=$(no_proof); then
    echo "$calls" | batslib_decorate 'a call ran out of its bound or did not run, which proves nothing' | fail
  else
    bats_assert_failure "$@"
  fi
}
# skip_case REASON: bats's skip, at a case's start, before it made
# anything: its cleanup has nothing to look for (each look starts an
# engine's client, seconds of an emulated device's core).
skip_case() { case_made_nothing=1; skip "$1"; }
# teardown: after every case, case_report, then the file's case_cleanup
# (but for a case that skip_case skipped)
# (what the case made goes; what it finds left fails the case, here and
# not in the next one), then the case's verdict: one that passed while a
# call of its own ran out or did not run fails (the cleanup's own calls
# are the cleanup's).
teardown() {
  local status=0 calls
  case_report
  [[ ! -s $BATS_TEST_TMPDIR/no-proof ]] || cp "$BATS_TEST_TMPDIR/no-proof" "$BATS_TEST_TMPDIR/no-proof.case"
  if [[ -z ${case_made_nothing:-} ]] && declare -F case_cleanup > /dev/null; then case_cleanup || status=1; fi
  if [[ -n ${BATS_TEST_COMPLETED:-} && -s $BATS_TEST_TMPDIR/no-proof.case ]]; then
    echo "the case passed, but these calls of it ran out or did not run, which proves nothing:" >&2
    sed 's/^/  /' "$BATS_TEST_TMPDIR/no-proof.case" >&2
    status=1
  fi
  return "$status"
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
