#!/usr/bin/env bash
# An engine run on an ARM kernel: the release's image in Debian's own engine
# for that architecture, on Debian's kernel for it, under qemu's system
# emulation, as a device runs it (the container runtime, the engine's
# seccomp filter and its health monitor are ARM code there, on a real ARM
# kernel). The root file system is Debian's, made by mmdebstrap (its
# maintainer scripts run through qemu's binfmt handler, registered where
# none is there), kept in the cache of tests/lib/boot.sh; it boots as an initramfs
# with /hc beside it (the image archive, the stand-in runtime, the files
# of deploy/ as they stand, the short check times of the runtime's own
# image, the suite's helpers, the old engine's seccomp profile), which runs the cases and
# reports them on the console. A boot
# that does not finish within the bound is a failure.
# - docker: docker.io, with engine-init as the first process, which starts
#   dockerd;
# - podman: Podman with systemd as the first process, as a device runs it
#   (Podman's health checks run on systemd's timers); the cases
#   (podman-cases) run as a oneshot unit, which powers the system off.
# The Podman devices and Debian 12's ARMv7 Docker device have a disk
# (preinit binds its folders over /etc, /var/lib, /srv and /root): where
# a case asked for a reboot (tests/kernel/run-cases.sh), the system
# reboots instead of powering off, the device boots again with its disk,
# and the cases that follow a reboot run.
# With RELEASE (trixie), the kernel and the root file system are that
# Debian release's (kernel_release of tests/lib/boot.sh): for Podman 5, with Debian's
# registry on the loopback, for the Quadlet unit of deploy/ and podman
# auto-update.
#
# Usage: engine-run.sh TARGET STAND_IN PROBE IMAGE SOURCE_DIR WORK [ENGINE [RELEASE]]
# (TARGET armv7 or arm64; STAND_IN the stand-in runtime built for it; PROBE
# time64_probe for armv7, - for arm64; IMAGE the release's image archive for
# it, from scripts/release; ENGINE docker, the default, or podman; as root;
# CI=true makes a missing tool or image a failure instead of a skip;
# HC_CASES=REGEX runs only the cases whose names, as the report prints
# them, it matches or holds (tests/kernel/run-cases.sh); HC_CASE_ORDER=reverse
# runs them last first (Debian 13's, by default); HC_BENCH_FILE=FILE
# runs a benchmark's .bats FILE (bench/kernel/, a path in SOURCE_DIR) in
# place of the device's own cases (tests/engines/KIND-device.bats);
# HC_KERNEL_BOUND, the boot's bound in seconds, bound_boot_engines;
# HC_KERNEL_CPUS, the device's emulated cores, 2 by default; for a
# benchmark, HC_ENGINE_LOAD=fifo runs Podman's system on two beside a
# real-time hog: the hog and every unit on the second core, the cases on
# the first)
set -uo pipefail

target=$1
stand_in=$(realpath "$2")
probe=$3
[[ $probe == - ]] || probe=$(realpath "$3")
image=$(realpath "$4")
source_dir=$(realpath "$5")
mkdir -p "$6" && work=$(realpath "$6")
kind=${7:-docker}
release=${8:-}
# Debian 13's devices run their cases last first, as its host suites do,
# Debian 12's in the commit's order (HC_COMMIT_ORDER, scripts/test), so
# that a case that leans on what an earlier one left fails in one of the
# two orders (HC_CASE_ORDER=forward or reverse chooses).
case_order=${HC_CASE_ORDER:-$([[ $release == trixie ]] && echo reverse || echo "${HC_COMMIT_ORDER:-forward}")}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
readonly bound=${HC_KERNEL_BOUND:-$bound_boot_engines} memory=2048
suite_name="the $target $kind${release:+ $release} run"

source "$here/../lib/boot.sh"
kernel_target "$target" && [[ $kind == docker || $kind == podman ]] ||
  { echo "usage: engine-run.sh armv7|arm64 STAND_IN PROBE IMAGE SOURCE_DIR WORK [docker|podman]"; exit 2; }
[[ $(id -u) == 0 ]] || unavailable "mmdebstrap makes the root file system as root"
for tool in "${qemu[0]}" mmdebstrap arch-test apt-get apt-cache dpkg-deb cpio gzip unshare; do
  command -v "$tool" > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done
[[ -s $image ]] || unavailable "no image archive $image (scripts/release makes it)"
source "$source_dir/tests/lib/engine.sh"  # for the binfmt handler and its removal
trap 'kernel_stop; engine_cleanup' EXIT
trap "exit 143" TERM INT

cd "$work" || exit 1
[[ -z $release ]] || kernel_release "$work" "$release" || exit 1
kernel_fetch "$work" || exit 1

if [[ -n $release && $kind == podman ]]; then
  kernel_engine_rootfs "$work" quadlet || exit 1
else
  kernel_engine_rootfs "$work" "$kind" || exit 1
fi
engine_cleanup  # the handler served mmdebstrap only

# A disk for the device, where its cases reboot it: the Podman devices',
# and Debian 12's ARMv7 Docker device's (its Swarm of one node).
device_disk=
[[ $kind == podman || ($target == armv7 && -z $release) ]] && device_disk=$work/disk.img

# A device of the fleet (tests/kernel/fleet-run.sh), where HC_FLEET names
# its folder: its address, its network card's tap device, MAC address and
# network namespace, the site registry's name and certificate. engine-init
# joins it to the fleet's network once its own cases have run.
fleet=${HC_FLEET:-}
kernel_nic=
[[ -z $fleet ]] || kernel_nic="$(cat "$fleet/tap") $(cat "$fleet/mac") $(cat "$fleet/netns")"

# What the run brings: a second archive after the root file system's.
rm -rf hc hc.cpio.gz initramfs.gz console-before-*.txt
# Podman's system: its settings for an initramfs (no pivot_root, crun, the
# vfs driver), the oneshot unit of the cases, which powers the system off
# when it ends, and no login on the console.
podman_system() {
  local etc=hc/etc
  mkdir -p "$etc/containers" "$etc/systemd/system/multi-user.target.wants" &&
    printf '[engine]\nno_pivot_root = true\nruntime = "crun"\n' > "$etc/containers/containers.conf" &&
    printf '[storage]\ndriver = "vfs"\nrunroot = "/run/containers/storage"\ngraphroot = "/var/lib/containers/storage"\n' \
      > "$etc/containers/storage.conf" &&
    cat > "$etc/systemd/system/hc-cases.service" <<'UNIT' &&
[Unit]
Description=The health check's cases on Podman
After=basic.target dbus.service
Wants=dbus.service
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/hc/podman-cases
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyAMA0
UNIT
    ln -s ../hc-cases.service "$etc/systemd/system/multi-user.target.wants/hc-cases.service" &&
    ln -s /dev/null "$etc/systemd/system/serial-getty@ttyAMA0.service" &&
    install -m 0755 "$here/podman-cases" hc/hc/ &&
    { [[ -z $release ]] || quadlet_system; } &&
    { [[ ${HC_ENGINE_LOAD:-} != fifo ]] || fifo_system; }
}
# Beside a real-time hog (podman-cases starts it on the second core):
# systemd's units there with it, the cases' unit on the first core.
fifo_system() {
  mkdir -p hc/etc/systemd/system.conf.d hc/etc/systemd/system/hc-cases.service.d &&
    printf '[Manager]\nCPUAffinity=1\n' > hc/etc/systemd/system.conf.d/hc-load.conf &&
    printf '[Service]\nCPUAffinity=0\n' > hc/etc/systemd/system/hc-cases.service.d/hc-load.conf &&
    echo fifo > hc/hc/load
}
# The kernel's modules of the device's disk (virtio's block device on
# its MMIO transport, ext4 and the checksum it asks for), uncompressed,
# and the order in which preinit loads them (modules/order);
# net_modules, those of a fleet device's network card, which engine-init
# loads (modules/net-order).
disk_modules() { kernel_modules order virtio_mmio virtio_blk crc16 crc32c_generic mbcache jbd2 ext4; }
net_modules() { kernel_modules net-order virtio_mmio failover net_failover virtio_net; }
kernel_modules() {
  local modules module file list=$1
  shift
  for modules in "$work"/kernel/lib/modules/* "$work"/kernel/usr/lib/modules/*; do [[ ! -d $modules ]] || break; done
  mkdir -p hc/hc/modules || return 1
  for module in "$@"; do
    file=$(find "$modules" -name "$module.ko" -o -name "$module.ko.xz" | head -n 1)
    [[ -n $file ]] || { echo "no module $module in $modules"; return 1; }
    case $file in
      *.xz) xz -dc "$file" > "hc/hc/modules/$module.ko" || return 1 ;;
      *) cp "$file" "hc/hc/modules/$module.ko" || return 1 ;;
    esac
    echo "$module" >> "hc/hc/modules/$list"
  done
}
# Podman 5's: Quadlet's folder.
quadlet_system() { mkdir -p hc/etc/containers/systemd; }
stage() {
  mkdir -p hc/hc &&
    if [[ $kind == docker ]]; then install -m 0755 "$here/engine-init" hc/init; else podman_system; fi &&
    cp "$here/run-cases.sh" hc/hc/ &&
    { [[ -z $device_disk ]] || { install -m 0755 "$here/preinit" hc/hc/ && disk_modules; }; } &&
    { [[ -z $fleet ]] || { cp -r "$fleet" hc/hc/fleet && cp "$here/fleet-device.sh" hc/hc/ && net_modules; }; } &&
    # (The device's cases and helpers, from tests/engines/, as
    # /hc/$kind.bats and /hc/$kind.bash.)
    cp "$source_dir/tests/engines/$kind-device.bats" "hc/hc/$kind.bats" &&
    cp "$source_dir/tests/engines/$kind-device.bash" "hc/hc/$kind.bash" &&
    # (A benchmark's file runs in place of the engine's own cases.)
    { [[ -z ${HC_BENCH_FILE:-} ]] || cp "$source_dir/$HC_BENCH_FILE" "hc/hc/$kind.bats"; } &&
    cp "$source_dir/tests/lib/checks.sh" "$source_dir/tests/lib/bounds.sh" "$source_dir/tests/lib/client.sh" "$source_dir/tests/lib/containers.sh" "$source_dir/tests/lib/engine.sh" \
      "$source_dir/tests/lib/bats.bash" "$here/old-seccomp.json" \
      "$source_dir/tests/engines/stand-in-runtime.Dockerfile" "$here/runtime-fast.Dockerfile" hc/hc/ &&
    cp "$source_dir/deploy/Dockerfile" "$source_dir/deploy/swarm-one-node.sh" "$source_dir/deploy/podman-systemd.sh" \
      "$source_dir/deploy/codesys-runtime.container" hc/hc/ &&
    { [[ $kind != podman ]] || cp "$source_dir/deploy/registry-device.yml" "$source_dir/deploy/registries-device.conf" \
      "$source_dir/deploy/policy.json" "$source_dir/deploy/codesys-runtime-signatures.yaml" \
      "$source_dir/deploy/codesys-runtime-pod.kube" "$source_dir/deploy/codesys-runtime-pod.yaml" \
      "$source_dir/deploy/codesys-runtime-daemonset.yaml" hc/hc/; } &&
    cp "$image" hc/hc/image.tar &&
    install -m 0755 "$stand_in" hc/hc/stand_in_server &&
    { [[ $probe == - ]] || install -m 0755 "$probe" hc/hc/time64_probe; } &&
    echo "$target" > hc/hc/target &&
    { [[ -z ${HC_CASES:-} ]] || echo "$HC_CASES" > hc/hc/cases; } &&
    echo "$case_order" > hc/hc/order &&
    (cd hc && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > hc.cpio.gz &&
    cat "$rootfs" hc.cpio.gz > initramfs.gz
}
stage || { echo "FAIL  $target: the initramfs could not be made"; exit 1; }

# Without address space randomisation: each start of an engine's program
# (its client, its shims, runc) is mapped where it was before, where qemu
# finds the code it translated then, at about half the emulated cost. The
# programs' hardening is read off their files, not seen here.
kernel_args=norandmaps
# Two emulated cores, as a device has, unless the caller gives another
# number (the ARM fleet's three devices on a small machine: fleet-run.sh).
kernel_cpus=${HC_KERNEL_CPUS:-2}
[[ ${HC_ENGINE_LOAD:-} != fifo ]] || kernel_cpus=2
if [[ $kind == docker ]]; then init=/init; else init="/lib/systemd/systemd systemd.show_status=false"; fi
if [[ -n $device_disk ]]; then
  # The device's disk, new for each run (ext4 without metadata checksums,
  # which would need another module); preinit mounts it, then starts init.
  kernel_disk=$device_disk
  rm -f "$device_disk" && truncate -s 4G "$device_disk" && mkfs.ext4 -q -F -O ^metadata_csum "$device_disk" ||
    { echo "FAIL  $target: the device's disk could not be made"; exit 1; }
  init="/hc/preinit hc_init=$init"
fi
begin=$SECONDS
kernel_boot "$work" initramfs.gz "$bound" $memory "$init"
# A device that was given a disk boots with it.
if [[ -n $device_disk ]] && grep -aq "^@@ preinit: the device's disk not mounted" console.txt; then
  echo "FAIL  $target: the device's disk was not mounted"
  lost=1
fi
# Rebooted by a case: the device boots again with its disk, its boot's
# number on the kernel's command line, within what is left of the bound
# (three boots at most), and the console holds every boot.
boot=1
while [[ -n $device_disk && -z $timed_out ]] && ((boot < 3)) && grep -aq '^@@ reboot' console.txt; do
  boot=$((boot + 1))
  mv console.txt console-before-boot-$boot.txt
  kernel_args="norandmaps hc.boot=$boot"
  kernel_boot "$work" initramfs.gz $((bound - (SECONDS - begin))) $memory "$init"
  grep -aq '^@@ all done' console.txt || { echo "FAIL  $target: the device did not come back from reboot $((boot - 1))"; lost=1; }
  cat console-before-boot-$boot.txt console.txt > console-all.txt && mv console-all.txt console.txt
done
echo "console: $work/console.txt ($SECONDS s)"
grep -aE '^(# )?@@ (boot|engine|cpu|reboot|preinit|fleet|order)' console.txt

# (A fleet's device may run none of its own cases: its host's filter
# named the fleet's.)
kernel_report "$kind kernel $target" "$work" "$bound" ${fleet:+none-selected-ok} && [[ -z ${lost:-} ]]
