#!/usr/bin/env bats
# The benchmark's case of a Docker run on an ARM kernel, at the image's
# own check times (bench/shipped-times-kernel.sh runs it, through
# tests/kernel/engine-run.sh with HC_BENCH_FILE): the helpers, setup and
# teardown of the engine run's own cases (tests/engines/docker-device.bash), and
# a case's timeout for waits at those times.

# shellcheck source=tests/lib/bounds.sh
source /hc/bounds.sh
BATS_TEST_TIMEOUT=${BATS_TEST_TIMEOUT:-$bound_case_shipped_emulated}
# shellcheck source=tests/engines/docker-device.bash
source /hc/docker.bash

# At the image's own settings (the runtime's image by deploy/Dockerfile
# with no short times on top), for the seconds it prints: a hang to a
# healthy task, and an update to a release that never answers to its
# rollback.
@test "swarm_shipped: hang and rollback at the image's own settings" {
  # (Its calls wait at the image's own times: a unit's start, an update.)
  local bound_call_change=$bound_shipped_heal_emulated bound_engine_call=$bound_shipped_rollback_emulated
  local hung start since
  swarm
  docker service rm $service > /dev/null 2>&1 || true
  wait_until "$bound_reschedule" no_tasks || true
  quietly bounded sh /hc/swarm-one-node.sh hc-runtime:recipe || fail "swarm shipped: deploy/swarm-one-node.sh"
  expect_within "swarm shipped: one task, healthy" "$bound_shipped_healthy_emulated" one_healthy
  hung=$(task)
  start=$SECONDS since=$(date +%s)
  run_engine exec "$hung" /usr/local/bin/stand_in_server hang
  expect_within "swarm shipped: a new task in its place, healthy" "$bound_shipped_heal_emulated" one_healthy "$hung"
  echo "swarm shipped: $((SECONDS - start)) s from the hang to a healthy replacement"
  # Where the time went: the tasks' containers' verdicts, ends and starts.
  docker events --since "$since" --until "$(date +%s)" --filter label=com.docker.swarm.service.name=$service \
    --filter event=health_status --filter event=die --filter event=start --format '{{.Time}} {{.Status}}' 2>&1 |
    event_seconds "$since" "swarm shipped"
  start=$SECONDS
  run_engine service update -q --detach --args silent $service
  expect_within "swarm shipped: the update rolled back" "$bound_shipped_rollback_emulated" update_is rollback_completed
  echo "swarm shipped: $((SECONDS - start)) s from the update to its rollback"
  expect_within "swarm shipped: one task, healthy" "$bound_shipped_change" one_healthy
  echo "swarm shipped: $((SECONDS - start)) s from the update to a healthy task"
}
