#!/usr/bin/env bash
# shellcheck disable=SC2031  # what the loads' subshell sets is its own: this shell reads its own out and $!
# The times at the settings that ship on the emulated ARMv7 device (qemu's
# system emulation of Debian's kernel, as the engine runs boot it): in
# Debian 12's Docker, a Swarm of one node by deploy/swarm-one-node.sh with
# the runtime's own image by deploy/Dockerfile at the image's settings (a
# hang to a healthy replacement, a release that never answers to its
# rollback); in Debian 13's Podman 5 under systemd, the Quadlet unit
# deploy/codesys-runtime.container at its own settings (a hang to a
# healthy new container, podman auto-update of a release that never
# answers to its rollback, a runtime that listens only 90 s after its
# start to the unit active), at rest and again beside the real-time hog
# (a SCHED_FIFO loop on the second of the device's two cores, where
# systemd runs every unit); and bench/shipped-times.sh as it runs on
# x86-64, at rest and beside the hog, with the engine on the second core
# and the hog beside it there. The four boots side by side, each on two
# emulated cores; their consoles and the seconds they print are kept in
# the work folder.
#
# Usage: bench/shipped-times-kernel.sh   (as root, after the armv7 build
# and scripts/release; its work in build/bench/shipped-times-kernel, or
# $HC_BENCH_OUT)
set -uo pipefail
# Each device on two emulated cores (the hog takes the second).
export HC_KERNEL_CPUS=2
cd "$(dirname "$0")/.." || exit 1
out=$(realpath -m "${HC_BENCH_OUT:-build/bench/shipped-times-kernel}")
b=build/armv7
image=dist/codesys-healthcheck-1.0.0-linux-armv7.image.tar
[[ -x $b/tests/kernel/stand_in_server && -s $image ]] ||
  { echo "bench/shipped-times-kernel.sh: build the armv7 preset and run scripts/release first" >&2; exit 2; }
mkdir -p "$out"
# shellcheck source=tests/lib/bounds.sh
source tests/lib/bounds.sh
# boot_bound FILE: a boot's bound for a benchmark's FILE: a boot's own
# and each of its cases' timeout, one after the other.
boot_bound() { echo $((bound_boot_engines + $(grep -c '^@test' "$1") * bound_case_shipped_emulated)); }
HC_KERNEL_BOUND=$(boot_bound bench/kernel/docker-shipped.bats) HC_BENCH_FILE=bench/kernel/docker-shipped.bats \
  bash tests/kernel/engine-run.sh armv7 "$b/tests/kernel/stand_in_server" \
  "$b/tests/kernel/time64_probe" "$image" . "$out/docker" > "$out/docker.log" 2>&1 &
docker_pid=$!
podman_bound=$(boot_bound bench/kernel/podman-shipped.bats)
HC_KERNEL_BOUND=$podman_bound HC_BENCH_FILE=bench/kernel/podman-shipped.bats \
  bash tests/kernel/engine-run.sh armv7 "$b/tests/kernel/stand_in_server" \
  - "$image" . "$out/podman" podman trixie > "$out/podman.log" 2>&1 &
podman_pid=$!
HC_KERNEL_BOUND=$podman_bound HC_ENGINE_LOAD=fifo HC_BENCH_FILE=bench/kernel/podman-shipped.bats \
  bash tests/kernel/engine-run.sh armv7 \
  "$b/tests/kernel/stand_in_server" - "$image" . "$out/podman-fifo" podman trixie > "$out/podman-fifo.log" 2>&1 &
podman_fifo_pid=$!
(
  # shellcheck disable=SC2034  # bench, seconds and variants: kernel_bench reads them
  bench=shipped-times seconds=0 variants=(--cpu 1 none fifo)
  bound_of() { echo 7200; }  # the engine's start and builds, then each load's hang, rollback and late start
  export HC_BENCH_OUT=$out/loads
  source bench/kernel-bench.sh
  kernel_bench armv7
) > "$out/loads.log" 2>&1 &
loads_pid=$!
trap 'kill "$docker_pid" "$podman_pid" "$podman_fifo_pid" "$loads_pid" 2>/dev/null' EXIT
status=0
wait "$docker_pid" || status=1
wait "$podman_pid" || status=1
wait "$podman_fifo_pid" || status=1
wait "$loads_pid" || status=1
trap - EXIT
for run in docker podman podman-fifo; do
  echo "== $run ($out/$run/console.txt)"
  grep -a -E '^(not ok|#       (swarm shipped|quadlet|auto-update))' "$out/$run/console.txt"
  tail -n 1 "$out/$run.log"
done
echo "== at rest and beside the real-time hog ($out/loads/console.txt)"
sed -n '/^@@ bench begin/,/^@@ bench end/p' "$out/loads/console.txt" | grep -a -E '^(none|fifo|load) '
tail -n 1 "$out/loads.log"
exit "$status"
