#!/usr/bin/env bats
# The cases of a Podman run on an ARM kernel (tests/kernel/engine-run.sh
# podman), with their helpers, setup and teardown in
# tests/engines/podman-device.bash.

# shellcheck source=tests/engines/podman-device.bash
source /hc/podman.bash

# --- the cases -------------------------------------------------------------
# The check runs on Podman's own timer: healthy with a runtime, unhealthy
# when it hangs, with no `podman healthcheck run`.
@test "timer: the check on Podman's systemd timer follows the runtime" {
  podman_4
  local c=timer id
  run_engine "${run[@]}" --name $c "$runtime_image"
  id=$(container_id $c)
  expect_within "timer: the container's $id.timer, active" "$bound_engine_change" timer_is "$id" active
  expect_health "timer" $c healthy
  hang $c
  expect_health "timer, the runtime hung" $c unhealthy
}

# --health-on-failure=kill: the hung container ends with 137.
@test "kill: --health-on-failure=kill ends a hung container" {
  podman_4
  local c=on-failure-kill
  run_engine "${run[@]}" --name $c --health-on-failure=kill "$runtime_image"
  expect_health "kill" $c healthy
  hang $c
  expect_within "kill: the hung container ended" $health_bound has_ended $c
  assert_equal "$(state_of $c)" "exited 137"
}

# deploy/podman-systemd.sh as it stands: a unit of `podman generate systemd
# --new --restart-policy=always` for a container with
# --health-on-failure=kill; after a hang, systemd starts a new container in
# its place, and it is healthy, the runtime's data kept; the script run
# again with a new release makes the unit again and starts it anew, the
# data kept; then the operator's day, each task one command of the
# script: the state and the check's last results, the runtime's output,
# going back to the release before, and removing it all, the data kept
# unless asked.
@test "systemd_unit: deploy/podman-systemd.sh replaces a hung container, reached on the device's address, its data kept" {
  podman_4
  local first start
  quietly bounded sh /hc/podman-systemd.sh "$runtime_image" || fail "unit: deploy/podman-systemd.sh"
  expect_health "unit" codesys-runtime healthy
  unit_runtime "unit"
  start=$SECONDS
  hang codesys-runtime
  expect_within "unit: a new container in its place, healthy" $((health_bound + 120)) healthy_new "$first"
  echo "unit: $((SECONDS - start)) s from the hang to a healthy new container"
  # systemd restarted it.
  assert [ "$(systemctl show -p NRestarts --value $systemd_unit)" -ge 1 ]
  expect_kept "unit: the new container" "$first_state" codesys-runtime
  expect_reached "unit, after the heal"
  first=$(container_id codesys-runtime)
  podman image exists localhost/hc-runtime:release2 || unit_release localhost/hc-runtime:release2 2 ||
    fail "unit: podman build of a second release"
  quietly bounded sh /hc/podman-systemd.sh localhost/hc-runtime:release2 || fail "unit: deploy/podman-systemd.sh run again (a new release)"
  expect_within "unit: the container of the new release, healthy" $((health_bound + 120)) healthy_new "$first"
  assert_equal "$(release_of codesys-runtime)" 2
  expect_kept "unit: the new release" "$first_state" codesys-runtime
  # The operator's day: --status, the unit and the check's last results.
  run bounded sh /hc/podman-systemd.sh --status
  assert_success
  assert_line healthy
  assert_output --partial " exit 0: "
  assert_output --partial "active (running)"
  # --logs, the runtime's output.
  run bounded sh /hc/podman-systemd.sh --logs
  assert_success
  assert_output --regexp $'(^|\n)data: start [0-9]*, application'
  first=$(container_id codesys-runtime)
  quietly bounded sh /hc/podman-systemd.sh --rollback || fail "unit: --rollback"
  expect_within "unit: the release before, healthy" $((health_bound + 120)) healthy_new "$first"
  assert_equal "$(release_of codesys-runtime)" ""
  expect_kept "unit: the release before" "$first_state" codesys-runtime
  # --remove: the unit and its container gone, its data kept.
  quietly bounded sh /hc/podman-systemd.sh --remove || fail "unit: --remove"
  assert_equal "$(systemctl is-active $systemd_unit 2>/dev/null); $(podman ps -aq --filter name=codesys-runtime)" "inactive; "
  assert_equal "$(podman volume ls -q | sort | paste -sd ' ')" "codesys-config codesys-data"
  # --remove --data: its data gone too.
  quietly bounded sh /hc/podman-systemd.sh --remove --data || fail "unit: --remove --data"
  assert_equal "$(podman volume ls -q)" ""
}

# One step off the script's path: an update to a release that is not
# there (a name that does not exist, a registry that does not answer), or
# that the device's policy refuses (unsigned, under any name of the
# device's registry), fails at once and says why, the running container
# untouched; the data settings given once are kept, so that the script
# run again from a plain shell mounts the same host folder; --rollback
# goes back once, and a second says there is nothing to go back to.
same_unit_healthy() { [[ $(container_id codesys-runtime) == "$1" ]] && status_is codesys-runtime healthy; }
@test "unit_safe_update: an update to a missing, unreachable or unsigned image keeps the runtime running, its settings kept" {
  podman_4
  local first
  device_registry && device_signing && foreign_images || fail "unit: the device's registry and its signature policy"
  mkdir -p /srv/codesys/data
  CODESYS_DATA=/srv/codesys/data quietly bounded sh /hc/podman-systemd.sh "$runtime_image" ||
    fail "unit: deploy/podman-systemd.sh with CODESYS_DATA=/srv/codesys/data"
  expect_health "unit" codesys-runtime healthy
  unit_runtime "unit"
  first=$(container_id codesys-runtime)
  # Restarts at a stated pace, with no start limit.
  assert_equal "$(restart_pace $systemd_unit)" "RestartUSec=5s StartLimitIntervalUSec=0"
  # An unsigned release in the registry, under its name and its address;
  # and one of a repository the policy does not name.
  quietly podman push $repository:unsigned && quietly podman untag $repository:unsigned $repository:unsigned &&
    quietly podman tag localhost/hc-runtime:recipe localhost:5000/elsewhere:unsigned &&
    quietly podman push localhost:5000/elsewhere:unsigned && quietly podman untag localhost:5000/elsewhere:unsigned localhost:5000/elsewhere:unsigned ||
    fail "unit: the unsigned releases pushed"
  run bounded sh /hc/podman-systemd.sh localhost/hc-runtime:no-such-release
  assert_failure 1
  assert_output --partial "not on the device and was not pulled"
  run bounded sh /hc/podman-systemd.sh 127.0.0.1:5999/codesys-runtime:latest
  assert_failure 1
  assert_output --partial "the runtime runs on as it was"
  run bounded sh /hc/podman-systemd.sh $repository:unsigned
  assert_failure 1
  assert_output --partial "A signature was required, but no signature exists"
  run bounded podman pull --tls-verify=false 127.0.0.1:5000/codesys-runtime:unsigned
  assert_failure
  assert_output --partial "A signature was required, but no signature exists"
  run bounded podman pull localhost:5000/elsewhere:unsigned
  assert_failure
  assert_output --partial "rejected by policy"
  expect_within "unit: after the updates that failed, the same container, healthy" "$bound_settle" same_unit_healthy "$first"
  # From a plain shell, a new release: the same host folder.
  podman image exists localhost/hc-runtime:release2 || unit_release localhost/hc-runtime:release2 2 ||
    fail "unit: podman build of a second release"
  quietly bounded sh /hc/podman-systemd.sh localhost/hc-runtime:release2 ||
    fail "unit: deploy/podman-systemd.sh run again from a plain shell"
  expect_within "unit: the container of the new release, healthy" $((health_bound + 120)) healthy_new "$first"
  assert_equal "$(podman inspect -f '{{range .Mounts}}{{if eq .Destination "/var/opt/codesys"}}{{.Source}}{{end}}{{end}}' codesys-runtime)" \
    /srv/codesys/data
  expect_kept "unit: run again from a plain shell" "$first_state" codesys-runtime
  # --rollback once: the release before; twice: nothing before it.
  first=$(container_id codesys-runtime)
  quietly bounded sh /hc/podman-systemd.sh --rollback || fail "unit: --rollback"
  expect_within "unit: the release before, healthy" $((health_bound + 120)) healthy_new "$first"
  assert_equal "$(release_of codesys-runtime)" ""
  run bounded sh /hc/podman-systemd.sh --rollback
  assert_failure 1
  assert_output --partial "no release before"
}

# A session dropped while the script updates the runtime: the session's
# SIGHUP comes at one step from the unit's stop to its start, and that
# step's command ends with it, never run (a shim before the real tool on
# PATH, once). The script says what it does, and the runtime runs after
# each: the same container where the stop never ran, the release before
# where the new unit was not made, the new one where it was; the data
# kept.
unit_healthy() { systemctl is-active -q $systemd_unit && status_is codesys-runtime healthy; }
@test "unit_dropped_session: a session dropped between stop and start leaves the runtime running" {
  podman_4
  local step container release said shim=$BATS_TEST_TMPDIR/shim tool
  quietly bounded sh /hc/podman-systemd.sh "$runtime_image" || fail "unit: deploy/podman-systemd.sh"
  expect_health "unit" codesys-runtime healthy
  unit_runtime "unit"
  podman image exists localhost/hc-runtime:release2 || unit_release localhost/hc-runtime:release2 2 ||
    fail "unit: podman build of a second release"
  mkdir -p "$shim"
  for tool in podman systemctl; do
    printf '%s\n' '#!/bin/sh' \
      'if [ "${0##*/} $1" = "$HC_HANGUP_AT" ] && mkdir "$HC_HANGUP_ONCE" 2> /dev/null; then kill -HUP "$PPID"; exit 129; fi' \
      "exec /usr/bin/$tool \"\$@\"" > "$shim/$tool" && chmod +x "$shim/$tool" || fail "the shim for $tool"
  done
  while IFS='|' read -r step container release said; do
    first=$(container_id codesys-runtime)
    bounded_expect=129 run bounded env PATH="$shim:$PATH" HC_HANGUP_AT="$step" HC_HANGUP_ONCE="$BATS_TEST_TMPDIR/hung-up-${step// /-}" \
      sh /hc/podman-systemd.sh localhost/hc-runtime:release2
    [[ -d $BATS_TEST_TMPDIR/hung-up-${step// /-} ]] || fail "unit: the session never dropped at $step"
    assert_equal "dropped at $step: status $status" "dropped at $step: status 129"
    assert_output --partial "$said"
    expect_within "unit: dropped at $step, the unit active and its runtime healthy" "$health_bound" unit_healthy ||
      { systemctl status --no-pager $systemd_unit | tail -8; return 1; }
    assert_equal "dropped at $step: release $(release_of codesys-runtime)" "dropped at $step: release $release"
    if [[ $container == same ]]; then
      assert_equal "dropped at $step: container $(container_id codesys-runtime)" "dropped at $step: container $first"
    else
      expect_kept "unit: dropped at $step" "$first_state" codesys-runtime
    fi
    expect_reached "unit, dropped at $step"
  done <<'EOF'
systemctl stop|same||the new unit was not made; the unit starts again as it was
podman create|new||the new unit was not made; the unit starts again as it was
systemctl daemon-reload|new|2|stopped before the new unit was started: it starts now
systemctl enable|new|2|stopped before the new unit was started: it starts now
EOF
}

# A runtime that fails at its start, again and again: systemd starts it
# again every 5 s (the unit's settings, which unit_safe_update reads, have
# no start limit), not failed for good; the script says so.
restarts_past() { (($(systemctl show -p NRestarts --value $systemd_unit) >= $1)); }
@test "unit_start_fails: a runtime that fails at every start is started again and again, never left stopped" {
  podman_4
  mkdir -p "$context" && printf 'FROM %s\nENTRYPOINT ["/no/such/runtime"]\n' "$runtime_image" > "$context/Dockerfile.no-start" &&
    quietly podman build -q --format docker -f "$context/Dockerfile.no-start" -t localhost/hc-runtime:no-start "$context" ||
    fail "unit: podman build of a runtime that cannot start"
  run bounded sh /hc/podman-systemd.sh localhost/hc-runtime:no-start
  assert_failure
  assert_output --partial "did not start; systemd tries it again every 5 s"
  wait_until "$bound_update" restarts_past 3 ||
    { systemctl status --no-pager $systemd_unit | tail -5; fail "unit: not started again 3 times within $bound_update s"; }
  refute [ "$(systemctl is-failed $systemd_unit)" = failed ]
}

# deploy/podman-systemd.sh with the image of the device's registry: its
# container is one that podman auto-update updates; a release signed by
# the operator's key is taken (the unit restarted on it, healthy, the
# data kept); a hang is healed with the registry stopped, on the image
# on the device; and one unsigned or signed by another key is refused,
# the container kept. The images keep their HEALTHCHECK (Docker's format).
on_release_2() { [[ $(release_of codesys-runtime) == 2 ]] && status_is codesys-runtime healthy; }
@test "unit_auto_update: deploy/podman-systemd.sh from the registry: a signed release taken, a hang healed with the registry down, an unsigned one and one signed by another key refused" {
  podman_4
  local first
  device_registry && device_signing && foreign_images || fail "unit: the device's registry and its signature policy"
  podman image exists localhost/hc-runtime:release2 || unit_release localhost/hc-runtime:release2 2 ||
    fail "unit: podman build of a second release"
  quietly podman tag localhost/hc-runtime:release2 $repository:2 &&
    quietly podman tag "$runtime_image" $repository:latest && push_signed $repository:latest ||
    fail "unit: the first release, pushed signed"
  quietly bounded sh /hc/podman-systemd.sh $repository:latest || fail "unit: deploy/podman-systemd.sh $repository:latest"
  # Its container, for podman auto-update.
  assert_equal "$(podman inspect -f '{{index .Config.Labels "io.containers.autoupdate"}}' codesys-runtime)" registry
  expect_health "unit" codesys-runtime healthy
  first_state "unit" codesys-runtime
  auto_update "unit: auto-update, the second release" 2
  expect_within "unit: on the second release, healthy" $((health_bound + 120)) on_release_2
  expect_kept "unit: the second release" "$first_state" codesys-runtime
  # A heal with the registry down: the unit starts the image on the
  # device, never a pull.
  first=$(container_id codesys-runtime)
  registry_down || return 1
  hang codesys-runtime
  expect_within "unit: a hang healed with the registry down" $((health_bound + 120)) healthy_new "$first"
  assert_equal "$(release_of codesys-runtime)" 2
  device_registry || fail "unit: the registry again"
  registry_stopped=
  first=$(container_id codesys-runtime)
  foreign_latest=$repository:2
  refused "unit: auto-update, an unsigned release" unsigned unsigned \
    "A signature was required, but no signature exists" $systemd_unit 2
  refused "unit: auto-update, a release signed by another key" other-key "$other_key" \
    "Invalid GPG signature" $systemd_unit 2
}

@test "quadlet: deploy/codesys-runtime.container, active once healthy, a hang healed with the registry down, the runtime's data kept" {
  podman_5
  quadlet_heals
}

@test "auto_update: podman auto-update takes a release and rolls back a broken one, the data kept" {
  podman_5
  unit_is active || quadlet_up
  auto_update_rolls_back
}

# A release that is not the operator's, pushed under the tag the device
# follows, unsigned or signed by another key: podman auto-update refuses
# it and says why, and the unit's container stays, healthy, on the release
# before. (teardown pushes a release of the operator's under the tag
# again.)
@test "unsigned_refused: an unsigned release, and one signed by another key, refused by podman auto-update; the runtime stays healthy" {
  podman_5
  local first release
  unit_is active || quadlet_up
  first=$(container_id codesys-runtime) release=$(release_of codesys-runtime)
  foreign_latest=localhost/hc-runtime:oci
  refused "auto-update, an unsigned release" unsigned unsigned \
    "A signature was required, but no signature exists" $quadlet_unit "$release"
  refused "auto-update, a release signed by another key" other-key "$other_key" \
    "Invalid GPG signature" $quadlet_unit "$release"
}

# A device moved from Debian 12 to 13, its runtime under the Podman 4
# unit of deploy/podman-systemd.sh: the page's move, the old unit removed
# by the script (its volumes and settings kept), then the Quadlet unit.
# One runtime after it, the Quadlet unit's, with the same data: the two
# units would replace each other's container.
@test "quadlet_move: moved from the Podman 4 unit to Quadlet, one runtime with its data" {
  podman_5
  quietly bounded sh /hc/podman-systemd.sh "$runtime_image" || fail "the Podman 4 unit, by deploy/podman-systemd.sh"
  expect_health "the Podman 4 unit" codesys-runtime healthy
  first_state "the Podman 4 unit" codesys-runtime
  quietly bounded sh /hc/podman-systemd.sh --remove || fail "the Podman 4 unit removed"
  quadlet_up
  assert_equal "the Podman 4 unit: $(systemctl is-active $systemd_unit 2> /dev/null; [[ ! -e /etc/systemd/system/$systemd_unit ]] || echo there)" \
    "the Podman 4 unit: inactive"
  assert_equal "containers: $(podman ps -a --format '{{.Names}}' | paste -sd ' ')" "containers: codesys-runtime"
  assert_equal "$(podman inspect -f '{{index .Config.Labels "PODMAN_SYSTEMD_UNIT"}}' codesys-runtime)" $quadlet_unit
  expect_kept "quadlet: moved from the Podman 4 unit" "$first_state" codesys-runtime
}

# The operator's day with the Quadlet unit, each task the manual's
# commands: the state and the check's last results, the runtime's output
# in the journal, the device's folders in a drop-in (mounted once), a pin
# to a release that is not there (nothing pinned), going back by pinning
# the release before (1.0.0), and removing the unit, its data and the
# device's folders kept for an install again.
on_release_2_active() { on_release_2 && unit_is active; }
back_on_first() {
  [[ $(container_id codesys-runtime) != "$1" && -z $(release_of codesys-runtime) ]] && unit_is active &&
    status_is codesys-runtime healthy
}
in_journal() { journalctl --no-pager -u $quadlet_unit | grep -q "data: start [0-9]*, application"; }
# pin RELEASE: the page's pin, pulled first (in a subshell, for its cd).
pin() (
  bounded podman pull -q "localhost:5000/codesys-runtime:$1" > /dev/null && cd /etc/containers/systemd &&
    mkdir -p codesys-runtime.container.d &&
    printf '[Container]\nImage=localhost:5000/codesys-runtime:%s\n' "$1" > codesys-runtime.container.d/pin.conf &&
    systemctl daemon-reload && systemctl restart $quadlet_unit
)
# data_mounts: the sources mounted at the runtime's data folder.
data_mounts() {
  podman inspect -f '{{range .Mounts}}{{if eq .Destination "/var/opt/codesys"}}{{.Source}} {{end}}{{end}}' codesys-runtime | sed 's/ $//'
}
@test "quadlet_day: the operator's day with the Quadlet unit, each task the manual's commands" {
  podman_5
  local first
  unit_is active || quadlet_up
  quietly podman tag localhost/hc-runtime:oci $repository:1.0.0 && push_signed $repository:1.0.0 ||
    fail "quadlet day: release 1.0.0 pushed"
  [[ $(release_of codesys-runtime) == 2 ]] || auto_update "quadlet day: the second release" release2
  expect_within "quadlet day: on the second release, healthy" "$bound_reschedule" on_release_2_active
  first_state "quadlet day" codesys-runtime
  # The state, and the check's last results.
  run systemctl status --no-pager $quadlet_unit
  assert_output --partial "active (running)"
  run_engine inspect -f '{{json .State.Health}}' codesys-runtime
  assert_output --partial '"Status":"healthy"'
  expect_within "quadlet day: the runtime's output in the journal" "$bound_settle" in_journal ||
    fail "$(journalctl --no-pager -u $quadlet_unit | tail -5)"
  # The device's folders in a drop-in: the runtime's data folder mounted
  # once, from the host folder, and healthy.
  first=$(container_id codesys-runtime)
  mkdir -p /srv/codesys/data $unit_drop_ins &&
    printf '[Container]\nVolume=\nVolume=/srv/codesys/data:/var/opt/codesys\nVolume=codesys-config:/etc/codesyscontrol\n' \
      > $unit_drop_ins/folders.conf && systemctl daemon-reload && systemctl restart $quadlet_unit ||
    { journalctl --no-pager -u $quadlet_unit | tail -10; fail "quadlet day: the folders' drop-in"; }
  expect_within "quadlet day: the folders' drop-in, a new container, healthy" "$bound_reschedule" \
    eval '[[ $(container_id codesys-runtime) != "$first" ]] && unit_is active && status_is codesys-runtime healthy'
  assert_equal "$(data_mounts)" "/srv/codesys/data"
  first_state "quadlet day, its folders" codesys-runtime
  # A pin to a release that is not there: the pull fails, nothing is
  # pinned, the runtime runs on.
  first=$(container_id codesys-runtime)
  run pin 9.9.9
  assert_failure
  [[ ! -e $unit_drop_ins/pin.conf ]] || fail "quadlet day: a release that is not there pinned"
  expect_within "quadlet day: a pin to a missing release, the same container, healthy" "$bound_settle" \
    eval '[[ $(container_id codesys-runtime) == "$first" ]] && unit_is active && status_is codesys-runtime healthy'
  # Back to 1.0.0.
  pin 1.0.0 || fail "quadlet day: release 1.0.0 pinned"
  expect_within "quadlet day: back on release 1.0.0, healthy" "$bound_reschedule" back_on_first "$first"
  expect_kept "quadlet day: release 1.0.0" "$first_state" codesys-runtime
  (cd /etc/containers/systemd && systemctl stop $quadlet_unit && rm -f codesys-runtime.container codesys-runtime.container.d/pin.conf &&
    systemctl daemon-reload) || fail "quadlet day: the unit removed"
  # The unit, its pin and its container gone; its data and the device's
  # folders kept.
  assert_equal "$(systemctl cat $quadlet_unit > /dev/null 2>&1 && echo unit); $(find $unit_drop_ins -mindepth 1 -not -name suite.conf -printf '%f\n' | sort | paste -sd ' '); $(podman ps -aq --filter name=codesys-runtime)" \
    "; folders.conf; "
  assert_equal "$(podman volume ls -q | sort | paste -sd ' ')" "codesys-config codesys-data"
  # Installed again: the same folders, the runtime's data kept.
  cp /hc/codesys-runtime.container /etc/containers/systemd/ && systemctl daemon-reload && systemctl start $quadlet_unit ||
    { journalctl --no-pager -u $quadlet_unit | tail -10; fail "quadlet day: installed again"; }
  assert_equal "$(data_mounts)" "/srv/codesys/data"
  expect_kept "quadlet day: installed again" "$first_state" codesys-runtime
  systemctl stop $quadlet_unit || fail "quadlet day: stopped"
  run_engine volume rm codesys-data codesys-config
}

# deploy/codesys-runtime-pod.kube as it stands, with the Pod of
# deploy/codesys-runtime-pod.yaml beside it at the suite's short probe
# times, its image (the runtime's own, in Podman's OCI format, under the
# Pod's release tag) on the device: systemd plays the Pod, its probes find
# the runtime healthy, and a hang restarts its container, the runtime's
# data kept in the Pod's host folders.
pod_restarted() { [[ $(podman inspect -f '{{.State.StartedAt}}' $pod_container 2>/dev/null) != "$1" ]] && status_is $pod_container healthy; }
# pod_up LABEL: the Pod's unit started, with its image on the device and
# the check's short times in its Pod, and its runtime healthy, reached at
# the device's address, its first_state kept.
pod_up() {
  quadlet_images && quietly podman tag localhost/hc-runtime:oci localhost:5000/codesys-runtime:1.0.0 ||
    fail "$1: the Pod's image on the device"
  assert_equal "$(sed -n 's/^ *image: //p' /hc/codesys-runtime-pod.yaml)" localhost:5000/codesys-runtime:1.0.0
  cp /hc/codesys-runtime-pod.kube /etc/containers/systemd/ &&
    sed -e 's/--period=10s/--period=1s/' -e 's/--duration=60s/--duration=3s/' -e 's/periodSeconds: 10$/periodSeconds: 2/' \
      /hc/codesys-runtime-pod.yaml > /etc/containers/systemd/codesys-runtime-pod.yaml &&
    systemctl daemon-reload || fail "$1: the unit in /etc/containers/systemd"
  bounded systemctl start $pod_unit ||
    fail "$1: systemctl start $pod_unit: $(journalctl --no-pager -u $pod_unit | tail -5)"
  expect_health "$1" $pod_container healthy
  first_state "$1" $pod_container
  expect_reached "$1"
}
@test "kube_unit: deploy/codesys-runtime-pod.kube plays the Pod as a unit, a hang healed, the runtime's data kept" {
  podman_5
  local started
  # (The Quadlet unit's runtime, where an earlier case left it, holds the
  # port; a later case starts it again.)
  systemctl stop $quadlet_unit > /dev/null 2>&1 || true
  pod_up kube
  started=$(podman inspect -f '{{.State.StartedAt}}' $pod_container)
  hang $pod_container
  expect_within "kube: the hung runtime restarted, healthy" $((health_bound + 120)) pod_restarted "$started"
  expect_kept "kube: after the restart" "$first_state" $pod_container
}

# deploy/codesys-runtime-daemonset.yaml as far as one node shows it:
# Podman 5's kube play makes its Pod on the device, with the check's
# short times, and its probes find the runtime healthy; its container's
# memory and CPU are limited as the file's limits say (which equal its
# requests), and a hang restarts it, the runtime's data kept.
@test "daemonset: deploy/codesys-runtime-daemonset.yaml played by podman kube play: healthy, its limits as written, a hang healed" {
  podman_5
  local c started file=$BATS_TEST_TMPDIR/daemonset.yaml
  systemctl stop $quadlet_unit $pod_unit > /dev/null 2>&1 || true
  quadlet_images && quietly podman tag localhost/hc-runtime:oci registry.plant:5000/codesys-runtime:1.0.0 ||
    fail "daemonset: its image on the device"
  sed -e 's/--period=10s/--period=1s/' -e 's/--duration=60s/--duration=3s/' -e 's/periodSeconds: 10$/periodSeconds: 2/' \
    /hc/codesys-runtime-daemonset.yaml > "$file"
  daemonset_file=$file
  run_engine kube play "$file"
  c=$(podman ps --format '{{.Names}}' | grep -- '-codesys-runtime$') || fail "daemonset: no runtime container: $(podman ps -a --format '{{.Names}}')"
  expect_health "daemonset" "$c" healthy
  local memory nano quota period
  read -r memory nano quota period <<< "$(podman inspect -f '{{.HostConfig.Memory}} {{.HostConfig.NanoCpus}} {{.HostConfig.CpuQuota}} {{.HostConfig.CpuPeriod}}' "$c")"
  assert_equal "daemonset: memory $memory" "daemonset: memory 268435456"
  ((nano == 1000000000 || (period > 0 && quota == period))) || fail "daemonset: not one CPU: $nano ns, quota $quota of $period"
  first_state "daemonset" "$c"
  expect_reached "daemonset"
  started=$(podman inspect -f '{{.State.StartedAt}}' "$c")
  hang "$c"
  expect_within "daemonset: the hung runtime restarted, healthy" $((health_bound + 120)) \
    eval '[[ $(podman inspect -f "{{.State.StartedAt}}" "$c" 2> /dev/null) != "$started" ]] && status_is "$c" healthy'
  expect_kept "daemonset: after the restart" "$first_state" "$c"
}


# --health-on-failure=restart under the timer. Podman 4.3 stops the hung
# container and does not start it again, and its timer is gone (Podman's
# issue 17777, fixed in 4.4.3); a Podman that has the fix restarts it,
# and the case says so.
restarted() { [[ $(podman inspect -f '{{.RestartCount}}' "$1") -ge 1 ]]; }
@test "restart: --health-on-failure=restart, as this Podman does it" {
  local c=on-failure-restart id version
  version=$(podman_version)
  run_engine "${run[@]}" --name $c --health-on-failure=restart "$runtime_image"
  id=$(container_id $c)
  expect_health "restart" $c healthy
  hang $c
  if [[ $version == 4.3.* ]]; then
    expect_within "restart ($version): the hung container ended" $health_bound has_ended $c
    # A fixed wait, to prove a negative: longer than a restart and the
    # next runs of the check take here. Not started again; its timer gone.
    sleep 30
    assert_equal "$(state_of $c | cut -d' ' -f1)" exited
    refute timer_is "$id" active
  else
    expect_within "restart ($version): the container restarted, healthy again (the fix of 4.4.3)" \
      $((health_bound + 120)) restarted $c
    expect_health "restart ($version)" $c healthy
  fi
}

# --- a reboot of the device ---------------------------------------------------
# A real reboot, between a case's two halves: podman-cases runs the cases
# tagged before_reboot after the others; where one asked for a reboot,
# systemd reboots the system once they end, and the device boots again
# with its disk (tests/kernel/preinit: /etc, /var/lib, /srv and /root
# are its folders), where only the cases tagged after_reboot run. The
# first half keeps what the runtime said at its start on the disk; the
# second finds it back, by itself, healthy, with its application
# (reboot_after, kept_before_reboot).
# back_after_reboot LABEL UNIT [CONTAINER]: after the reboot, UNIT active
# by itself, its runtime (CONTAINER, by default codesys-runtime) healthy
# with what it had before, reached at the device's address.
back_after_reboot() {
  local before container=${3:-codesys-runtime}
  before=$(kept_before_reboot "$1") || fail "$1: nothing kept from before the reboot (it did not run, or failed)"
  wait_until "$bound_reschedule" eval "[[ \$(systemctl is-active $2) == active ]]" ||
    { systemctl status --no-pager "$2" | tail -5; fail "$1: after the reboot, $2 not active within $bound_reschedule s"; }
  expect_health "$1: after the reboot" "$container" healthy
  expect_kept "$1: after the reboot" "$before" "$container"
  expect_reached "$1: after the reboot"
}

# bats test_tags=before_reboot
@test "reboot_unit: the unit of deploy/podman-systemd.sh enabled, its runtime healthy with its application, before a reboot" {
  podman_4
  quietly bounded sh /hc/podman-systemd.sh "$runtime_image" || fail "unit: deploy/podman-systemd.sh"
  expect_health "unit" codesys-runtime healthy
  unit_runtime "unit"
  assert_equal "$(systemctl is-enabled $systemd_unit)" enabled
  reboot_after unit
}
# bats test_tags=after_reboot
@test "reboot_unit: after a reboot the runtime is back by itself, healthy, with its application" {
  podman_4
  back_after_reboot unit $systemd_unit
}

# bats test_tags=before_reboot
@test "reboot_quadlet: the Quadlet unit active, its runtime healthy with its application, before a reboot" {
  podman_5
  quadlet_up
  unit_runtime "quadlet"
  reboot_after quadlet
}
# bats test_tags=after_reboot
@test "reboot_quadlet: after a reboot the runtime is back by itself, healthy, with its application" {
  podman_5
  back_after_reboot quadlet $quadlet_unit
}

# The Pod's unit, rebooted in the second boot: the Quadlet unit, back from
# the first reboot, holds the port until its file is taken away (so that
# it does not come back with the next boot).
# bats test_tags=before_second_reboot
@test "reboot_pod: the Pod's unit active, its runtime healthy with its application, before a reboot" {
  podman_5
  systemctl stop $quadlet_unit > /dev/null 2>&1 || true
  rm -rf /etc/containers/systemd/codesys-runtime.container $unit_drop_ins && systemctl daemon-reload
  pod_up pod
  reboot_after pod
}
# bats test_tags=after_second_reboot
@test "reboot_pod: after a reboot the Pod is back by itself, healthy, with its application" {
  podman_5
  back_after_reboot pod $pod_unit $pod_container
}
