#!/usr/bin/env bash
# What checking costs the device, measured with the engine: the CPU that a
# Docker engine (its daemons, its shims and runc) and a container of the
# runtime's own image use, a minute, with a healthy runtime, for several
# images side by side, each in an engine of its own started at the same
# time, so that the machine's noise falls on all alike. Each VARIANT is:
#   ours:I/P/D/R  our check every I s, --period=P s, --duration=D s,
#                 --retries=R;
#   plain:I/R     a plain port check every I s (bench/portcheck.c:
#                 connects once, sends 36 bytes, waits up to 1 s for a
#                 byte), --retries=R;
#   none          no check.
# Each check's timeout has 30 s to spare: it ends only a run that overruns
# (none of a healthy runtime's does), and emulated, an exec alone can take
# seconds on a loaded machine.
# The default is the image's settings scaled by 1/10 against a plain check
# at Docker's defaults (every 30 s, 3 retries) scaled alike, and no check:
# ours:0.5/0.2/6/2 plain:3/3 none.
# The runtime's own image is built by deploy/Dockerfile over the suite's
# stand-in runtime (tests/engines/stand-in-runtime.Dockerfile).
# The source of the figures is the kernel's own accounting: each engine is
# started in a cgroup of its own (cgroup v1's cpuacct, or v2's cpu.stat;
# both count what the children use), its containers in another (dockerd's
# --cgroup-parent); the client's own calls are counted in neither. The
# engine's events count the check runs. It prints each one's CPU a minute,
# its runs a minute and their ratios.
#
# Usage: bench/check-cost.sh [--seconds N] [--build DIR --platform P
#   --context DIR] [--engine-option OPT]... [VARIANT...]
# (--seconds: the window, default 120; as root, after the default build;
# --build and --platform: the check's image built by docker/Dockerfile
# from the programs of another build folder, for that platform; --context:
# a folder that holds stand_in_server and portcheck built for this
# machine, where there is no compiler; --engine-option: one more of
# dockerd's options; every engine in a private mount namespace, every
# container with no network and no log; everything it made goes at its end; its work
# is in build/bench/check-cost, or $HC_BENCH_OUT)
set -uo pipefail
here=$(realpath "$0")
cd "$(dirname "$0")/.." || exit 1
source tests/lib/engine.sh
source tests/lib/containers.sh  # for runtime_image_build
source bench/lib.sh
bench_name="check-cost"
[[ $(id -u) == 0 ]] || { echo "check-cost: needs root (engines of its own)" >&2; exit 1; }
out=${HC_BENCH_OUT:-build/bench/check-cost}

# The CPU accounting: cgroup v2's where it is the only hierarchy, else v1's
# cpuacct. own: the cgroup this script started in, to go back to.
if bench_cgroup_v2; then
  cgroups=/sys/fs/cgroup
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  usage_ns() { awk '$1 == "usage_usec" { printf "%.0f", $2 * 1000 }' "$1/cpu.stat"; }
else
  cgroups=/sys/fs/cgroup/cpuacct
  own=$(awk -F: '$2 ~ /(^|,)cpuacct(,|$)/ { print $3 }' /proc/self/cgroup)
  usage_ns() { cat "$1/cpuacct.usage"; }
fi
usage() { echo $(($(usage_ns "$cgroups/$group/$1-engine") + $(usage_ns "$cgroups/$group/$1-containers"))); }

# check-cost.sh --one ID: one engine and its container, in a private mount
# namespace of its own (a tmpfs over /run: the engines' fixed places stay
# apart), then its CPU over the window, in nanoseconds, into $out/ID.ns,
# and the check runs that ended in it into $out/ID.runs.
measure() {
  local v=$1 status
  engine_private_mounts docker || { echo "$v: no tmpfs over /run"; return 1; }
  trap engine_cleanup EXIT
  mkdir -p "$cgroups/$group/$v-engine" "$cgroups/$group/$v-containers" || return 1
  # The engine's processes in its cgroup; the client's, later, not.
  echo "$BASHPID" > "$cgroups/$group/$v-engine/cgroup.procs"
  read -ra engine_dockerd_options <<< "$engine_options"
  engine_dockerd_options+=(--cgroup-parent "/$group/$v-containers")
  engine_start docker > "$out/$v.log" 2>&1 || { echo "$v: the engine did not start"; return 1; }
  echo "$BASHPID" > "$cgroups$own/cgroup.procs"
  engine_build_image "$platform" "$build" hc-bench:check >> "$out/$v.log" ||
    { echo "$v: the check's image could not be built"; return 1; }
  runtime_image_build hc-bench:check hc-bench:runtime "$out/context" 0:0 engine_build >> "$out/$v.log" &&
    engine_build --build-arg IMAGE=hc-bench:runtime -f "$out/context/$v.Dockerfile" -t "hc-bench:$v" \
      "$out/context" >> "$out/$v.log" || { echo "$v: the images could not be built"; return 1; }
  # No log: the stand-in says a line for each connection, which a runtime
  # does not, and the engine's copy of it would count as the check's.
  "${engine[@]}" run -d --network none --log-driver none --name hc-bench "hc-bench:$v" > /dev/null ||
    { echo "$v: run"; return 1; }
  local want="running healthy"
  [[ $(cat "$out/$v.kind") == none ]] && want=running
  state() { "${engine[@]}" inspect -f '{{.State.Status}}{{if .State.Health}} {{.State.Health.Status}}{{end}}' hc-bench; }
  local end=$((SECONDS + 300))
  until status=$(state); [[ $status == "$want" ]] || bench_given_up || ((SECONDS >= end)); do sleep 0.2; done
  if [[ $status != "$want" ]]; then
    echo "$v: not $want in 300 s ($status); the last check:" \
      "$("${engine[@]}" inspect hc-bench | jq -c '.[0].State.Health.Log[-1]' 2>&1)"
    return 1
  fi
  # All at once; the window starts when the last is ready.
  bench_rendezvous "$v" "$count" 900 || { echo "$v: the others never came"; return 1; }
  local before after since until
  since=$(date +%s.%N)
  before=$(usage "$v")
  sleep "$seconds"
  after=$(usage "$v")
  until=$(date +%s.%N)
  status=$(state)
  [[ $status == "$want" ]] || { echo "$v: no longer $want at the end ($status)"; return 1; }
  echo $((after - before)) > "$out/$v.ns"
  "${engine[@]}" events --since "$since" --until "$until" --filter container=hc-bench \
    --filter event=exec_die --format '{{.Action}}' | { grep -c . || true; } > "$out/$v.runs"
}

# The Dockerfile of a variant, on top of the runtime's own image.
dockerfile() {
  local kind=${1%%:*} i p d r
  printf '%s\n' 'ARG IMAGE' 'FROM ${IMAGE}'
  case $kind in
    ours)
      IFS=/ read -r i p d r <<< "${1#ours:}"
      printf 'HEALTHCHECK --interval=%sms --timeout=%sms --retries=%s \\\n' "$(ms "$i")" \
        "$(ms "$d + 2 * $p + 30")" "$r"
      printf '  CMD ["/usr/local/bin/healthcheck", "--period=%sms", "--duration=%sms"]\n' "$(ms "$p")" "$(ms "$d")" ;;
    plain)
      IFS=/ read -r i r <<< "${1#plain:}"
      printf '%s\n' 'COPY portcheck /usr/local/bin/portcheck'
      printf 'HEALTHCHECK --interval=%sms --timeout=30s --retries=%s CMD ["/usr/local/bin/portcheck"]\n' \
        "$(ms "$i")" "$r" ;;
    none) echo 'HEALTHCHECK NONE' ;;
  esac
}

if [[ ${1:-} == --one ]]; then
  trap 'exit 143' TERM INT
  measure "$2" || { touch "$HC_BENCH_OUT/$2.failed"; exit 1; }
  exit
fi

seconds=120 build=build/default platform=linux/amd64 context='' engine_options=''
bench_own_option() { return 1; }
bench_options "$@"
variants=("${bench_args[@]}")
((${#variants[@]})) || variants=(ours:0.5/0.2/6/2 plain:3/3 none)
number='[0-9]+(\.[0-9]+)?'
for v in "${variants[@]}"; do
  [[ $v =~ ^(ours:$number/$number/$number/[0-9]+|plain:$number/[0-9]+|none)$ ]] ||
    { echo "check-cost: $v: not ours:I/P/D/R, plain:I/R or none" >&2; exit 2; }
done
count=${#variants[@]}
group=hc-check-cost.$$
[[ -w $cgroups/cgroup.procs ]] || { echo "check-cost: needs cgroup v2, or v1's cpuacct at $cgroups" >&2; exit 1; }
bench_need_build
if [[ -n $context ]]; then
  [[ -x $context/stand_in_server && -x $context/portcheck ]] ||
    { echo "check-cost: no stand_in_server or portcheck in $context" >&2; exit 1; }
else
  stand_in=$build/tests/engines/stand_in_server
  [[ -x $stand_in ]] || { echo "check-cost: no $stand_in" >&2; exit 1; }
fi

rm -rf "$out" && mkdir -p "$out/context" && out=$(realpath "$out") || exit 1
if [[ -n $context ]]; then
  cp "$context/stand_in_server" "$context/portcheck" "$out/context/" || exit 1
else
  gcc -O2 -static -o "$out/context/portcheck" bench/portcheck.c && strip "$out/context/portcheck" &&
    cp "$stand_in" "$out/context/stand_in_server" || exit 1
fi
cp deploy/Dockerfile tests/engines/stand-in-runtime.Dockerfile "$out/context/" || exit 1
for n in "${!variants[@]}"; do
  dockerfile "${variants[n]}" > "$out/context/v$n.Dockerfile" && echo "${variants[n]%%:*}" > "$out/v$n.kind" || exit 1
done

pids=()
cleanup() {
  local pid n _
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for n in "${!variants[@]}"; do
    for _ in $(seq 100); do
      rmdir "$cgroups/$group/v$n-containers"/* "$cgroups/$group/v$n-containers" "$cgroups/$group/v$n-engine" \
        2>/dev/null
      [[ -d $cgroups/$group/v$n-engine ]] || break
      sleep 0.1
    done
  done
  rmdir "$cgroups/$group" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 143' TERM INT

export HC_BENCH_OUT=$out group seconds count build platform engine_options
echo "$count engines side by side, each with its container, for $seconds s after all are ready ..."
for n in "${!variants[@]}"; do
  unshare --mount --propagation private bash "$here" --one "v$n" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
pids=()
((failed == 0)) || { echo "check-cost: a measurement failed (its log is in $out)"; exit 1; }

# ms of CPU a minute; runs a minute.
per_minute() { awk -v x="$1" -v s="$seconds" 'BEGIN { printf "%.0f", x / s * 60 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
cpu=() runs=() plain='' none=''
for n in "${!variants[@]}"; do
  cpu[n]=$(per_minute "$(($(cat "$out/v$n.ns") / 1000000))")
  runs[n]=$(awk -v x="$(cat "$out/v$n.runs")" -v s="$seconds" 'BEGIN { printf "%.1f", x / s * 60 }')
  [[ -z $plain && ${variants[n]} == plain:* ]] && plain=$n
  [[ -z $none && ${variants[n]} == none ]] && none=$n
done
printf '  %-18s %8s %10s %12s %12s\n' variant "ms/min" "runs/min" "/ ${plain:+${variants[plain]}}" "/ none"
for n in "${!variants[@]}"; do
  printf '  %-18s %8d %10s %12s %12s\n' "${variants[n]}" "${cpu[n]}" "${runs[n]}" \
    "${plain:+x$(ratio "${cpu[n]}" "${cpu[plain]}")}" "${none:+x$(ratio "${cpu[n]}" "${cpu[none]}")}"
done
if [[ -n $plain && -n $none ]]; then
  echo "  the checks alone (less the engine and runtime at rest), to ${variants[plain]}:"
  for n in "${!variants[@]}"; do
    [[ ${variants[n]} == ours:* ]] || continue
    echo "    ${variants[n]}: x$(ratio $((cpu[n] - cpu[none])) $((cpu[plain] - cpu[none])))," \
      "$(awk -v c=$((cpu[n] - cpu[none])) -v r="${runs[n]}" 'BEGIN { printf "%.0f", (r > 0 ? c / r : 0) }') ms a run"
  done
  echo "    ${variants[plain]}: $(awk -v c=$((cpu[plain] - cpu[none])) -v r="${runs[plain]}" \
    'BEGIN { printf "%.0f", (r > 0 ? c / r : 0) }') ms a run"
fi
