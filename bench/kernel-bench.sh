# shellcheck shell=bash
# A benchmark of bench/ (check-cost.sh, check-stress.sh or
# shipped-times.sh) in Debian's own engine on Debian's ARM kernel, under
# qemu's system emulation, in a boot of its own from the engine runs' root
# file system (tests/lib/boot.sh keeps it in its cache, and makes it where
# it is missing or out of date): sourced by bench/check-cost-kernel.sh,
# bench/check-stress-kernel.sh and bench/shipped-times-kernel.sh, which
# set bench (the script's name), seconds and variants (its default window
# and arguments) and define bound_of (the boot's bound in seconds, from
# those), then call kernel_bench TARGET "$@". The check's
# image is built there from the target's build, with the stand-in runtime,
# the port check and the latency probe built for the target. The guest is
# the benchmark's own machine (HC_BENCH_OWN_MACHINE: its clock may be
# stepped). Its work, the console too, is in build/bench/BENCH-TARGET, or
# $HC_BENCH_OUT.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
source tests/lib/checks.sh
source tests/lib/boot.sh
source tests/lib/engine.sh  # for the binfmt handler of mmdebstrap, where the root file system is made

kernel_bench() {
  # shellcheck disable=SC2154  # bench: set by the script that sources this one
  local usage="usage: $bench-kernel.sh [armv7|arm64] [--seconds N] [ARG...]"
  kernel_target "${1:-armv7}" || { echo "$usage" >&2; exit 2; }
  shift
  suite_name="the $target benchmark"
  if [[ ${1:-} == --seconds ]]; then
    [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "$bench-kernel: --seconds takes a whole number of seconds" >&2; exit 2; }
    seconds=$2
    shift 2
  fi
  (($#)) && variants=("$@")
  local bound
  bound=$(bound_of)
  [[ $(id -u) == 0 ]] || { echo "$bench-kernel: needs root (mmdebstrap, the cache)" >&2; exit 1; }
  local build=build/$target cc platform
  local stand_in=$build/tests/kernel/stand_in_server
  [[ -x $build/cmd/healthcheck/healthcheck && -x $build/cmd/service/service && -x $stand_in ]] ||
    { echo "$bench-kernel: no build in $build (cmake --preset $target && cmake --build --preset $target)" >&2; exit 1; }
  case $target in
    armv7) cc=arm-linux-gnueabihf-gcc platform=linux/arm/v7 ;;
    arm64) cc=aarch64-linux-gnu-gcc platform=linux/arm64 ;;
  esac
  work=${HC_BENCH_OUT:-build/bench/$bench-$target}
  work=$(mkdir -p "$work" && realpath "$work") || exit 1
  trap 'kernel_stop; engine_cleanup' EXIT
  trap 'exit 143' TERM INT

  kernel_fetch "$work" || exit 1
  kernel_engine_rootfs "$work" docker || exit 1
  engine_cleanup

  # /hc: what the benchmark needs of the project's folder, as it lies there.
  local hc=$work/hc/hc p
  rm -rf "$work/hc" "$work/hc.cpio.gz" "$work/initramfs.gz"
  mkdir -p "$hc/context" "$hc/src/bench" "$hc/src/tests/lib" "$hc/src/tests/engines" "$hc/src/docker" "$hc/src/deploy" \
    "$hc/src/$build/cmd/healthcheck" "$hc/src/$build/cmd/service" &&
    install -m 0755 bench/kernel-init "$work/hc/init" &&
    cp bench/lib.sh bench/check-cost.sh bench/check-stress.sh bench/shipped-times.sh "$hc/src/bench/" &&
    cp tests/lib/bounds.sh tests/lib/client.sh tests/lib/checks.sh tests/lib/engine.sh tests/lib/containers.sh "$hc/src/tests/lib/" &&
    cp tests/engines/stand-in-runtime.Dockerfile "$hc/src/tests/engines/" &&
    cp docker/Dockerfile "$hc/src/docker/" && cp deploy/Dockerfile deploy/swarm-one-node.sh "$hc/src/deploy/" &&
    cp "$build/cmd/healthcheck/healthcheck" "$hc/src/$build/cmd/healthcheck/" &&
    cp "$build/cmd/service/service" "$hc/src/$build/cmd/service/" &&
    cp -a "$build/THIRD-PARTY-NOTICES" "$build/image" "$hc/src/$build/" &&
    cp "$stand_in" "$hc/context/stand_in_server" || { echo "$bench-kernel: the initramfs could not be made"; exit 1; }
  for p in portcheck probe-latency; do
    "$cc" -O2 -static -s -o "$hc/context/$p" "bench/$p.c" || exit 1
  done
  echo "$bench" > "$hc/bench" &&
    printf '%s\n' --seconds "$seconds" --build "$build" --platform "$platform" "${variants[@]}" > "$hc/args" &&
    (cd "$work/hc" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > "$work/hc.cpio.gz" &&
    cat "$rootfs" "$work/hc.cpio.gz" > "$work/initramfs.gz" || { echo "$bench-kernel: the initramfs could not be made"; exit 1; }

  echo "booting $target: $bench ${variants[*]} (at most $bound s) ..."
  kernel_boot "$work" "$work/initramfs.gz" "$bound" 2048
  sed -n '/^@@ bench begin/,/^@@ bench end/p' "$work/console.txt" | grep -av '^@@ bench begin'
  grep -aq '^@@ bench end 0$' "$work/console.txt" && exit 0
  [[ -n $timed_out ]] && echo "$bench-kernel: the boot did not end within $bound s"
  echo "$bench-kernel: failed; the console is $work/console.txt"
  exit 1
}
