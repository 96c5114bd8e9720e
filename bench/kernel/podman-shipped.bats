#!/usr/bin/env bats
# The benchmark's cases of a Podman run on an ARM kernel (Podman 5), at
# the unit's own settings (bench/shipped-times-kernel.sh runs them,
# through tests/kernel/engine-run.sh with HC_BENCH_FILE): the helpers,
# setup and teardown of the engine run's own cases
# (tests/engines/podman-device.bash), and a case's timeout for waits at those
# times.

# shellcheck source=tests/lib/bounds.sh
source /hc/bounds.sh
BATS_TEST_TIMEOUT=${BATS_TEST_TIMEOUT:-$bound_case_shipped_emulated}
# shellcheck source=tests/engines/podman-device.bash
source /hc/podman.bash

@test "quadlet_shipped: the Quadlet unit at its own settings" {
  podman_5
  # (Its calls wait at the image's own times: a unit's start, an update.)
  local bound_call_change=$bound_shipped_heal_emulated bound_engine_call=$bound_shipped_rollback_emulated
  quadlet_drop_in='' quadlet_heals
}

@test "auto_update_shipped: podman auto-update at the unit's own settings" {
  podman_5
  # (Its calls wait at the image's own times: a unit's start, an update.)
  local bound_call_change=$bound_shipped_heal_emulated bound_engine_call=$bound_shipped_rollback_emulated
  # (A unit left active at the short times would keep them.)
  systemctl stop $quadlet_unit > /dev/null 2>&1 || true
  quadlet_drop_in='' quadlet_up
  auto_update_rolls_back
}

# A runtime that listens only 90 s after its start (a large PLC
# application on a slow device), at the unit's own settings, its image by
# a drop-in: the unit is active once the container is healthy, and systemd
# never restarted it, for the seconds it prints; teardown stops the unit.
@test "quadlet_late: a runtime slow to start, at the unit's own settings" {
  podman_5
  # (Its calls wait at the image's own times: a unit's start, an update.)
  local bound_call_change=$bound_shipped_heal_emulated bound_engine_call=$bound_shipped_rollback_emulated
  local start
  systemctl stop $quadlet_unit > /dev/null 2>&1 || true
  quadlet_images || fail "quadlet late: the images in the registry on the loopback"
  printf 'FROM %s\nLABEL release=late\nCMD ["late", "90"]\n' localhost/hc-runtime:oci > "$context/Dockerfile.late" &&
    quietly podman build -q --format oci -f "$context/Dockerfile.late" -t $repository:late "$context" &&
    push_signed $repository:late || fail "quadlet late: the late runtime's release in the registry"
  cp /hc/codesys-runtime.container /etc/containers/systemd/ &&
    rm -rf $unit_drop_ins && mkdir -p $unit_drop_ins &&
    printf '%s\n' "[Container]" "Image=$repository:late" > $unit_drop_ins/late.conf &&
    systemctl daemon-reload || fail "quadlet late: the unit with the late runtime's image"
  start=$SECONDS
  systemctl start $quadlet_unit || fail "quadlet late: systemctl start $quadlet_unit: $(podman logs codesys-runtime 2>&1 | tail -5)"
  echo "quadlet late: $((SECONDS - start)) s from the start to active (the runtime listens after 90 s)"
  assert_equal "$(health codesys-runtime)" healthy
  # Never restarted.
  assert_equal "$(systemctl show -p NRestarts --value $quadlet_unit)" 0
}
