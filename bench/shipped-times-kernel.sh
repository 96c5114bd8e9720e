#!/usr/bin/env bash
# The times at the settings that ship on the emulated ARMv7 device (qemu's
# system emulation of Debian's kernel, as the engine runs boot it): in
# Debian 12's Docker, a Swarm of one node by deploy/swarm-one-node.sh with
# the runtime's own image by deploy/Dockerfile at the image's settings (a
# hang to a healthy replacement, a release that never answers to its
# rollback); in Debian 13's Podman 5 under systemd, the Quadlet unit
# deploy/codesys-runtime.container at its own settings (a hang to a
# healthy new container, podman auto-update of a release that never
# answers to its rollback, a runtime that listens only 90 s after its
# start to the unit active). Both boots side by side, each on two emulated
# cores; their consoles and the seconds they print are kept in the work
# folder.
#
# Usage: bench/shipped-times-kernel.sh   (as root, after the armv7 build
# and scripts/release; its work in build/bench/shipped-times-kernel, or
# $HC_BENCH_OUT)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
out=$(realpath -m "${HC_BENCH_OUT:-build/bench/shipped-times-kernel}")
b=build/armv7
image=dist/codesys-healthcheck-1.0.0-linux-armv7.image.tar
[[ -x $b/tests/kernel/stand_in_server && -s $image ]] ||
  { echo "bench/shipped-times-kernel.sh: build the armv7 preset and run scripts/release first" >&2; exit 2; }
mkdir -p "$out"
export HC_KERNEL_BOUND=2400
HC_ENGINE_CASES=swarm_shipped bash tests/kernel/engine-run.sh armv7 "$b/tests/kernel/stand_in_server" \
  "$b/tests/kernel/time64_probe" "$image" . "$out/docker" > "$out/docker.log" 2>&1 &
docker_pid=$!
HC_ENGINE_CASES="quadlet_shipped auto_update quadlet_late" bash tests/kernel/engine-run.sh armv7 "$b/tests/kernel/stand_in_server" \
  - "$image" . "$out/podman" podman trixie > "$out/podman.log" 2>&1 &
podman_pid=$!
trap 'kill "$docker_pid" "$podman_pid" 2>/dev/null' EXIT
status=0
wait "$docker_pid" || status=1
wait "$podman_pid" || status=1
trap - EXIT
for run in docker podman; do
  echo "== $run ($out/$run/console.txt)"
  grep -a -E '^(not ok|#       (swarm shipped|quadlet|auto-update))' "$out/$run/console.txt"
  tail -n 1 "$out/$run.log"
done
exit "$status"
