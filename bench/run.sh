#!/usr/bin/env bash
# Benchmarks one healthcheck run against a fast stand-in runtime (stored
# verdict equal to the probe, --duration=0: a read, two probes, a write) next
# to an empty static C program started the same way (the floor). Prints the
# median wall time, CPU time and peak RSS, and the stripped binary sizes.
# Runs in private mount and network namespaces (needs root); the host's
# /run and network are not touched.
#
#   bench/run.sh [RUNS]      (default 200; builds the default preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}

if [ -z "${HC_BENCH_INSIDE:-}" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" >/dev/null
  out=build/bench
  mkdir -p "$out"
  for p in launch standin empty; do gcc -O2 -static -o "$out/$p" "bench/$p.c"; done
  strip "$out/empty"
  exec env HC_BENCH_INSIDE=1 unshare --mount --net --fork "$0" "$runs"
fi

out=build/bench
mount --make-rprivate /
mount -t tmpfs tmpfs /run
ip link set lo up
"$out/standin" &
standin=$!
trap 'kill $standin 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/11740) 2>/dev/null && break; sleep 0.02; done

hc=build/default/cmd/healthcheck/healthcheck
svc=build/default/cmd/service/service
strip -o "$out/healthcheck" "$hc"
strip -o "$out/service" "$svc"

# Median of column $2 of file $1.
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{v[NR]=$k} END {print v[int((NR+1)/2)]}'; }

measure() {  # name, command...
  local name=$1 file="$out/$1.txt"
  shift
  : >"$file"
  for _ in $(seq "$runs"); do "$out/launch" "$@" >>"$file" || true; done
  printf '%-28s wall %6d us   cpu %6d us   peak RSS %6d KiB\n' "$name" \
    "$(median "$file" 1)" "$(median "$file" 2)" "$(median "$file" 3)"
}

echo "median of $runs runs each"
measure "empty static C (floor)" "$out/empty"
"$hc" --gateway-address=127.0.0.1 >/dev/null  # store true
measure "healthcheck (x86-64)" "$hc" --gateway-address=127.0.0.1 --duration=0
[ "$(cat /run/healthcheck/healthcheckstorage.json)" = '{"version":"1.0","checkResult":true}' ] \
  || { echo "unexpected state file" >&2; exit 1; }

wall_ratio=$(awk -v a="$(median "$out/healthcheck (x86-64).txt" 1)" -v b="$(median "$out/empty static C (floor).txt" 1)" 'BEGIN{printf "%.2f", a/b}')
cpu_ratio=$(awk -v a="$(median "$out/healthcheck (x86-64).txt" 2)" -v b="$(median "$out/empty static C (floor).txt" 2)" 'BEGIN{printf "%.2f", (b>0? a/b : 0)}')
echo "healthcheck / floor: wall x$wall_ratio, cpu x$cpu_ratio   (aim: within x1.3, no worse than x1.5)"
echo
echo "stripped static binaries (x86-64):"
printf '  %-12s %8d bytes (aim: under 1.1 MiB = 1153434)\n' healthcheck "$(stat -c %s "$out/healthcheck")"
printf '  %-12s %8d bytes\n' service "$(stat -c %s "$out/service")"
