#!/usr/bin/env bash
# What checking costs an ARM device: bench/check-cost.sh in Debian's own
# engine on Debian's ARM kernel, under qemu's system emulation, in a boot
# of its own from the engine runs' root file system (tests/kernel/boot.sh
# keeps it in its cache, and makes it where it is missing or out of date).
# The check's image is built there from the target's build, with the
# stand-in runtime and the port check built for the target. Emulated, an
# exec costs an ARM core many times what it costs here, so the default
# settings are the image's scaled by 1/5, over a longer window: the ratios
# are what to read, not the milliseconds.
#
# Usage: bench/check-cost-kernel.sh [armv7|arm64] [--seconds N] [VARIANT...]
# (default armv7, 240 s, ours:1/0.4/12/2 plain:6/3 none; VARIANT as
# bench/check-cost.sh takes it; as root, after the build of the target's
# preset: cmake --preset armv7 && cmake --build --preset armv7; its work,
# the console too, is in build/bench/check-cost-TARGET)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tests/checks.sh
source tests/kernel/boot.sh
source scripts/engine.sh  # for the binfmt handler of mmdebstrap, where the root file system is made
target=${1:-armv7}
shift
kernel_target "$target" || { echo "usage: check-cost-kernel.sh [armv7|arm64] [--seconds N] [VARIANT...]" >&2; exit 2; }
suite_name="the $target benchmark"
seconds=240
[[ ${1:-} == --seconds ]] && { seconds=$2; shift 2; }
variants=("$@")
((${#variants[@]})) || variants=(ours:1/0.4/12/2 plain:6/3 none)
[[ $(id -u) == 0 ]] || { echo "check-cost-kernel: needs root (mmdebstrap, the cache)" >&2; exit 1; }
build=build/$target
stand_in=$build/tests/kernel/stand_in_server
[[ -x $build/cmd/healthcheck/healthcheck && -x $build/cmd/service/service && -x $stand_in ]] ||
  { echo "check-cost-kernel: no build in $build (cmake --preset $target && cmake --build --preset $target)" >&2; exit 1; }
case $target in
  armv7) cc=arm-linux-gnueabihf-gcc platform=linux/arm/v7 ;;
  arm64) cc=aarch64-linux-gnu-gcc platform=linux/arm64 ;;
esac
work=$(mkdir -p "build/bench/check-cost-$target" && realpath "build/bench/check-cost-$target") || exit 1
trap 'kernel_stop; engine_cleanup' EXIT
trap 'exit 143' TERM INT

kernel_fetch "$work" || exit 1
kernel_engine_rootfs "$work" docker || exit 1
engine_cleanup

# /hc: what the benchmark needs of the project's folder, as it lies there.
hc=$work/hc/hc
rm -rf "$work/hc" "$work/hc.cpio.gz" "$work/initramfs.gz"
mkdir -p "$hc/context" "$hc/src/bench" "$hc/src/scripts" "$hc/src/tests/engines" "$hc/src/docker" \
  "$hc/src/$build/cmd/healthcheck" "$hc/src/$build/cmd/service" &&
  install -m 0755 bench/check-cost-init "$work/hc/init" &&
  cp bench/check-cost.sh "$hc/src/bench/" && cp scripts/engine.sh "$hc/src/scripts/" &&
  cp tests/engines/runtime.Dockerfile "$hc/src/tests/engines/" && cp docker/Dockerfile "$hc/src/docker/" &&
  cp "$build/cmd/healthcheck/healthcheck" "$hc/src/$build/cmd/healthcheck/" &&
  cp "$build/cmd/service/service" "$hc/src/$build/cmd/service/" &&
  cp -a "$build/THIRD-PARTY-NOTICES" "$build/image" "$hc/src/$build/" &&
  cp "$stand_in" "$hc/context/stand_in_server" &&
  "$cc" -O2 -static -s -o "$hc/context/portcheck" bench/portcheck.c &&
  printf '%s\n' --seconds "$seconds" --build "$build" --platform "$platform" "${variants[@]}" > "$hc/args" &&
  (cd "$work/hc" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > "$work/hc.cpio.gz" &&
  cat "$rootfs" "$work/hc.cpio.gz" > "$work/initramfs.gz" || { echo "check-cost-kernel: the initramfs could not be made"; exit 1; }

# Bounded: the engines' start and builds, emulated, and the window.
bound=$((1500 + seconds))
echo "booting $target with ${#variants[@]} engines side by side (at most $bound s) ..."
kernel_boot "$work" "$work/initramfs.gz" $bound 2048
sed -n '/^@@ bench begin/,/^@@ bench end/p' "$work/console.txt" | grep -av '^@@ bench begin'
grep -aq '^@@ bench end 0$' "$work/console.txt" && exit 0
[[ -n $timed_out ]] && echo "check-cost-kernel: the boot did not end within $bound s"
echo "check-cost-kernel: failed; the console is $work/console.txt"
exit 1
