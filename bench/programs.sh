#!/usr/bin/env bash
# Benchmarks one healthcheck run against a fast stand-in runtime (stored
# verdict equal to the probe, --duration=0: a read, two probes, a write) next
# to an empty static C program started the same way (the floor). Prints the
# median wall time, CPU time and peak RSS, and the stripped binary sizes.
# Runs in private mount and network namespaces (needs root); the host's
# /run and network are not touched.
#
# The ARMv7 and arm64 builds are measured the same way under qemu-arm and
# qemu-aarch64 (indicative only: the emulator's cost dominates), and their
# stripped sizes are printed.
#
# What the hardening costs: each target's programs are also built with
# HC_HARDENING=OFF (static, no canaries, no fortified calls, no static PIE,
# no RELRO "now"), and both are run in turn, run by run, so that the
# machine's drift falls on both alike; their ratio and sizes are printed.
#
#   bench/programs.sh [RUNS]      (default 200; builds the default, armv7 and arm64 presets first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}

if [ -z "${HC_BENCH_INSIDE:-}" ]; then
  out=build/bench
  for preset in default armv7 arm64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
    cmake --preset "$preset" -B "$out/unhardened-$preset" -DHC_HARDENING=OFF -DHC_TESTS=OFF >/dev/null
    cmake --build "$out/unhardened-$preset" --target healthcheck service -j "$(nproc)" >/dev/null
  done
  mkdir -p "$out"
  for p in launch standin empty; do gcc -O2 -static -o "$out/$p" "bench/$p.c"; done
  strip "$out/empty"
  arm-linux-gnueabihf-gcc -O2 -static -o "$out/empty-armv7" bench/empty.c
  arm-linux-gnueabihf-strip "$out/empty-armv7"
  aarch64-linux-gnu-gcc -O2 -static -o "$out/empty-arm64" bench/empty.c
  aarch64-linux-gnu-strip "$out/empty-arm64"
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
qemu=$(command -v qemu-arm)
qemu64=$(command -v qemu-aarch64)
svc=build/default/cmd/service/service
strip -o "$out/healthcheck" "$hc"
strip -o "$out/service" "$svc"
for p in healthcheck service; do
  arm-linux-gnueabihf-strip -o "$out/$p-armv7" "build/armv7/cmd/$p/$p"
  aarch64-linux-gnu-strip -o "$out/$p-arm64" "build/arm64/cmd/$p/$p"
  strip -o "$out/$p-unhardened" "$out/unhardened-default/cmd/$p/$p"
  arm-linux-gnueabihf-strip -o "$out/$p-armv7-unhardened" "$out/unhardened-armv7/cmd/$p/$p"
  aarch64-linux-gnu-strip -o "$out/$p-arm64-unhardened" "$out/unhardened-arm64/cmd/$p/$p"
done

# Median of column $2 of file $1.
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{v[NR]=$k} END {print v[int((NR+1)/2)]}'; }

measure() {  # key, label, command...
  local file="$out/$1.txt" label=$2
  shift 2
  : >"$file"
  for _ in $(seq "$runs"); do "$out/launch" "$@" >>"$file" || true; done
  printf '  %-26s wall %7d us   cpu %7d us   peak RSS %6d KiB\n' "$label" \
    "$(median "$file" 1)" "$(median "$file" 2)" "$(median "$file" 3)"
}

# measure_pair KEY_A KEY_B LABEL_A LABEL_B -- COMMAND_A... -- COMMAND_B...:
# the two in turn, run by run.
measure_pair() {
  local a=$1 b=$2 label_a=$3 label_b=$4 cmd_a=() cmd_b=()
  shift 5
  while [ "$1" != -- ]; do cmd_a+=("$1"); shift; done
  shift
  cmd_b=("$@")
  : >"$out/$a.txt"
  : >"$out/$b.txt"
  for _ in $(seq "$runs"); do
    "$out/launch" "${cmd_a[@]}" >>"$out/$a.txt" || true
    "$out/launch" "${cmd_b[@]}" >>"$out/$b.txt" || true
  done
  for k in "$a|$label_a" "$b|$label_b"; do
    printf '  %-26s wall %7d us   cpu %7d us   peak RSS %6d KiB\n' "${k#*|}" \
      "$(median "$out/${k%%|*}.txt" 1)" "$(median "$out/${k%%|*}.txt" 2)" "$(median "$out/${k%%|*}.txt" 3)"
  done
}

ratio() {  # column, key a, key b
  awk -v a="$(median "$out/$2.txt" "$1")" -v b="$(median "$out/$3.txt" "$1")" \
    'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}'
}

stored_true() {
  [ "$(cat /run/healthcheck/healthcheckstorage.json)" = '{"version":"1.0","checkResult":true}' ] \
    || { echo "unexpected state file" >&2; exit 1; }
}

echo "median of $runs runs each; one run: stored true, --duration=0 (a read, two probes, a write)"
echo "x86-64:"
measure floor "empty static C (floor)" "$out/empty"
"$hc" --gateway-address=127.0.0.1 >/dev/null || true  # store true
measure_pair hc hc-unhardened "healthcheck" "healthcheck, unhardened" -- \
  "$hc" --gateway-address=127.0.0.1 --duration=0 -- \
  "$out/unhardened-default/cmd/healthcheck/healthcheck" --gateway-address=127.0.0.1 --duration=0
stored_true
echo "  healthcheck / floor: wall x$(ratio 1 hc floor), cpu x$(ratio 2 hc floor)   (aim: within x1.3, no worse than x1.5; peak RSS under 1024 KiB)"
echo "  hardened / unhardened: wall x$(ratio 1 hc hc-unhardened), cpu x$(ratio 2 hc hc-unhardened)"

# emulated HEADING KEY EMULATOR TARGET: the floor and healthcheck of
# TARGET's builds, hardened and not, under EMULATOR.
emulated() {
  local key=$2 emulator=$3 target=$4
  echo
  echo "$1"
  measure "floor-$key" "empty static C (floor)" "$emulator" "$out/empty-$target"
  measure_pair "hc-$key" "hc-$key-unhardened" "healthcheck" "healthcheck, unhardened" -- \
    "$emulator" "build/$target/cmd/healthcheck/healthcheck" --gateway-address=127.0.0.1 --duration=0 -- \
    "$emulator" "$out/unhardened-$target/cmd/healthcheck/healthcheck" --gateway-address=127.0.0.1 --duration=0
  stored_true
  echo "  healthcheck / floor: wall x$(ratio 1 "hc-$key" "floor-$key"), cpu x$(ratio 2 "hc-$key" "floor-$key")"
  echo "  hardened / unhardened: wall x$(ratio 1 "hc-$key" "hc-$key-unhardened"), cpu x$(ratio 2 "hc-$key" "hc-$key-unhardened")"
}
emulated "ARMv7 under qemu-arm (indicative only: the emulator's start-up and translation dominate):" arm "$qemu" armv7
emulated "arm64 under qemu-aarch64 (indicative only, as above):" arm64 "$qemu64" arm64

echo
echo "stripped static binaries (hardened; unhardened; size ratio):"
size_row() {  # target, program, file, aim
  local a b
  a=$(stat -c %s "$out/$3")
  b=$(stat -c %s "$out/$3-unhardened")
  printf '  %-6s %-12s %8d bytes; %8d; x%s%s\n' "$1" "$2" "$a" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')" "${4:+ (aim: under $4)}"
}
size_row x86-64 healthcheck healthcheck "1.1 MiB = 1153434"
size_row x86-64 service service
size_row ARMv7 healthcheck healthcheck-armv7 "700 KiB = 716800"
size_row ARMv7 service service-armv7 "400 KiB = 409600"
size_row arm64 healthcheck healthcheck-arm64 "1.1 MiB = 1153434"
size_row arm64 service service-arm64 "700 KiB = 716800"
