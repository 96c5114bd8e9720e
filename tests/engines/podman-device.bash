# shellcheck shell=bash
# shellcheck disable=SC2034  # for the .bats files that source it
# The cases of a Podman run on an ARM kernel (tests/kernel/engine-run.sh
# podman), in bats: podman-cases, a oneshot unit of a system whose first
# process is systemd, as on a device, runs them with its TAP report on the
# console. Podman runs each container's health checks on a systemd timer
# of its own (nothing here runs `podman healthcheck run`). /hc holds the
# release's image archive (image.tar), the stand-in runtime
# (stand_in_server) with its image's Dockerfile
# (stand-in-runtime.Dockerfile), the files of deploy/ (Dockerfile, the
# runtime's own image; podman-systemd.sh; the Quadlet unit
# codesys-runtime.container) and the suite's shell helpers; on Podman 5,
# also the device's registry's settings (registry-device.yml,
# registries-device.conf). Each case
# runs alone (bats --filter): what another case also uses (the runtime's
# image, the Quadlet unit at the short times) it makes where missing;
# teardown removes the containers it made, the unit of
# deploy/podman-systemd.sh and its data, and the Quadlet unit where a case
# left it otherwise (at its own times, or with a drop-in of its own).
# This file holds what they share, the helpers, setup and teardown, for
# tests/engines/podman-device.bats and the benchmark
# bench/kernel/podman-shipped.bats, which source it as /hc/podman.bash.

# shellcheck source=tests/lib/bats.bash
source /hc/bats.bash
engine=(bounded podman) kind=podman work=/run/suite
health_bound=$bound_health_emulated
# Each poll starts the engine's client, which costs an emulated core a
# good part of a second here (and the device has one): a poll every 2 s,
# not ten a second.
poll_interval=2
run_check() { :; }  # systemd's timers run the checks
mkdir -p "$work"

# The runtime's own image, built here by deploy/Dockerfile as it stands
# (the release's image as the build stage, this target's static stand-in
# runtime as the runtime), in Docker's format (Podman's own drops the
# HEALTHCHECK), with short check times on top (runtime-fast.Dockerfile: a
# run every 4 s, unhealthy after one failed run once 5 s have passed, a
# probe bounded by 1 s, a timeout of 30 s).
readonly runtime_image=localhost/hc-runtime:fast context=/run/runtime-context
# The Pod of deploy/codesys-runtime-pod.kube: its runtime's container and
# its unit.
readonly pod_container=codesys-runtime-codesys-runtime pod_unit=codesys-runtime-pod.service
# Once for all the cases: the engine answers, the release's image is
# loaded and the runtime's image built.
setup_file() {
  local begin=$SECONDS
  if ! podman info > "$work/info.log" 2>&1; then
    tail -30 "$work/info.log" | tap_note
    echo "# @@ engine did not answer" >&3
    return 1
  fi
  # Podman's version, asked once: each start of its client costs an
  # emulated core a second or two.
  podman_release=$(podman version -f '{{.Client.Version}}')
  export podman_release
  echo "# @@ engine podman $podman_release ready in $((SECONDS - begin)) s," \
    "$(podman info -f '{{.Host.CgroupsVersion}} {{.Host.CgroupManager}} {{.Host.OCIRuntime.Name}} {{.Store.GraphDriverName}}')" >&3
  # The device's address, where the plant's clients reach the runtime.
  device_address_up || { echo "# no device address $device_address on the loopback" >&3; return 1; }
  # The build context of the cases' images, in every run (it is in /run).
  mkdir -p "$context" && cp /hc/stand_in_server /hc/Dockerfile /hc/stand-in-runtime.Dockerfile \
    /hc/runtime-fast.Dockerfile "$context/" || return 1
  # Where a run of the cases before this one (in this boot or the one
  # before a reboot) made the images, they are on the device's disk.
  if [[ -s /var/lib/hc-suite/image ]] && podman image exists "$runtime_image"; then
    image=$(cat /var/lib/hc-suite/image)
    export image
    return 0
  fi
  load_release podman || return 1
  if ! runtime_image_build "$image" localhost/hc-runtime:recipe "$context" 0:0 \
    quietly podman build -q --format docker > "$work/build.log" 2>&1 ||
    ! quietly podman build -q --format docker --build-arg IMAGE=localhost/hc-runtime:recipe \
      -f "$context/runtime-fast.Dockerfile" -t "$runtime_image" "$context" >> "$work/build.log" 2>&1; then
    { echo "podman build of the runtime's image by deploy/Dockerfile failed:"; tail -20 "$work/build.log"; } | tap_note
    return 1
  fi
  mkdir -p /var/lib/hc-suite && echo "$image" > /var/lib/hc-suite/image
}
# What a case made and leaves: its containers, but for those of the units
# (codesys-runtime), which teardown leaves to systemd unless it removes
# the unit: the script's unit and its data, always; the Quadlet unit where
# a case left it otherwise than at the short times alone; and the tag the
# device follows, where a case left someone else's release under it (the
# operator's release that foreign_latest names pushed there again).
# stray_containers: the containers a case made, but the unit's runtime
# (codesys-runtime), which the next case may take as it is.
stray_containers() {
  local names
  names=$(podman ps -a --format '{{.Names}}' 2>/dev/null) || return 1
  grep -vx codesys-runtime <<< "$names" || true
}
# strays_removed: no stray container; those there are removed (false).
strays_removed() {
  local names name
  names=$(stray_containers) || return 1
  [[ -n $names ]] || return 0
  for name in $names; do podman rm -f "$name" > /dev/null 2>&1 || true; done
  return 1
}
case_cleanup() {
  local name
  # Once a case asked for the reboot, its unit stays for the boot after it.
  [[ ! -e /var/lib/hc-reboot/requested ]] || return 0
  [[ -z ${registry_stopped:-} ]] || systemctl start docker-registry
  for name in $(stray_containers); do podman rm -f "$name" > /dev/null 2>&1 || true; done
  if [[ -e /etc/systemd/system/$systemd_unit ]]; then
    systemctl disable --now $systemd_unit > /dev/null 2>&1 || true
    rm -f /etc/systemd/system/$systemd_unit
    systemctl daemon-reload
    systemctl reset-failed $systemd_unit > /dev/null 2>&1 || true
    remove_volumes
  fi
  # The settings that the script keeps, and a case's host folders.
  rm -rf /etc/codesys-runtime /srv/codesys
  if [[ -n ${daemonset_file:-} ]]; then
    podman kube down "$daemonset_file" > /dev/null 2>&1 || true
    rm -rf /var/lib/codesys-runtime
  fi
  if [[ -e /etc/containers/systemd/codesys-runtime-pod.kube ]]; then
    systemctl stop $pod_unit > /dev/null 2>&1 || true
    rm -f /etc/containers/systemd/codesys-runtime-pod.kube /etc/containers/systemd/codesys-runtime-pod.yaml
    systemctl daemon-reload
    rm -rf /var/lib/codesys-runtime
  fi
  if [[ -e /etc/containers/systemd/codesys-runtime.container && $(ls $unit_drop_ins 2>/dev/null) != suite.conf ]]; then
    systemctl stop $quadlet_unit > /dev/null 2>&1 || true
    rm -rf $unit_drop_ins
    systemctl daemon-reload
  fi
  if [[ -n ${foreign_latest:-} ]]; then
    # (A release that the device pulled keeps its signature, which the push
    # replaces.)
    quietly podman tag "$foreign_latest" $repository:latest &&
      quietly podman push --remove-signatures --sign-by "$operator_key" $repository:latest ||
      echo "the operator's release not pushed as latest again" >&2
  fi
  # Checked to be gone once the units that held some of them stopped.
  wait_until "$bound_settle" strays_removed || { echo "containers left: $(stray_containers)" >&2; return 1; }
}
podman_version() { echo "$podman_release"; }
# (No network: the check probes the container's own loopback.)
run=(run -d --network none)

container_id() { podman inspect -f '{{.Id}}' "$1" 2>/dev/null; }
state_of() { podman inspect -f '{{.State.Status}} {{.State.ExitCode}}' "$1" 2>/dev/null; }
has_ended() { [[ $(state_of "$1") == exited* ]]; }
timer_is() { [[ $(systemctl is-active "$1.timer" 2>/dev/null) == "$2" ]]; }
hang() { podman exec "$1" /usr/local/bin/stand_in_server hang > /dev/null; }

# unit_runtime LABEL: the unit's runtime on the device's network, reached
# at its address, with the real-time scheduling and locked memory that the
# recipe grants it; its container (first) and state (first_state) as it
# started.
unit_runtime() {
  expect_reached "$1"
  expect_realtime "$1" codesys-runtime
  first=$(container_id codesys-runtime)
  first_state "$1" codesys-runtime
}
# The recipes' volumes, removed where a case's unit is gone.
remove_volumes() { podman volume rm codesys-data codesys-config > /dev/null 2>&1; }

# The unit that deploy/podman-systemd.sh makes, and a new container of it,
# healthy (not container $1).
readonly systemd_unit=container-codesys-runtime.service
healthy_new() { [[ $(container_id codesys-runtime) != "$1" ]] && status_is codesys-runtime healthy; }
# unit_release NAME RELEASE: the runtime's image under NAME, labelled
# release RELEASE, in Docker's format (which keeps its HEALTHCHECK).
unit_release() {
  mkdir -p "$context" && printf 'FROM %s\nLABEL release=%s\n' "$runtime_image" "$2" > "$context/Dockerfile.unit-$2" &&
    quietly podman build -q --format docker -f "$context/Dockerfile.unit-$2" -t "$1" "$context"
}

# --- Podman 5: the Quadlet unit and auto-update ------------------------------
# deploy/codesys-runtime.container as it stands, with the check's short
# times in a drop-in beside it (suite.conf), and its image from a registry
# on the loopback (Debian's docker-registry), where the unit names it: the
# runtime's own image built in Podman's own OCI format, which keeps no
# HEALTHCHECK (the unit carries the check), tagged latest; a second release
# of it (a label of its own), and a broken one whose runtime never answers.
readonly quadlet_unit=codesys-runtime.service
readonly repository=localhost:5000/codesys-runtime
quadlet_images() {
  device_registry && device_signing || return 1
  # deploy/Dockerfile again, over the stand-in runtime's image that the
  # first build made (runtime_image_build names it TAG-stand-in); each
  # image built once, where an earlier case has not.
  podman image exists localhost/hc-runtime:oci ||
    quietly podman build -q --format oci --build-arg HEALTHCHECK_IMAGE="$image" \
      --build-arg RUNTIME_IMAGE=localhost/hc-runtime:recipe-stand-in -f "$context/Dockerfile" \
      -t localhost/hc-runtime:oci "$context" || return 1
  expect "quadlet: the OCI image keeps no HEALTHCHECK" \
    "$(image_check localhost/hc-runtime:oci)" null || return 1
  # (After a reboot the context, on /run, is made again.)
  mkdir -p "$context" || return 1
  printf 'FROM %s\nLABEL release=2\n' localhost/hc-runtime:oci > "$context/Dockerfile.release2"
  printf 'FROM %s\nLABEL release=broken\nCMD ["silent"]\n' localhost/hc-runtime:oci > "$context/Dockerfile.broken"
  foreign_images || return 1
  { podman image exists $repository:release2 ||
    quietly podman build -q --format oci -f "$context/Dockerfile.release2" -t $repository:release2 "$context"; } &&
    { podman image exists $repository:broken ||
      quietly podman build -q --format oci -f "$context/Dockerfile.broken" -t $repository:broken "$context"; } &&
    quietly podman tag localhost/hc-runtime:oci $repository:latest &&
    push_signed $repository:latest
}
# registry_down: the device's registry stopped (case_cleanup starts it
# again), and checked down: its port refuses (registry_reachable).
registry_down() {
  registry_stopped=1
  systemctl stop docker-registry || { fail "the device's registry did not stop"; return 1; }
  refute registry_reachable
}
# registry_reachable: the device's registry takes a connection on its port
# (in a shell of its own, whose descriptor 3 is the connection, not bats's
# report, which would wait for it).
registry_reachable() { bash -c "exec 3<>/dev/tcp/127.0.0.1/5000" 2> /dev/null; }
# device_registry: the device's registry as the manual runs it, from
# deploy/registry-device.yml and deploy/registries-device.conf as they
# stand, answering on the loopback and on no other address.
device_registry() {
  # (Started once, where an earlier case has not.)
  if ! cmp -s /hc/registry-device.yml /etc/docker/registry/config.yml || ! systemctl is-active -q docker-registry; then
    mkdir -p /etc/containers/registries.conf.d &&
      cp /hc/registries-device.conf /etc/containers/registries.conf.d/ &&
      cp /hc/registry-device.yml /etc/docker/registry/config.yml &&
      systemctl restart docker-registry || return 1
  fi
  if ! wait_until "$bound_engine_change" registry_reachable; then
    journalctl -u docker-registry --no-pager | tail -5
    return 1
  fi
  expect "quadlet: the registry listens on the loopback only" "$(listening 5000)" 0100007F
}
# listening PORT: the local addresses of the sockets that listen on TCP
# PORT, in /proc/net/tcp's hexadecimal (0100007F is 127.0.0.1).
listening() {
  awk -v port="$(printf '%04X' "$1")" '$4 == "0A" && substr($2, index($2, ":") + 1) == port {
    print substr($2, 1, index($2, ":") - 1) }' /proc/net/tcp /proc/net/tcp6 | sort -u
}
# device_signing: the device takes the runtime's images signed by the
# operator's key only, as the manual sets it: deploy/policy.json, which
# requires that key for the runtime's repository, the key's public part
# where the policy names it, and where the signatures are kept
# (deploy/codesys-runtime-signatures.yaml). The operator's key and another
# one (GnuPG's, ed25519, no passphrase) are the suite's own, made once.
readonly operator_key=releases@plant.example other_key=someone@elsewhere.example
export GNUPGHOME=$work/gnupg
device_signing() {
  if [[ ! -d $GNUPGHOME ]]; then
    mkdir -m 0700 "$GNUPGHOME" &&
      quietly gpg --batch --passphrase '' --quick-gen-key "CODESYS runtime releases <$operator_key>" ed25519 sign never &&
      quietly gpg --batch --passphrase '' --quick-gen-key "Someone else <$other_key>" ed25519 sign never || return 1
  fi
  mkdir -p /etc/pki/containers /etc/containers/registries.d &&
    gpg --export "$operator_key" > /etc/pki/containers/codesys-runtime.gpg &&
    cp /hc/policy.json /etc/containers/policy.json &&
    cp /hc/codesys-runtime-signatures.yaml /etc/containers/registries.d/codesys-runtime.yaml
}
# foreign_images: two images that no case signs, as the releases of
# someone else (the refused ones never run): the runtime's image without
# the suite's short times, and the stand-in runtime's own.
foreign_images() {
  quietly podman tag localhost/hc-runtime:recipe $repository:unsigned &&
    quietly podman tag localhost/hc-runtime:recipe-stand-in $repository:other-key
}
# push_signed IMAGE: pushed to the registry, signed by the operator's key.
push_signed() { quietly podman push --remove-signatures --sign-by "$operator_key" "$1"; }
# release_of CONTAINER: the release label of its image (none for the first).
release_of() { podman inspect -f '{{index .Config.Labels "release"}}' "$1" 2>/dev/null; }
unit_is() { [[ $(systemctl is-active $quadlet_unit 2>/dev/null) == "$1" ]]; }
# restart_pace UNIT: its restart delay and start limit, as systemd has them.
restart_pace() { systemctl show -p RestartUSec -p StartLimitIntervalUSec "$1" | sort | paste -sd ' '; }
# unix_of TIMESTAMP: systemd's or Podman's time stamp in seconds.
unix_of() { date -d "$1" +%s.%N; }

# The short times' drop-in, but where a case asks for the unit's own.
quadlet_drop_in=short
# quadlet_up: the unit of deploy/codesys-runtime.container started, with
# its images in the registry; active only once its container is healthy.
quadlet_up() {
  local start active healthy
  quadlet_images || { fail "quadlet: the images in the registry on the loopback"; return; }
  expect "quadlet: the unit's image is the registry's" "$(sed -n 's/^Image=//p' /hc/codesys-runtime.container)" \
    $repository:latest || return
  # (A unit that an earlier case left running starts anew.)
  systemctl stop $quadlet_unit > /dev/null 2>&1 || true
  cp /hc/codesys-runtime.container /etc/containers/systemd/
  rm -rf /etc/containers/systemd/codesys-runtime.container.d
  if [[ -n $quadlet_drop_in ]]; then
    mkdir -p /etc/containers/systemd/codesys-runtime.container.d
    printf '%s\n' "[Container]" 'HealthCmd=["/usr/local/bin/healthcheck", "--period=1s", "--duration=3s"]' \
      HealthInterval=4s HealthTimeout=30s HealthStartPeriod=5s HealthRetries=1 \
      > /etc/containers/systemd/codesys-runtime.container.d/suite.conf
  fi
  systemctl daemon-reload
  expect_true "quadlet: the unit made of deploy/codesys-runtime.container" \
    test -n "$(systemctl cat $quadlet_unit 2> /dev/null)" || return
  start=$SECONDS
  expect_true "quadlet: systemctl start $quadlet_unit" systemctl start $quadlet_unit ||
    { podman logs codesys-runtime 2>&1 | tail -5; journalctl -u $quadlet_unit -n 10 --no-pager 2>&1; return 1; }
  echo "      quadlet: $((SECONDS - start)) s to active"
  expect "quadlet: healthy once the start returned" "$(health codesys-runtime)" healthy || return
  active=$(unix_of "$(systemctl show --timestamp=us -p ActiveEnterTimestamp --value $quadlet_unit)")
  healthy=$(unix_of "$(podman inspect codesys-runtime | jq -r '[.[0].State.Health.Log[] | select(.ExitCode == 0)][0].End')")
  expect_true "quadlet: active ($active) only after the first healthy check ended ($healthy)" \
    less "$healthy" "$active"
}

# heal_phases SINCE: where a heal's time went, from the events of the
# runtime's containers since SINCE (a Unix time; Podman 5's events carry
# theirs): event_seconds.
heal_phases() {
  podman events --stream=false --since "$(date -d "@$1" --iso-8601=seconds)" --filter container=codesys-runtime \
    --format '{{.Time}} {{.Status}} {{.HealthStatus}}' 2>&1 | event_seconds "$1" quadlet
}

# The Quadlet unit's drop-ins.
readonly unit_drop_ins=/etc/containers/systemd/codesys-runtime.container.d

# auto_update LABEL IMAGE [SIGNER]: $repository:IMAGE pushed as latest,
# signed by SIGNER's key (the operator's where none is given; "unsigned":
# none), then podman auto-update, its seconds and report shown and kept in
# auto_update_output.
auto_update() {
  local label=$1 image=$2 start output sign=(--sign-by "${3:-$operator_key}")
  [[ ${3:-} != unsigned ]] || sign=()
  # (An image that the device pulled keeps the registry's signatures,
  # which a push may not carry over: they are replaced, or dropped.)
  quietly podman tag "$repository:$image" $repository:latest &&
    quietly podman push --remove-signatures "${sign[@]}" $repository:latest ||
    { fail "$label: push $image as latest"; return 1; }
  start=$SECONDS
  output=$(podman auto-update 2>&1)
  echo "      $label: podman auto-update took $((SECONDS - start)) s:"
  printf '        %s\n' "${output//$'\n'/$'\n'        }"
  auto_update_output=$output
}



# refused LABEL IMAGE SIGNER WHY UNIT RELEASE: IMAGE pushed as latest,
# signed as auto_update takes SIGNER; podman auto-update refuses it, its
# output saying WHY, and UNIT runs the container it ran ($first, of
# RELEASE), healthy.
refused() {
  local label=$1
  auto_update "$label" "$2" "$3" || return 1
  expect_true "$label: refused, saying \"$4\"" grep -qF "$4" <<< "$auto_update_output"
  expect "$label: the unit's container, the same" "$(container_id codesys-runtime)" "$first"
  expect "$label: its release, the one before" "$(release_of codesys-runtime)" "$6"
  expect "$label: the unit, active" "$(systemctl is-active "$5")" active
  expect_health "$label" codesys-runtime healthy
}

# Podman 4 (Debian 12): the timer, the on-failure actions, and a unit of
# `podman generate systemd`. Podman 5 (Debian 13): the Quadlet unit, whose
# checks run on the same timer and whose HealthOnFailure=kill acts as 4's
# --health-on-failure=kill does, auto-update with its rollback, and
# whether `restart` is mended.
podman_4() { [[ $(podman_version) == 4.* ]] || skip_case "Podman $(podman_version): Podman 4's case"; }
podman_5() { [[ $(podman_version) != 4.* ]] || skip_case "Podman $(podman_version): Podman 5's case"; }
# The unit is active only once the container is healthy (Notify=healthy);
# a hang gives a new healthy container, by the unit's HealthOnFailure=kill
# and Restart=, with nothing run from outside. quadlet_shipped: the same at
# the unit's own settings, with no drop-in (bench/kernel/podman-shipped.bats,
# for the seconds it prints).
quadlet_heals() {
  local first start hung longer=0
  [[ -n $quadlet_drop_in ]] || longer=$bound_shipped_healthy_emulated  # the unit's own times
  quadlet_up
  # Restarts at a stated pace, with no start limit.
  assert_equal "$(restart_pace $quadlet_unit)" "RestartUSec=5s StartLimitIntervalUSec=0"
  unit_runtime "quadlet"
  # The heal with the registry down: the unit starts the image on the
  # device, never a pull (teardown starts the registry again).
  registry_down || return 1
  start=$SECONDS hung=$(date +%s)
  hang codesys-runtime
  expect_within "quadlet: a new container in its place, healthy, the registry down" $((health_bound + 120 + longer)) \
    eval '[[ $(container_id codesys-runtime) != "$first" ]] && unit_is active && status_is codesys-runtime healthy'
  echo "quadlet: $((SECONDS - start)) s from the hang to a healthy new container"
  heal_phases "$hung"
  # systemd restarted it.
  assert [ "$(systemctl show -p NRestarts --value $quadlet_unit)" -ge 1 ]
  expect_kept "quadlet: the new container" "$first_state" codesys-runtime
  expect_reached "quadlet, after the heal"
}
# podman auto-update: the second release is taken; the broken one is
# rolled back to it, and the unit ends active and healthy on it.
# auto_update_shipped: the same at the unit's own settings, with no
# drop-in (bench/kernel/podman-shipped.bats, for the seconds it prints).
auto_update_rolls_back() {
  first_state "auto-update" codesys-runtime
  auto_update "auto-update, a release that answers" release2
  # It reports the unit updated; the unit active, on the second release.
  assert_regex "$auto_update_output" "$quadlet_unit.*true"
  assert_equal "$(systemctl is-active $quadlet_unit)" active
  assert_equal "$(release_of codesys-runtime)" 2
  expect_health "auto-update" codesys-runtime healthy
  expect_kept "auto-update: the second release" "$first_state" codesys-runtime
  auto_update "auto-update, a release that never answers" broken
  # It reports the unit rolled back; the unit active again, on the second
  # release again.
  assert_regex "$auto_update_output" "$quadlet_unit.*rolled back"
  expect_within "auto-update: the unit, active again" "$bound_reschedule" unit_is active
  assert_equal "$(release_of codesys-runtime)" 2
  expect_health "auto-update, rolled back" codesys-runtime healthy
  expect_kept "auto-update: rolled back" "$first_state" codesys-runtime
  expect_reached "auto-update, rolled back"
}
