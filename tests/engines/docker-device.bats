#!/usr/bin/env bats
# The cases of a Docker run on an ARM kernel (tests/kernel/engine-run.sh),
# with their helpers, setup and teardown in tests/engines/docker-device.bash.

# shellcheck source=tests/engines/docker-device.bash
source /hc/docker.bash

# --- the cases -------------------------------------------------------------
@test "engine: its default seccomp profile, the release's image loaded" {
  assert default_seccomp "$(docker info -f '{{join .SecurityOptions " "}}')"
  assert [ -n "$image" ]
}

# A container with no runtime, a runtime, a hung one.
@test "no_runtime: unhealthy, with the dial message" {
  programs_engine
  local entry
  run_engine "${run[@]}" --name health "$image"
  expect_health "no runtime" health unhealthy
  entry=$(last_check health)
  assert_equal "$(jq -r .ExitCode <<< "$entry")" 1
  assert_equal "$(jq -r .Output <<< "$entry")" "$refused"
}
@test "runtime_up: healthy, the state record written" {
  programs_engine
  run_engine "${run[@]}" --name health "$image"
  start_stand_in health || fail "no stand-in runtime"
  expect_health "runtime up" health healthy
  assert_equal "$(state_file health)" "$stored_true"
}
@test "hung_runtime: unhealthy, with the read time-out message" {
  programs_engine
  run_engine "${run[@]}" --name health "$image"
  start_stand_in health || fail "no stand-in runtime"
  expect_health "hung runtime: first" health healthy
  hang_stand_in || fail "the stand-in did not hang"
  expect_health "hung runtime" health unhealthy
  assert matches "$(jq -r .Output <<< "$(last_check health)")" "Read from server failed: *i/o timeout"
}

# Stopping: how, and the options of run.
@test "stops: stop, kill -s INT and stop with --init end it with 0" {
  programs_engine
  local row name options how c option_words how_words
  for row in "stop|-|stop" "kill-INT|-|kill -s INT" "init-stop|--init|stop"; do
    IFS='|' read -r name options how <<< "$row"
    c=stop-$name
    [[ $options == - ]] && options=''
    read -ra option_words <<< "$options"
    read -ra how_words <<< "$how"
    run_engine run -d --network none --name "$c" "${option_words[@]}" "$image"
    [[ -n $(waiting_service "$c" "${options:+init}") ]] || fail "$name: service not waiting"
    stop_case "run${options:+ $options}" "$c" "${how_words[@]}"
  done
}

# The hardened run, under the engine's default seccomp profile.
@test "hardened: no capabilities, read-only, under seccomp" {
  programs_engine
  local c=hardened
  run_engine "${run[@]}" --name $c --cap-drop ALL --security-opt no-new-privileges --read-only --tmpfs /run "$image"
  assert_equal "$(seccomp_mode $c)" 2
  start_stand_in $c || fail "no stand-in runtime"
  expect_health "hardened" $c healthy
  assert_equal "$(state_owner $c)" "${user/:/\/}"
  # service has no capabilities and cannot gain any.
  assert_equal "$(privileges $c)" "0000000000000000 1"
}

# ARMv7 under an old engine's profile: no time64 system calls. The
# profile acts: a direct time64 call is refused under it, and only under
# it.
@test "old_seccomp: ARMv7 under an engine's profile without time64 calls" {
  programs_engine
  [[ $target == armv7 ]] || skip_case "ARMv7's case"
  local c=old-seccomp probe=(run --rm --network none -v /hc/time64_probe:/time64_probe:ro --entrypoint /time64_probe)
  run_engine "${probe[@]}" "$image"
  assert_output "clock_gettime64: allowed"
  run_engine -1 "${probe[@]}" --security-opt seccomp=/hc/old-seccomp.json "$image"
  assert_output "clock_gettime64: Operation not permitted"
  run_engine "${run[@]}" --name $c --security-opt seccomp=/hc/old-seccomp.json "$image"
  assert_equal "$(seccomp_mode $c)" 2
  start_stand_in $c || fail "no stand-in runtime"
  expect_health "old seccomp profile" $c healthy
  assert_equal "$(state_file $c)" "$stored_true"
  [[ -n $(waiting_service $c -) ]] || fail "service not waiting"
  stop_case "old seccomp profile" $c stop
}

# The service's task: the runtime on the device's network, reached at the
# device's address, with the real-time scheduling and locked memory that
# the script grants it.
no_budget="Docker gives a service's container none"
@test "swarm_healthy: deploy/swarm-one-node.sh, one healthy task, reached on the device's address, real-time granted" {
  healthy_service
  expect_reached "swarm"
  expect_realtime "swarm" "$(task)"
}

# The runtime hangs: the node stops the task's container (the runtime ends
# with 0 on SIGTERM) and Swarm puts a new task in its place, healthy.
@test "swarm_hang: a hung runtime's task replaced by a healthy one, the runtime's data kept" {
  fleet_repeats
  local hung start
  healthy_service
  hung=$(task)
  first_state "swarm hang" "$hung"
  start=$SECONDS
  run_engine exec "$hung" /usr/local/bin/stand_in_server hang
  # The next run starts within the interval and fails within its timeout;
  # a new task starts after the restart delay and is healthy after its
  # first runs.
  expect_within "swarm hang: a new task in its place, healthy" \
    $((restart_delay + 3 * (interval + check_timeout) + emulated)) one_healthy "$hung"
  echo "swarm hang: $((SECONDS - start)) s from the hang to a healthy replacement"
  # The hung task's container ended by SIGTERM.
  assert_equal "$(docker inspect -f '{{.State.Status}} {{.State.ExitCode}}' "$hung")" "exited 0"
  expect_kept "swarm hang: the new task" "$first_state" "$(task)"
  expect_reached "swarm hang"
}

# A new release by deploy/swarm-one-node.sh run again, which updates the
# service in place: its task healthy, the runtime's data kept. Then an
# update to a runtime that never answers, gated on health, is rolled
# back: a healthy task as before the update, the data kept.
@test "swarm_rollback: a release by the script run again, then an update to a silent runtime rolled back, the data kept" {
  fleet_repeats
  local before
  healthy_service
  before=$(task)
  first_state "swarm update" "$before"
  printf 'FROM %s\nLABEL release=2\n' "$runtime_image" | quietly docker build -q -t hc-runtime:release2 - ||
    fail "swarm update: docker build of a second release"
  quietly bounded sh /hc/swarm-one-node.sh hc-runtime:release2 ||
    fail "swarm update: deploy/swarm-one-node.sh run again, with a new release"
  expect_within "swarm update: the new release's task, healthy" $((health_bound + emulated)) release_is "$before" 2
  expect_kept "swarm update: the new release" "$first_state" "$(task)"
  # The update's failure action and monitor are the service's own.
  run_engine service update -q --detach --args silent $service
  expect_within "swarm rollback: the update rolled back" $((bound_rollback + emulated)) update_is rollback_completed
  expect_within "swarm rollback: one task, healthy" $((health_bound + emulated)) one_healthy
  # The task's arguments, as before the update.
  assert_equal "$(docker inspect -f '{{json .Args}}' "$(task)")" "[]"
  expect_kept "swarm rollback: the task of the release before" "$first_state" "$(task)"
  expect_reached "swarm rollback"
}


# The engine ends and starts again (as after a device's reboot, its Swarm
# state kept in /var/lib/docker): the service comes back healthy by itself.
@test "swarm_engine_restart: the service healthy again after the engine's restart, the data kept" {
  local before pid
  healthy_service
  before=$(task)
  first_state "swarm engine restart" "$before"
  pid=$(dockerd_pid)
  kill -TERM "$pid"
  wait_until "$bound_reschedule" dockerd_ended "$pid" || fail "swarm engine restart: dockerd did not end within $bound_reschedule s"
  start_engine || fail "swarm engine restart: the engine did not answer again in $bound_engine_start_emulated s"
  expect_within "swarm engine restart: one task, healthy, with no command" $((bound_engine_start_emulated + emulated)) one_healthy
  echo "swarm engine restart: the task's container before $before, after $(task)"
  expect_kept "swarm engine restart" "$first_state" "$(task)"
  expect_reached "swarm engine restart"
}

# --- a reboot of the device ---------------------------------------------------
# A real reboot, between a case's two halves, on the device with a disk
# (tests/kernel/engine-run.sh gives Debian 12's ARMv7 device one):
# engine-init runs the cases tagged before_reboot after the others, the
# engine ends with them and the system reboots; the device boots again
# with its disk (the engine's state, the Swarm's and the volumes in
# /var/lib), engine-init runs the cases tagged after_reboot, whose
# setup_file starts the engine as a device's init does, and the Swarm
# starts the runtime again by itself, with its application.
# bats test_tags=before_reboot
@test "reboot_swarm: the Swarm's service healthy with its application, before a reboot" {
  mountpoint -q /var/lib || skip_case "a device without a disk: Debian 12's ARMv7 device reboots"
  healthy_service
  first_state "swarm, before the reboot" "$(task)"
  reboot_after swarm
}
# bats test_tags=after_reboot
@test "reboot_swarm: after a reboot the runtime is back by itself, healthy, with its application" {
  local before
  before=$(kept_before_reboot swarm) || fail "swarm: nothing kept from before the reboot (it did not run, or failed)"
  expect_within "swarm, after the reboot: one task, healthy, with no command" $((bound_engine_start_emulated + emulated)) one_healthy
  expect_kept "swarm, after the reboot" "$before" "$(task)"
  expect_reached "swarm, after the reboot"
}
