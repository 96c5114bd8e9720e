#!/usr/bin/env bats
# The engine suite's cases on the runtime's own image (tests/engines/engine-suite.sh
# runs this file after images.bats): setup_file starts an engine of its
# own, builds the native image and the runtime's image over it by
# deploy/Dockerfile as it stands, and, for Compose, the engine's API
# socket; the cases are what the troubleshooting table shows, symptom by
# symptom, and what acts on the check's verdict: Docker's health events,
# Podman's --health-on-failure and kube play, and Compose, which starts a
# dependent service only once the runtime is healthy.

# shellcheck disable=SC2154  # source_dir, kind, version: engine-suite.sh exports them
# shellcheck source=tests/lib/checks.sh
source "$source_dir/tests/lib/checks.sh"
# shellcheck source=tests/lib/containers.sh
source "$source_dir/tests/lib/containers.sh"
# shellcheck source=tests/lib/engine.sh
source "$source_dir/tests/lib/engine.sh"
# shellcheck source=tests/engines/cases.bash
source "$source_dir/tests/engines/cases.bash"
platform=linux/amd64 arch=amd64 image=hc-suite:amd64
# In a case: the engine that setup_file started.
if [[ -n ${engine_work:-} ]]; then
  engine_attach
  work=$engine_work
fi

setup_file() {
  cd "$source_dir" || return 1
  engine_start "$kind" > "$BATS_FILE_TMPDIR/engine.log" 2>&1 ||
    { tap_note < "$BATS_FILE_TMPDIR/engine.log"; return 1; }
  export engine_kind engine_work
  work=$engine_work
  { engine_build_image "$platform" build/default "$image" && build_runtime_image "$runtime_image" 0:0; } \
    > "$BATS_FILE_TMPDIR/build.log" 2>&1 ||
    { echo "# the runtime image, built by deploy/Dockerfile, failed:" >&3; tap_note < "$BATS_FILE_TMPDIR/build.log"; return 1; }
  # Compose talks to the engine's API socket: Docker's own, or Podman's
  # service (a child of this process, which teardown_file stops).
  if engine_api_socket > "$BATS_FILE_TMPDIR/api.log" 2>&1; then
    export engine_api_host
    write_ordered
  fi
}
teardown_file() { engine_cleanup; }

only_on() { [[ $kind == "$1" ]] || skip "$1's case"; }
# Compose's cases need the engine's API socket.
compose_api() { [[ -n ${engine_api_host:-} ]] || { echo "no API socket: $(cat "$BATS_FILE_TMPDIR/api.log" 2>/dev/null)"; return 1; }; }

@test "a runtime of its own user, its state directory" {
  run checked case_runtime_user 1000:1000/1000:1000 healthy
  show_run
}
@test "a runtime of its own user, the state directory root's" {
  run checked case_runtime_user 1000:1000/0:0 unhealthy
  show_run
}
@test "a damaged state file" {
  run checked case_damaged_state
  show_run
}
@test "a runtime slow to start, no start period" {
  run checked case_slow_start
  show_run
}
@test "a gateway name that does not resolve" {
  run checked case_no_such_name
  show_run
}
@test "a memory limit with no room for the check" {
  run checked case_memory_full
  show_run
}
@test "an image in Podman's OCI format" {
  only_on podman
  run checked case_oci_image
  show_run
}
@test "health events" {
  only_on docker
  run checked case_events
  show_run
}
@test "time to unhealthy, refused" {
  only_on docker
  run checked case_time_to_unhealthy refused
  show_run
}
@test "time to unhealthy, hung" {
  only_on docker
  run checked case_time_to_unhealthy hung
  show_run
}
@test "a start interval" {
  only_on docker
  ((${version%%.*} >= 25)) || skip "Docker $version has no start interval (25 and later)"
  run checked case_start_interval
  show_run
}
@test "--health-on-failure=kill" {
  only_on podman
  run checked case_on_failure kill
  show_run
}
@test "--health-on-failure=stop" {
  only_on podman
  run checked case_on_failure stop
  show_run
}
@test "--health-on-failure=restart" {
  only_on podman
  run checked case_on_failure restart
  show_run
}
@test "kube play: deploy/codesys-runtime-pod.yaml, reached on the device's address, its data kept after a restart and a reboot" {
  only_on podman
  run checked case_kube_play
  show_run
}
@test "compose $compose_version: docker/compose.yaml" {
  compose_api
  run checked case_compose_file
  show_run
}
@test "compose $compose_version: depends_on a healthy runtime" {
  compose_api
  run checked case_compose_ordered
  show_run
}
@test "compose $compose_version: depends_on a runtime that never answers" {
  compose_api
  run checked case_compose_broken
  show_run
}
@test "compose $compose_version: no restart in depends_on" {
  [[ $compose_version == 1.* ]] || skip "Compose $compose_version takes restart in depends_on (up --wait is its case)"
  compose_api
  run checked case_compose_restart
  show_run
}
@test "compose $compose_version: up --wait" {
  [[ $compose_version != 1.* ]] || skip "Compose $compose_version has no up --wait"
  compose_api
  run checked case_compose_wait
  show_run
}
