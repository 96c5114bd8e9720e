# The checks of the shell suites (tests/engines, tests/release), sourced by
# them: each check prints one line, "ok    NAME" or "FAIL  NAME: why", and
# is counted in passed or failed; a suite ends with a line
# "NAME: N passed, N failed". wait_until polls for a condition, bounded.
passed=0
failed=0
pass() { passed=$((passed + 1)); printf 'ok    %s\n' "$*"; }
fail() { failed=$((failed + 1)); printf 'FAIL  %s\n' "$*"; }
# expect NAME GOT WANT: a failure shows a one-line value as it is, and
# lines as a unified diff from WANT to GOT.
expect() {
  if [[ "$2" == "$3" ]]; then
    pass "$1"
  elif [[ "$2$3" != *$'\n'* ]]; then
    fail "$1: got [$2], want [$3]"
  else
    fail "$1: (- want, + got)"
    diff -u --label want --label got <(printf '%s\n' "$3") <(printf '%s\n' "$2") | tail -n +3
  fi
}
# expect_true NAME COMMAND...
expect_true() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
# wait_until SECONDS COMMAND...: polls every 0.1 s; false when time runs out.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
# fails COMMAND...: COMMAND fails (for expect_true).
fails() { ! "$@"; }
