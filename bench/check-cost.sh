#!/usr/bin/env bash
# What checking costs the host, measured with the engine: the CPU that a
# Docker engine (its daemons, its shims and runc) and a container of the
# runtime's own image use, a minute, with a healthy runtime, for three
# images side by side, each in an engine of its own started at the same
# time, so that the machine's noise falls on all three alike:
#   ours   the image with our check, at the image's settings scaled by 1/10
#          (interval 3 s, timeout 4 s, retries 3, --period=500ms
#          --duration=2000ms);
#   plain  the same image with a plain port check at the same interval
#          (bench/portcheck.c: connects once, sends 36 bytes, waits up to
#          1 s for a byte);
#   none   the same image with no check.
# The runtime's own image is built by the recipe of docs/deploying.md
# (tests/engines/runtime.Dockerfile) with the suite's stand-in runtime.
# The source of the figures is the kernel's own accounting: each engine is
# started in a cgroup of its own (cgroup v1's cpuacct, which counts what
# its children use), its containers in another (dockerd's
# --cgroup-parent); the client's own calls are counted in neither. It
# prints each one's CPU a minute and their ratios.
#
# Usage: bench/check-cost.sh [SECONDS]   (default 120; as root, after the
# default build; every engine in a private mount namespace, every container
# with no network; everything it made goes at its end)
set -uo pipefail
source "$(dirname "$0")/../scripts/engine.sh"
[[ $(id -u) == 0 ]] || { echo "check-cost: needs root (engines of its own)" >&2; exit 1; }
here=$(realpath "$0")
cd "$(dirname "$0")/.." || exit 1
cpuacct=/sys/fs/cgroup/cpuacct
out=build/bench/check-cost
variants=(ours plain none)
# The cpuacct cgroup this script started in, to go back to.
own=$(awk -F: '$2 ~ /(^|,)cpuacct(,|$)/ { print $3 }' /proc/self/cgroup)

usage() { echo $(($(cat "$cpuacct/$group/$1-engine/cpuacct.usage") + $(cat "$cpuacct/$group/$1-containers/cpuacct.usage"))); }
ready() { [[ $(ls "$out"/*.ready 2>/dev/null | wc -l) == "${#variants[@]}" ]]; }

# check-cost.sh --one VARIANT GROUP SECONDS: one engine and its container,
# in a private mount namespace of its own (a tmpfs over /run: the engines'
# fixed places stay apart), then its CPU over the window, in nanoseconds,
# into $out/VARIANT.ns.
measure() {
  local v=$1 status
  engine_private_mounts docker || { echo "$v: no tmpfs over /run"; return 1; }
  trap engine_cleanup EXIT
  mkdir -p "$cpuacct/$group/$v-engine" "$cpuacct/$group/$v-containers" || return 1
  # The engine's processes in its cgroup; the client's, later, not.
  echo "$BASHPID" > "$cpuacct/$group/$v-engine/cgroup.procs"
  engine_dockerd_options=(--cgroup-parent "/$group/$v-containers")
  engine_start docker > "$out/$v.log" 2>&1 || { echo "$v: the engine did not start"; return 1; }
  echo "$BASHPID" > "$cpuacct$own/cgroup.procs"
  engine_build_image linux/amd64 build/default hc-bench:check >> "$out/$v.log" &&
    engine_build --build-arg HEALTHCHECK_IMAGE=hc-bench:check -f "$out/context/runtime.Dockerfile" \
      -t hc-bench:runtime "$out/context" >> "$out/$v.log" &&
    engine_build --build-arg IMAGE=hc-bench:runtime -f "$out/context/$v.Dockerfile" -t "hc-bench:$v" \
      "$out/context" >> "$out/$v.log" || { echo "$v: the images could not be built"; return 1; }
  "${engine[@]}" run -d --network none --name hc-bench "hc-bench:$v" > /dev/null || { echo "$v: run"; return 1; }
  local want="running healthy"
  [[ $v == none ]] && want=running
  state() { "${engine[@]}" inspect -f '{{.State.Status}}{{if .State.Health}} {{.State.Health.Status}}{{end}}' hc-bench; }
  for _ in $(seq 600); do
    status=$(state)
    [[ $status == "$want" ]] && break
    sleep 0.1
  done
  [[ $status == "$want" ]] || { echo "$v: not $want in 60 s ($status)"; return 1; }
  touch "$out/$v.ready"
  # All three at once; the window starts when the last is ready.
  for _ in $(seq 1800); do ready && break; sleep 0.1; done
  ready || { echo "$v: the others never came"; return 1; }
  local before after
  before=$(usage "$v")
  sleep "$seconds"
  after=$(usage "$v")
  status=$(state)
  [[ $status == "$want" ]] || { echo "$v: no longer $want at the end ($status)"; return 1; }
  echo $((after - before)) > "$out/$v.ns"
}

if [[ ${1:-} == --one ]]; then
  group=$3 seconds=$4
  trap 'exit 143' TERM INT
  measure "$2"
  exit
fi

seconds=${1:-120}
group=hc-check-cost.$$
[[ -w $cpuacct/cgroup.procs ]] || { echo "check-cost: needs cgroup v1's cpuacct at $cpuacct" >&2; exit 1; }
stand_in=build/default/tests/engines/stand_in_server
[[ -x build/default/cmd/healthcheck/healthcheck && -x $stand_in ]] ||
  { echo "check-cost: no default build (cmake --preset default && cmake --build --preset default)" >&2; exit 1; }

rm -rf "$out" && mkdir -p "$out/context"
gcc -O2 -static -o "$out/context/portcheck" bench/portcheck.c && strip "$out/context/portcheck" || exit 1
cp "$stand_in" "$out/context/stand_in_server" && cp tests/engines/runtime.Dockerfile "$out/context/" || exit 1
printf '%s\n' 'ARG IMAGE' 'FROM ${IMAGE}' 'HEALTHCHECK --interval=3s --timeout=4s --retries=3 \' \
  '  CMD ["/usr/local/bin/healthcheck", "--period=500ms", "--duration=2000ms"]' > "$out/context/ours.Dockerfile"
printf '%s\n' 'ARG IMAGE' 'FROM ${IMAGE}' 'COPY portcheck /usr/local/bin/portcheck' \
  'HEALTHCHECK --interval=3s --timeout=4s --retries=3 CMD ["/usr/local/bin/portcheck"]' > "$out/context/plain.Dockerfile"
printf '%s\n' 'ARG IMAGE' 'FROM ${IMAGE}' 'HEALTHCHECK NONE' > "$out/context/none.Dockerfile"

pids=()
cleanup() {
  local pid v _
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for v in "${variants[@]}"; do
    for _ in $(seq 100); do
      rmdir "$cpuacct/$group/$v-containers"/* "$cpuacct/$group/$v-containers" "$cpuacct/$group/$v-engine" \
        2>/dev/null
      [[ -d $cpuacct/$group/$v-engine ]] || break
      sleep 0.1
    done
  done
  rmdir "$cpuacct/$group" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 143' TERM INT

echo "three engines side by side, each with its container, for $seconds s after all are ready ..."
for v in "${variants[@]}"; do
  unshare --mount --propagation private bash "$here" --one "$v" "$group" "$seconds" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
pids=()
((failed == 0)) || { echo "check-cost: a measurement failed (its log is in $out)"; exit 1; }

per_minute() { awk -v ns="$(cat "$out/$1.ns")" -v s="$seconds" 'BEGIN { printf "%.0f", ns / 1e6 / s * 60 }'; }
ours=$(per_minute ours) plain=$(per_minute plain) none=$(per_minute none)
printf '  %-6s %6d ms of CPU a minute (engine and container)\n' ours "$ours" plain "$plain" none "$none"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "  ours / plain: x$(ratio "$ours" "$plain"); ours / none: x$(ratio "$ours" "$none"); plain / none: x$(ratio "$plain" "$none")"
echo "  the checks alone (less the engine and runtime at rest): ours / plain: x$(ratio $((ours - none)) $((plain - none)))"
