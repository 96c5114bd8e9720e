# shellcheck shell=bash
# shellcheck disable=SC2154  # wait_end is a wait's
# shellcheck source=tests/lib/bounds.sh
source "${BASH_SOURCE[0]%/*}/bounds.sh"
# The client of every engine, systemd, curl, gpg and deploy script call:
# bounded COMMAND ARG... runs COMMAND within the bound of its kind of call
# (call_bound), killed 10 s after; one that runs out says so on standard
# error. In bats, a call that proves nothing (one that ran out, one whose
# command could not run, 126 or 127, one ended by a signal but SIGPIPE's,
# which a reader that had enough gives) is recorded in
# BATS_TEST_TMPDIR/no-proof: refute and assert_failure fail on it, and so
# does a case that passed with one (tests/lib/bats.bash); 125 stays
# Podman's and docker run's own refusal, and bounded_expect=STATUS before
# the call names a status that proves what the caller says (a signal's
# trap that exits with 129). Its status is the command's; one other than 0
# is recorded in bats with the command as it ran (BATS_TEST_TMPDIR/
# failed-calls), which a failed case's teardown prints (case_report in
# tests/lib/bats.bash). In the suites (tests/lib/checks.sh) the tools'
# names are functions that call them through it, so that a plain "podman
# inspect" is bounded too; tests/lint/client.sh finds any call that would
# get past it. Sourced by tests/lib/checks.sh and engine.sh (on the host
# and in the emulated systems).
bounded() {
  local bound status=0
  bound=$(call_bound "$@")
  # (|| keeps bats's errexit from ending the case here, before the call
  # is told of; the status returned ends it.)
  timeout --kill-after=10 "$bound" "$@" || status=$?
  local proves='' call=${*//$'\n'/ }  # (one line a call in the ledgers)
  if [[ $status == "${bounded_expect:-}" ]]; then
    :  # the status the caller expects of it (a script that a signal's trap ends)
  elif ((status == 124 || status == 137)); then
    echo "ran out: $* (its bound, $bound s)" >&2
    proves="ran out: $call ($bound s)"
  elif ((status == 126 || status == 127 || (status > 128 && status != 141))); then
    proves="did not run, status $status: $call"
  fi
  [[ -z $proves || -z ${BATS_TEST_TMPDIR:-} ]] || echo "$proves" >> "$BATS_TEST_TMPDIR/no-proof"
  ((status == 0)) || [[ -z ${BATS_TEST_TMPDIR:-} ]] ||
    echo "$status $SECONDS $call" >> "$BATS_TEST_TMPDIR/failed-calls"
  return "$status"
}
# call_bound COMMAND ARG...: the seconds that one call may take, by its
# first word that names a kind: a query (an inspect, a list, a state, a
# log), a long call (a build, a load, a pull or push, an update, a
# service made, any deploy script, run by sh or through env or nsenter)
# or else a change (a start, a stop, an exec, a removal); inside a wait,
# no more than what is left of it and a moment, and a second at least.
# The wrappers before the tool (env, nsenter) and options are passed over.
call_bound() {
  local word bound=$bound_call_change
  case ${1##*/} in
    sh | bash) bound=$bound_engine_call ;;
    curl | gpg | journalctl) bound=$bound_call_query ;;
    *)
      for word in "${@:2}"; do
        case $word in
          inspect | ps | images | exists | ls | list | version | info | logs | events | top | port | cat | show | \
            is-active | is-enabled | is-failed | status | list-units | list-timers | config)
            bound=$bound_call_query; break ;;
          build | load | save | pull | push | auto-update | play | create | update | deploy | up | import | commit | rollback | \
            sh | bash | *.sh)
            bound=$bound_engine_call; break ;;
          run | start | stop | restart | kill | rm | rmi | exec | tag | prune | down | init | join | leave | \
            daemon-reload | reset-failed | enable | disable | wait | cp | healthcheck)
            break ;;
        esac
      done ;;
  esac
  if [[ -n ${wait_end:-} ]] && ((wait_end - SECONDS + bound_moment < bound)); then
    bound=$((wait_end - SECONDS + bound_moment))
  fi
  # (At least a second: timeout takes 0 for no bound at all.)
  echo "$((bound < 1 ? 1 : bound))"
}
