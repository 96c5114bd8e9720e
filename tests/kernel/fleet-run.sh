#!/usr/bin/env bash
# The ARM fleet: the emulated Docker devices (Debian 12's ARMv7 and arm64,
# Docker 20.10; Debian 13's ARMv7, Docker 26), each booted by
# tests/kernel/engine-run.sh as its own run does, its own cases first,
# then joined to one Swarm. Their network cards are tap devices on a
# bridge in a network namespace of this run's (hc-arm-fleet), which also
# holds the fleet's manager (Debian's dockerd on this machine) and the
# site's registry (over TLS, with a login); every address is that
# bridge's. The cases (tests/engines/fleet-arm.bats, bats on this machine)
# reach each device's engine on the bridge, build the runtime's image for
# both architectures on the manager, push it as one tag to the registry,
# and run it as a global service; at their end every device leaves the
# Swarm and powers off. Each device's report, then the fleet's, is
# printed; the exit status is 0 only where every device's own cases and
# the fleet's passed.
#
# Usage: fleet-run.sh SOURCE_DIR WORK   (as root; after the armv7 and arm64
# builds and scripts/release; CI=true makes a missing tool a failure
# instead of a skip; HC_CASES=REGEX only the cases, the devices' own and
# the fleet's, whose names as the report prints them it matches or holds)
set -uo pipefail

source_dir=$(realpath "$1")
# (WORK is the run's own: what a stopped run left there, such as the
# manager's Swarm, goes.)
rm -rf "$2" && mkdir -p "$2" && work=$(realpath "$2")
here=$source_dir/tests/kernel
source "$source_dir/tests/lib/checks.sh"
source "$source_dir/tests/lib/engine.sh"
suite_name="the ARM fleet"
[[ $(id -u) == 0 ]] || unavailable "it boots emulated devices and starts an engine of its own, which needs root"
[[ -x $docker && -x $dockerd ]] || unavailable "no Docker engine (apt-get install docker.io)"
for tool in qemu-system-arm qemu-system-aarch64 docker-registry openssl htpasswd nsenter ip curl jq; do
  command -v $tool > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done
missing=$(bats_missing) || unavailable "$missing"
# A private mount and process namespace with a tmpfs over /run, where the
# network namespace's name is kept: what the run starts ends with it.
engine_isolate docker "$@" || unavailable "no private mount namespace"
# The manager's folder (its engine's sockets) at a short path, whatever
# the checkout's.
engine_short_folder manager_dir "$work/manager" arm-manager ||
  { echo "FAIL  the manager's folder could not be bound at a short path"; exit 1; }
trap engine_short_folder_remove EXIT

readonly net=10.233.0 netns=hc-arm-fleet
# Below eight cores, each device on one emulated core: three devices of
# two outnumber a small machine's cores, and a guest core that spins on a
# lock whose holder's thread waits for a host core burns that core (the
# fleet's stage on two host cores took 1,601 s and 2,658 CPU-s with two,
# 1,394 s and 2,109 CPU-s with one, side by side). Where cores are many,
# one is a device's bottleneck (busy 90 % of its run, the stage 1,089 s
# on 13 cores against about 800 with two); and a Podman device, alone on
# its share of two cores, took longer with one (its stage 1,381 s against
# 1,096, and Debian 13's ran out of its 1,500 s).
export HC_KERNEL_CPUS=${HC_KERNEL_CPUS:-$(($(nproc) >= 8 ? 2 : 1))}
# The devices: NAME TARGET RELEASE (- for Debian 12) ADDRESS ORDER, the
# order of their own cases: Debian 12's two Docker 20.10 devices one each,
# so that a case that leans on what another left fails in one of them.
devices=("armv7 armv7 - $net.11 forward" "arm64 arm64 - $net.12 reverse" "armv7-trixie armv7 trixie $net.13 reverse")
version=$(sed -nE 's/^project\(codesys-healthcheck VERSION ([0-9.]+).*/\1/p' "$source_dir/CMakeLists.txt")
for device in "${devices[@]}"; do
  read -r name target _ _ <<< "$device"
  [[ -x $source_dir/build/$target/tests/kernel/stand_in_server ]] ||
    unavailable "no $target build in build/$target (cmake --build --preset $target)"
  [[ -s $source_dir/dist/codesys-healthcheck-$version-linux-$target.image.tar ]] ||
    unavailable "no release image for $target in dist/ (scripts/release)"
done

# The fleet's network: the bridge, with the manager's and the registry's
# address, and a tap device for each device's card.
fleet_network() {
  local n=0 device name
  ip netns add $netns && ip -n $netns link set lo up &&
    ip -n $netns link add hc-fleet type bridge && ip -n $netns addr add "$net.1/24" dev hc-fleet &&
    ip -n $netns link set hc-fleet up || return 1
  for device in "${devices[@]}"; do
    read -r name _ _ _ <<< "$device"
    n=$((n + 1))
    ip -n $netns tuntap add dev "hc-tap$n" mode tap && ip -n $netns link set "hc-tap$n" master hc-fleet up || return 1
  done
}
fleet_network || { echo "FAIL  the fleet's network namespace and bridge could not be made"; exit 1; }

# The site registry's certificate, for its address on the bridge, which
# every device and the manager trust; the devices' folders for engine-run.
registry=$net.1:5000
mkdir -p "$work/registry"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=$net.1" -addext "subjectAltName=IP:$net.1" \
  -keyout "$work/registry/registry.key" -out "$work/registry/registry.crt" 2> /dev/null ||
  { echo "FAIL  no certificate for the site's registry"; exit 1; }
n=0
for device in "${devices[@]}"; do
  read -r name _ _ address _ <<< "$device"
  n=$((n + 1))
  dir=$work/$name/fleet
  rm -rf "$dir" && mkdir -p "$dir" &&
    echo "$address" > "$dir/address" && echo "$n" > "$dir/number" && echo "hc-$name" > "$dir/name" && echo "hc-tap$n" > "$dir/tap" && echo $netns > "$dir/netns" &&
    printf '52:54:00:12:34:%02x\n' $((10 + n)) > "$dir/mac" && echo "$registry" > "$dir/registry" &&
    echo $((bound_boot_engines + bound_fleet_cases)) > "$dir/bound" && cp "$work/registry/registry.crt" "$dir/ca.crt" ||
    { echo "FAIL  the fleet's settings for $name"; exit 1; }
done

# The devices, booted side by side, each with its own cases first.
pids=()
for device in "${devices[@]}"; do
  read -r name target release _ order <<< "$device"
  probe=-
  [[ $target != armv7 ]] || probe=$source_dir/build/armv7/tests/kernel/time64_probe
  args=("$target" "$source_dir/build/$target/tests/kernel/stand_in_server" "$probe"
    "$source_dir/dist/codesys-healthcheck-$version-linux-$target.image.tar" "$source_dir" "$work/$name/run" docker)
  [[ $release == - ]] || args+=("$release")
  HC_FLEET=$work/$name/fleet HC_KERNEL_BOUND=$((bound_boot_engines + bound_fleet_cases)) HC_CASE_ORDER=${HC_CASE_ORDER:-$order} \
    bash "$here/engine-run.sh" "${args[@]}" > "$work/$name.log" 2>&1 &
  pids+=($!)
done

# The fleet's cases, once the devices are ready.
export source_dir work manager_dir registry net netns DOCKER_CONFIG=$work/client
printf '%s\n' "${devices[@]}" > "$work/devices"
fleet_name="docker $(engine_version docker) manager, ARM devices"
status=0
: > "$work/fleet.tap"
run_cases "$source_dir/tests/engines/fleet-arm.bats" "$fleet_name: " "$work/fleet.tap" "$work" || status=1
# Where the filter selected none of the fleet's cases, nothing told the
# devices that the fleet is done: each is told once it is ready.
device_call() {
  bounded nsenter --net="/run/netns/$netns" "$docker" -H "tcp://$1:2375" "${@:2}" > /dev/null 2>&1
}
if [[ ! -s $work/fleet.tap ]]; then
  for device in "${devices[@]}"; do
    read -r name _ _ address _ <<< "$device"
    wait_until "$bound_boot_engines" device_call "$address" volume inspect hc-fleet-ready &&
      device_call "$address" volume create hc-fleet-done || echo "the $name device: not ready, not told that the fleet is done"
  done
fi

# Each device's run, and its report: the devices end once told that the
# fleet is done; one the cases never reached (not ready, or cut off) is
# stopped after a grace of an engine's start.
# shellcheck disable=SC2317  # it runs from wait_until
ended() { local pid; for pid in "${pids[@]}"; do ! kill -0 "$pid" 2>/dev/null || return 1; done; }
if ! wait_until "$bound_engine_start_emulated" ended; then
  echo "FAIL  a device did not end when told that the fleet is done: stopped"
  kill -TERM "${pids[@]}" 2>/dev/null
  status=1
fi
for i in "${!pids[@]}"; do
  read -r name _ _ _ <<< "${devices[$i]}"
  wait "${pids[$i]}" || status=1
  echo "== the $name device"
  cat "$work/$name.log"
done
# Each name of the filter selected a case, of a device or of the fleet.
{ cat "$work/fleet.tap"
  for device in "${devices[@]}"; do
    read -r name _ _ _ <<< "$device"
    sed -nE 's/^(ok    |FAIL  |skip  )(.*)/ok 0 \2/p' "$work/$name.log"
  done; } > "$work/all.tap"
cases_ran "$work/all.tap" HC_CASES || status=1
cases_failed "$work/fleet.tap"
echo "$fleet_name: $( ((status == 0)) && echo "every case passed" || echo "a case failed")"
exit "$status"
