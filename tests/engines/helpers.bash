# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # it sets and reads the variables of the .bats files that load it
# The one helpers file of the engine suite's .bats files (images.bats,
# runtime.bats, fleet.bats): the suite's bats helpers (tests/lib/bats.bash:
# bats-assert, the bounded engine client run_engine) and engines
# (tests/lib/engine.sh), what differs between Docker and Podman, the
# preconditions that setup_file checks, and the teardown that removes
# whatever a case made. A file runs under plain bats, as root, inside
# private mount and network namespaces of its own:
#   unshare --mount --net --propagation private bats tests/engines/runtime.bats
# (HC_ENGINE docker, the default, or podman; the programs of build/default
# and its stand-in runtime unless source_dir and stand_in say otherwise);
# tests/engines/engine-suite.sh runs them so for CTest, each name prefixed
# with the engine, its version and the target.
source_dir=${source_dir:-$(cd "$BATS_TEST_DIRNAME/../.." && pwd)}
kind=${kind:-${HC_ENGINE:-docker}}
stand_in=${stand_in:-$source_dir/build/default/tests/engines/stand_in_server}
# shellcheck source=tests/lib/bats.bash
source "$source_dir/tests/lib/bats.bash"
# shellcheck source=tests/lib/engine.sh
source "$source_dir/tests/lib/engine.sh"
readonly user=65532:65532  # the image's own
stand_ins=()

# What differs between the engines, in one place.
if [[ $kind == docker ]]; then
  # Docker runs the checks on their schedule: the suite only watches.
  run_check() { :; }
  start_checker() { checker_pid=; }
  # The check's message (it has no line end) reaches the health log.
  logged_refused=$refused
else
  # Podman schedules checks through systemd timers, which this machine has
  # not: the suite runs each check itself. Its exit status is the check's.
  # start_checker CONTAINER...: each container's check every second, in
  # the background, for a client that waits on the health (Compose);
  # checker_pid is its pid.
  run_check() { "${engine[@]}" healthcheck run "$1" > /dev/null 2>&1; }
  start_checker() {
    local c
    while :; do for c in "$@"; do run_check "$c" || true; done; sleep 1; done 3>&- &
    checker_pid=$!
  }
  # Podman 4.3 keeps no check output that lacks a final line end: the
  # message does not reach the health log (Podman 5 keeps it).
  logged_refused=
fi
# Podman 5 keeps the message.
[[ $kind != podman || -z ${version:-} ]] || ((${version%%.*} < 5)) || logged_refused=$refused
stop_checker() {
  [[ -z ${checker_pid:-} ]] || { kill "$checker_pid"; wait "$checker_pid" || true; } 2>/dev/null
  checker_pid=
}

# --- preconditions ---------------------------------------------------------
# precondition WHY: the file cannot run here: its cases skipped with WHY,
# or under CI (CI=true) failed.
precondition() {
  [[ ${CI:-} != true ]] || { fail "cannot run: $*"; return; }
  skip "cannot run: $*"
}
# in_private_namespaces: this process's mount and network namespaces are
# not the first process's (the host's).
in_private_namespaces() {
  [[ $(readlink /proc/self/ns/mnt) != "$(readlink /proc/1/ns/mnt)" &&
    $(readlink /proc/self/ns/net) != "$(readlink /proc/1/ns/net)" ]]
}
# engine_suite_setup: setup_file's common part: the preconditions, the
# private mounts and the device's address, and the engine, started, its
# folder and kind exported to the cases. A step that fails shows its log.
engine_suite_setup() {
  local missing
  missing=$(engine_missing "$kind") || { precondition "$missing"; return; }
  # Under plain bats, the private mounts and the device's address are made
  # here; engine-suite.sh has made them (HC_ENGINE_ISOLATED).
  if [[ -z ${HC_ENGINE_ISOLATED:-} ]]; then
    in_private_namespaces || {
      precondition "run it in private namespaces: unshare --mount --net --propagation private bats $BATS_TEST_FILENAME"
      return
    }
    engine_private_mounts "$kind" && ip link set lo up && device_address_up ||
      { fail "no tmpfs over /run, or no device address on the loopback"; return; }
    export HC_ENGINE_ISOLATED=1
  fi
  export TMPDIR=${TMPDIR:-$BATS_RUN_TMPDIR}
  cd "$source_dir" || return
  [[ -n ${version:-} ]] || version=$(engine_version "$kind")
  engine_start "$kind" > "$BATS_FILE_TMPDIR/engine.log" 2>&1 ||
    { fail "the engine did not start: $(cat "$BATS_FILE_TMPDIR/engine.log")"; return; }
  export engine_kind engine_work kind source_dir stand_in version
}

# In a case: the engine that setup_file started, and its log.
if [[ -n ${engine_work:-} ]]; then
  engine_attach
  work=$engine_work
  [[ $kind != docker ]] || engine_log=$engine_work/dockerd.log
fi

# jq_of JSON FILTER: a value of JSON, raw.
jq_of() { jq -r "$2" <<< "$1"; }

# --- after each case -------------------------------------------------------
# What a case made goes with it, however it ended: the checker, the
# stand-in runtimes, the Pods and the containers (tried again within bound_settle:
# a loaded engine may keep one a moment, which would fail the next case
# that takes its name).
no_containers() {
  local containers=() all
  all=$("${engine[@]}" ps -aq 2>/dev/null) || return 1
  mapfile -t containers < <(grep . <<< "$all")
  ((${#containers[@]} == 0)) && return 0
  "${engine[@]}" rm -f "${containers[@]}" > /dev/null 2>&1
  return 1
}
case_cleanup() {
  stop_checker
  stop_stand_ins
  # What else the case left running in the background (a stream of events).
  case_stop_jobs
  [[ $kind != podman ]] || "${engine[@]}" pod rm -af > /dev/null 2>&1 || true
  wait_until "$bound_settle" no_containers || { echo "containers left: $("${engine[@]}" ps -a 2>&1)" >&2; return 1; }
  "${engine[@]}" network prune -f > /dev/null 2>&1 || true
  # The recipes' volumes, by the names they give them.
  "${engine[@]}" volume rm -f codesys-data codesys-config > /dev/null 2>&1 || true
}
teardown_file() { engine_cleanup; }

only_on() { [[ $kind == "$1" ]] || skip "$1's case"; }
