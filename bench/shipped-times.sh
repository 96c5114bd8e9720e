#!/usr/bin/env bash
# The times at the settings that ship, on this machine's Docker engine: a
# device's Swarm of one node made by deploy/swarm-one-node.sh as it
# stands, its service the runtime's own image built by deploy/Dockerfile
# (the image's check as it ships: every 5 s, --period=10s --duration=60s,
# retries 2, start period 30 s) over the suite's stand-in runtime. For each
# load, the seconds from
#   hang: a hang (the runtime's port open and silent) to a healthy
#     replacement;
#   rollback: an update to a release that never answers to its rollback
#     completed, and to a healthy task of the release before;
#   late: the service made anew of a runtime that listens only 90 s after
#     its start (a large PLC application on a slow device) to its first
#     healthy check, and whether its task was restarted on the way.
# The loads: none, and a real-time hog (a SCHED_FIFO shell loop under
# chrt -f 50, held by the kernel to 95 %) on the engine's one CPU. The
# engine (its daemons, the shims and the containers) is held to that CPU
# with taskset, in a network namespace with its loopback only.
#
# On a machine of its own (HC_BENCH_OWN_MACHINE, the emulated device of
# bench/shipped-times-kernel.sh), the engine keeps the machine's network,
# which has its loopback only.
#
# Usage: bench/shipped-times.sh [--cpu N] [--measure LIST] [--build DIR
#   --platform P --context DIR] [--engine-option OPT]... [LOAD...]
# (as root, after the default build; LOAD none or fifo, both by default;
# CPU 1 by default; LIST of hang, rollback and late, all by default, with
# commas; --build, --platform, --context (holding stand_in_server) and
# --engine-option as bench/check-cost.sh takes them; its work in
# build/bench/shipped-times, or $HC_BENCH_OUT)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tests/lib/checks.sh
source tests/lib/containers.sh  # for runtime_image_build and swarm_open_ports
source tests/lib/engine.sh
source bench/lib.sh
bench_name=shipped-times
# shellcheck disable=SC2034  # seconds: bench_options sets it; there is no window here
cpu=1 measure=hang,rollback,late build=build/default platform=linux/amd64 context='' engine_options='' seconds=0
bench_own_option() {
  case $1 in
    --cpu) bench_matches "$1" "$2" '^[0-9]+$' "a CPU's number"; cpu=$2 ;;
    --measure) bench_matches "$1" "$2" '^(hang|rollback|late)(,(hang|rollback|late))*$' "hang, rollback or late, with commas"
      measure=$2 ;;
    *) return 1 ;;
  esac
}
args=("$@")
bench_options "$@"
loads=("${bench_args[@]:-none fifo}")
read -ra loads <<< "${loads[*]}"
[[ $(id -u) == 0 ]] || { echo "bench/shipped-times.sh: as root (it starts an engine of its own)" >&2; exit 2; }
bench_need_build
stand_in=${context:-$build/tests/engines}/stand_in_server
[[ -x $stand_in ]] || { echo "bench/shipped-times.sh: no stand-in runtime at $stand_in" >&2; exit 1; }
engine_isolate docker "${args[@]}" || exit 1
out=${HC_BENCH_OUT:-build/bench/shipped-times}
mkdir -p "$out"
dir=$(mktemp -d /tmp/hc-shipped.XXXXXX) || exit 1
dockerd_pid='' hog_pid=''
export DOCKER_HOST=unix://$dir/docker.sock DOCKER_CONFIG=$dir/config DOCKER_BUILDKIT=1
engine=("$docker") engine_kind=docker
cleanup() {
  [[ -z $hog_pid ]] || kill "$hog_pid" 2>/dev/null
  if [[ -n $dockerd_pid ]]; then
    dc service rm codesys-runtime > /dev/null 2>&1
    dc ps -aq | xargs -r timeout 120 "$docker" rm -f > /dev/null 2>&1
    stop_process "$dockerd_pid" "$bound_engine_stop"
  fi
  ip netns del hc-shipped 2>/dev/null
  awk -v w="$dir" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do umount -n -l "$m"; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap "exit 143" TERM INT

# dc ARGS...: the client, bounded: beside the hog the engine may never
# answer a call.
dc() { timeout 120 "$docker" "$@"; }
tasks() {
  local c
  for c in $(dc ps -q --filter label=com.docker.swarm.service.name=codesys-runtime); do
    dc inspect -f '{{.ID}} {{.State.Health.Status}}' "$c" 2> /dev/null  # (gone since ps)
  done
}
# One task runs, healthy, and it is not container $1.
one_healthy() {
  local lines
  lines=$(tasks)
  [[ $(grep -c . <<< "$lines") == 1 && $lines == *" healthy" && ( -z ${1:-} || $lines != "$1 "* ) ]]
}
update_is() { [[ $(dc service inspect -f '{{if .UpdateStatus}}{{.UpdateStatus.State}}{{end}}' codesys-runtime) == "$1" ]]; }
# One poll a second: each is a call that the engine answers on its own CPU.
poll_interval=1
# service_from IMAGE: the service made of IMAGE by the recipe; asked again
# where the engine answered after the client's deadline without making it.
service_from() {
  timeout "$bound_shipped_change" sh deploy/swarm-one-node.sh "$1" >> "$dir/swarm.log" 2>&1 ||
    [[ $(dc service inspect -f '{{.Spec.TaskTemplate.ContainerSpec.Image}}' codesys-runtime 2> /dev/null) == "$1"* ]]
}
service_gone() {
  dc service rm codesys-runtime > /dev/null 2>&1
  fails dc service inspect codesys-runtime > /dev/null 2>&1 && [[ -z $(tasks) ]]
}
update_to_silent() {
  dc service update --detach --args silent codesys-runtime > /dev/null 2>&1 ||
    [[ $(dc service inspect -f '{{json .Spec.TaskTemplate.ContainerSpec.Args}}' codesys-runtime 2> /dev/null) == '["silent"]' ]]
}
since() { awk -v b="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - b }'; }

netns=()
if [[ -z ${HC_BENCH_OWN_MACHINE:-} ]]; then
  ip netns add hc-shipped && ip -n hc-shipped link set lo up || exit 1
  netns=(nsenter --net=/run/netns/hc-shipped)
fi
read -ra dockerd_options <<< "$engine_options"
# No bridge: the service has the host's network (deploy/swarm-one-node.sh).
engine_dockerd "$dir" "${HC_ENGINE_START_BOUND:-120}" "${netns[@]}" unshare --mount --propagation private \
  bash -c 'mount -n -t tmpfs -o mode=0755 tmpfs /run && exec "$@"' _ taskset -c "$cpu" -- \
  --bridge=none "${dockerd_options[@]}"
status=$?
dockerd_pid=$engine_dockerd_pid
((status == 0)) || exit 1
engine_work=$dir
mkdir -p "$dir/context" && cp "$stand_in" "$dir/context/" &&
  cp deploy/Dockerfile tests/engines/stand-in-runtime.Dockerfile "$dir/context/" || exit 1
engine_build_image "$platform" "$build" codesys-healthcheck:1.0.0 &&
  runtime_image_build codesys-healthcheck:1.0.0 codesys-runtime:1.0.0 "$dir/context" 0:0 engine_build &&
  printf 'FROM codesys-runtime:1.0.0\nCMD ["late", "90"]\n' > "$dir/context/Dockerfile.late" &&
  engine_build -f "$dir/context/Dockerfile.late" -t codesys-runtime:late "$dir/context" ||
  { echo "the images could not be built"; exit 1; }
timeout "$bound_shipped_change" sh deploy/swarm-one-node.sh codesys-runtime:1.0.0 > "$dir/swarm.log" 2>&1 || { cat "$dir/swarm.log"; exit 1; }
wait_until "$bound_shipped_change" one_healthy || { echo "the service never turned healthy"; exit 1; }


measure_hang() {
  local hung begin
  hung=$(tasks | cut -d' ' -f1)
  begin=$(date +%s.%N)
  dc exec "$hung" /usr/local/bin/stand_in_server hang || exit 1
  if wait_until "$bound_shipped_heal" one_healthy "$hung"; then
    printf '%-6s %-28s %s\n' "$load" "hang to a healthy task" "$(since "$begin")" | tee -a "$report"
  else
    printf '%-6s %-28s %s\n' "$load" "hang to a healthy task" "none in $bound_shipped_heal" | tee -a "$report"
  fi
}
measure_rollback() {
  local begin
  begin=$(date +%s.%N)
  # Beside the hog an emulated engine may answer after the client's
  # deadline, the update taken or not: asked again until it is.
  wait_until "$bound_shipped_change" update_to_silent || { echo "the update was never taken"; exit 1; }
  if wait_until "$bound_shipped_rollback" update_is rollback_completed; then
    printf '%-6s %-28s %s\n' "$load" "silent release to rollback" "$(since "$begin")" | tee -a "$report"
    wait_until "$bound_shipped_change" one_healthy &&
      printf '%-6s %-28s %s\n' "$load" "... to a healthy task" "$(since "$begin")" | tee -a "$report"
  else
    printf '%-6s %-28s %s\n' "$load" "silent release to rollback" "none in $bound_shipped_rollback" | tee -a "$report"
  fi
}
# The service made anew, by the script, of the runtime that starts late;
# afterwards again of the runtime's image.
measure_late() {
  local begin tasks_seen
  wait_until "$bound_shipped_change" service_gone || exit 1
  begin=$(date +%s.%N)
  wait_until "$bound_shipped_change" service_from codesys-runtime:late || exit 1
  if wait_until "$bound_shipped_heal" one_healthy; then
    tasks_seen=$(dc service ps -q codesys-runtime | grep -c .)
    printf '%-6s %-28s %s\n' "$load" "late start to healthy" "$(since "$begin") ($tasks_seen task, $((tasks_seen - 1)) restarts)" |
      tee -a "$report"
  else
    printf '%-6s %-28s %s\n' "$load" "late start to healthy" "none in $bound_shipped_heal" | tee -a "$report"
  fi
  wait_until "$bound_shipped_change" service_gone && wait_until "$bound_shipped_change" service_from codesys-runtime:1.0.0 &&
    wait_until "$bound_shipped_heal" one_healthy || exit 1
}

report=$out/report.txt
printf '%-6s %-28s %s\n' load "" seconds | tee "$report"
for load in "${loads[@]}"; do
  case $load in
    none) ;;
    fifo)
      taskset -c "$cpu" chrt -f 50 sh -c 'while :; do :; done' &
      hog_pid=$!
      sleep 30  # the hog settles in
      ;;
    *) echo "unknown load $load"; exit 2 ;;
  esac
  wait_until "$bound_shipped_change" one_healthy || { echo "$load: no healthy task to begin with"; exit 1; }
  [[ ,$measure, == *,hang,* ]] && measure_hang
  [[ ,$measure, == *,rollback,* ]] && measure_rollback
  [[ ,$measure, == *,late,* ]] && measure_late
  [[ -z $hog_pid ]] || { kill "$hog_pid"; wait "$hog_pid" 2>/dev/null; hog_pid=''; }
done
echo "report: $report"
