#!/usr/bin/env bash
# What a busy device does to the verdict: the image's check (as
# docker/Dockerfile gives it), the former settings (interval 5 s, timeout
# 70 s, retries 2, --period=2s --duration=60s) and a plain port check at
# Docker's defaults (bench/portcheck.c: every 30 s, timeout 30 s, retries
# 3), each in a container of the runtime's own image
# (deploy/Dockerfile over tests/engines/stand-in-runtime.Dockerfile) with a healthy stand-in runtime, in a
# Docker engine of their own whose daemons and containers are held to one
# CPU, under one LOAD an engine:
#   none       nothing beside the engine;
#   cpu        four ordinary hogs on the engine's CPU (stress-ng);
#   fifo       one SCHED_FIFO hog on the engine's CPU (a shell loop under
#              chrt -f 50), which the kernel's real-time limit holds to
#              its share (95 %);
#   fifo+cpu   both;
#   memory     the engine's memory cgroup held to what it uses less three
#              quarters of its page cache, so that the page cache is taken
#              from under each exec (it runs copies of its programs made
#              from within its cgroup, whose page cache is its own), and
#              the containers' to their use and 16 MiB, room for one exec;
#              the limit's hits and the OOM kills are shown;
#   disk       the engine's data root on the disk, where stress-ng writes
#              and fsyncs beside it (the other engines keep theirs on a
#              tmpfs);
#   link       a check that probes another host (--gateway-address, the
#              image of docker/Dockerfile with the check and the plain
#              check aimed at it), over a link of each level: delay and
#              jitter of 100+50 and 400+200 ms each way (vde_switch and
#              wirefilter), loss of 2 % and 10 % each way (nftables);
#   clock      the clock stepped forward by 5 years and back 5 s later,
#              every 40 s (as an NTP client steps a device without a
#              clock battery): only for a machine of its own, such as the
#              emulated device (bench/check-stress-kernel.sh).
# For each, over a window of SECONDS: the runs, the failing runs with their
# output, the longest run against its timeout (the smallest margin left),
# what the engine added to a run (the longest run that lasted its
# --duration, less that: the exec's start and end, and the final probe),
# the healthy-to-unhealthy turns (false verdicts: the runtime answered all
# along), and how late the runtime answered a probe (bench/probe-latency.c, in the container's
# network, on the engine's CPU, every second). Then, under the same load,
# every runtime hangs (its port open and silent) and the time until each
# container is unhealthy is measured. The engines run side by side, one a
# CPU, as many at once as CPUs are given less the first, which runs this
# script, the clients and the disk's writer. A false verdict of the image's
# check fails the benchmark. --report DIR LOAD... prints the table of an
# earlier run again.
#
# --scale S multiplies every interval and --duration by S; what takes the
# load stays as it is: each probe's bound (--period) and the margin of
# each timeout over --duration + 3 x --period. The suite's short form
# (tests/engines/stress.sh) runs it so.
#
# Usage: bench/check-stress.sh [--seconds N] [--scale S] [--cpus LIST]
#   [--build DIR --platform P --context DIR] [--engine-option OPT]... [LOAD...]
# (as root, after the default build; default: 780 s, every load but
# clock, all CPUs; --build, --platform, --context and --engine-option as
# bench/check-cost.sh takes them, the context holding probe-latency too;
# its work is in build/bench/check-stress, or $HC_BENCH_OUT)
set -uo pipefail
here=$(realpath "$0")
cd "$(dirname "$0")/.." || exit 1
source tests/lib/engine.sh
source tests/lib/containers.sh  # for runtime_image_build and check_settings
source bench/lib.sh
bench_name="check-stress"
[[ $(id -u) == 0 ]] || { echo "check-stress: needs root (engines of its own)" >&2; exit 1; }
out=${HC_BENCH_OUT:-build/bench/check-stress}

calc() { awk "BEGIN { printf \"%g\", $1 }"; }
# scaled INTERVAL PERIOD DURATION RETRIES TIMEOUT START: a check of ours
# (KIND ours:...) with its times scaled and its timeout's margin kept.
scaled() {
  echo "ours:$(calc "$1 * $scale")/$2/$(calc "$3 * $scale")/$4/$(calc "$3 * $scale + $5 - $3")/$(calc "$6 * $scale")"
}

# --- one engine ------------------------------------------------------------
# The cgroups: v2's where it is the only hierarchy, else v1's memory
# controller (the CPU is held by affinity: the engine's processes inherit
# it, the containers get --cpuset-cpus). memory_stat GROUP: its usage and
# the page cache that can be taken from it (not tmpfs's, which the engines'
# data roots are on), in bytes.
if bench_cgroup_v2; then
  memory_root=/sys/fs/cgroup
  memory_stat() {
    awk -v u="$(cat "$1/memory.current")" '$1 == "file" { f = $2 } $1 == "shmem" { s = $2 } END { print u, f - s }' "$1/memory.stat"
  }
  memory_limit() { echo "$2" > "$1/memory.max"; }
  memory_ooms() { echo "$(awk '$1 == "oom_kill" { print $2 }' "$1/memory.events") killed by the OOM killer, the limit hit $(awk '$1 == "max" { print $2 }' "$1/memory.events") times"; }
else
  memory_root=/sys/fs/cgroup/memory
  memory_stat() {
    awk -v u="$(cat "$1/memory.usage_in_bytes")" '$1 == "total_cache" { f = $2 } $1 == "total_shmem" { s = $2 }
      END { print u, f - s }' "$1/memory.stat"
  }
  memory_limit() { echo "$2" > "$1/memory.limit_in_bytes"; }
  memory_ooms() { echo "$(awk '$1 == "oom_kill" { print $2 }' "$1/memory.oom_control") killed by the OOM killer, the limit hit $(cat "$1/memory.failcnt") times"; }
fi

load_pids=()
# hog CPU [fifo]: a busy loop on CPU (real-time, first in, first out).
hog() {
  local prefix=(taskset -c "$1")
  [[ ${2:-} == fifo ]] && prefix+=(chrt -f 50)
  "${prefix[@]}" sh -c 'while :; do :; done' "$dir/hog" &
  load_pids+=($!)
}
# ordinary_hogs CPU: four of them.
ordinary_hogs() {
  if command -v stress-ng > /dev/null; then
    taskset -c "$1" stress-ng --cpu 4 --temp-path "$dir" --quiet > /dev/null 2>&1 &
    load_pids+=($!)
  else
    local _
    for _ in 1 2 3 4; do hog "$1"; done
  fi
}
# clock_steps: forward by 5 years and back 5 s later, every 40 s; while
# it is forward, $dir/clock.ahead says so, and clock_back steps it back
# (load_stop, should the steps be ended then).
years=$((5 * 365 * 86400))
clock_steps() {
  while :; do
    sleep 35
    touch "$dir/clock.ahead" && date -s "@$(($(date +%s) + years))" > /dev/null
    sleep 5
    clock_back
  done
}
clock_back() {
  [[ -e $dir/clock.ahead ]] || return 0
  date -s "@$(($(date +%s) - years))" > /dev/null && rm -f "$dir/clock.ahead"
}
# Seconds since boot: the windows' clock, which no step moves (bash's
# SECONDS follows the time of day).
uptime_s() {
  local up
  read -r up _ < /proc/uptime
  echo "${up%.*}"
}
load_start() {  # LOAD CPU SPARE
  case $1 in
    cpu) ordinary_hogs "$2" ;;
    fifo) hog "$2" fifo ;;
    fifo+cpu) hog "$2" fifo && ordinary_hogs "$2" ;;
    disk)
      taskset -c "$3" stress-ng --hdd 4 --hdd-opts fsync,wr-seq --hdd-bytes 1g \
        --temp-path "$engine_work" --quiet > /dev/null 2>&1 &
      load_pids+=($!) ;;
    memory)
      # The containers keep room for one exec (runc's init and the check
      # join the container's cgroup): at their use alone no exec starts.
      local group usage file limit room=0
      for group in "$memory_root/$cgroup/$id-engine" "$memory_root/$cgroup/$id-containers"; do
        read -r usage file <<< "$(memory_stat "$group")"
        limit=$((usage - file * 3 / 4 + room))
        room=$((16 * 1048576))
        memory_limit "$group" "$limit" || return 1
        echo "${group##*/}: $((usage / 1048576)) MiB, of it $((file / 1048576)) MiB of page cache; limit $((limit / 1048576)) MiB" \
          >> "$dir/memory"
      done ;;
    clock) clock_steps & load_pids+=($!) ;;
  esac
}
load_stop() {
  local pid
  for pid in "${load_pids[@]}"; do pkill -KILL -P "$pid" 2>/dev/null; kill -KILL "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null; done
  load_pids=()
  clock_back
}

# The link's levels: NAME and its fault. Each gets 10.233.K.1 here and
# 10.233.K.2 for its runtime, in a namespace of its own.
link_levels=("delay:100+50" "delay:400+200" "loss:2" "loss:10")
link_pids=()
link_up() {  # K LEVEL: the runtime's namespace, the link and its fault
  local k=$1 level=$2 wire=hc-wire$1 plc=hc-plc$1
  ip netns add "$plc" && ip -n "$plc" link set lo up || return 1
  if [[ $level == delay:* ]]; then
    # here:l$k - [wire: brA - tapA - vde_switch - wirefilter - tapB - brB] - plc:eth0
    ip netns add "$wire" &&
      ip link add "l$k" type veth peer name va netns "$wire" &&
      ip -n "$wire" link add vb type veth peer name eth0 netns "$plc" &&
      ip -n "$wire" tuntap add dev tapa mode tap && ip -n "$wire" tuntap add dev tapb mode tap &&
      ip -n "$wire" link add bra type bridge && ip -n "$wire" link add brb type bridge &&
      ip -n "$wire" link set va master bra && ip -n "$wire" link set tapa master bra &&
      ip -n "$wire" link set vb master brb && ip -n "$wire" link set tapb master brb || return 1
    local dev
    for dev in va vb tapa tapb bra brb; do ip -n "$wire" link set "$dev" up || return 1; done
    nsenter --net="/run/netns/$wire" vde_switch --daemon --hub --tap tapa --sock "$dir/vde$k" \
      --pidfile "$dir/vde$k.pid" < /dev/null > "$dir/vde$k.log" 2>&1 || return 1
    nsenter --net="/run/netns/$wire" setsid sh -c 'sleep infinity | exec wirefilter -v "$0:tap://tapb" -d "$1"' \
      "$dir/vde$k" "${level#delay:}" < /dev/null > "$dir/wirefilter$k.log" 2>&1 &
    link_pids+=($!)
  else
    ip link add "l$k" type veth peer name eth0 netns "$plc" || return 1
    nft -f - <<EOF || return 1
table inet hc-loss$k {
  chain out { type filter hook postrouting priority 0; oifname "l$k" numgen random mod 100 < ${level#loss:} drop; }
  chain in { type filter hook prerouting priority 0; iifname "l$k" numgen random mod 100 < ${level#loss:} drop; }
}
EOF
  fi
  ip addr add "10.233.$k.1/24" dev "l$k" && ip link set "l$k" up &&
    ip -n "$plc" addr add "10.233.$k.2/24" dev eth0 && ip -n "$plc" link set eth0 up || return 1
  # Static neighbours: no ARP over a link that delays or drops it.
  ip neigh replace "10.233.$k.2" lladdr "$(ip -n "$plc" -br link show eth0 | awk '{ print $3 }')" dev "l$k" &&
    ip -n "$plc" neigh replace "10.233.$k.1" lladdr "$(ip -br link show "l$k" | awk '{ print $3 }')" dev eth0 ||
    return 1
  nsenter --net="/run/netns/$plc" "$stand_in_bin" > "$dir/runtime$k.log" 2>&1 &
  link_pids+=($!)
  echo $! > "$dir/runtime$k.pid"
}
link_down() {
  local pid k
  for pid in "${link_pids[@]}"; do pkill -KILL -P "$pid" 2>/dev/null; kill -KILL "$pid" 2>/dev/null; done
  for pid in "${link_pids[@]}"; do wait "$pid" 2>/dev/null; done
  for k in "${!link_levels[@]}"; do
    [[ -f $dir/vde$k.pid ]] && kill "$(cat "$dir/vde$k.pid")" 2>/dev/null
    ip netns del "hc-plc$k" 2>/dev/null
    ip netns del "hc-wire$k" 2>/dev/null
  done
}

# The Dockerfile of a check: KIND (ours:I/P/D/R/T/S or plain:I/R/T) on
# IMAGE, aimed at ADDRESS (empty: the local host).
dockerfile() {
  local i p d r t s address=$3
  printf 'FROM %s\n' "$2"
  case $1 in
    ours:*)
      IFS=/ read -r i p d r t s <<< "${1#ours:}"
      printf 'HEALTHCHECK --interval=%sms --timeout=%sms --start-period=%sms --retries=%s \\\n' \
        "$(ms "$i")" "$(ms "$t")" "$(ms "$s")" "$r"
      printf '  CMD ["/usr/local/bin/healthcheck", "--period=%sms", "--duration=%sms"%s]\n' "$(ms "$p")" \
        "$(ms "$d")" "${address:+, \"--gateway-address=$address\"}" ;;
    plain:*)
      IFS=/ read -r i r t <<< "${1#plain:}"
      printf 'COPY portcheck /usr/local/bin/portcheck\n'
      printf 'HEALTHCHECK --interval=%sms --timeout=%sms --retries=%s CMD ["/usr/local/bin/portcheck"%s]\n' \
        "$(ms "$i")" "$(ms "$t")" "$r" "${address:+, \"$address\"}" ;;
  esac
}

# measure LOAD CPU: one engine on CPU and its containers under LOAD; each
# container's figures into $out/ID/*.
measure() {
  local load=$1 cpu=$2 spare status c k
  id=${load//[^a-z0-9]/-} dir=$out/$id
  spare=${driver_cpus%%[,-]*}
  mkdir -p "$dir" || return 1
  engine_private_mounts docker || { echo "$load: no tmpfs over /run"; return 1; }
  # The engine's folder (TMPDIR) on a tmpfs of its own, but for the disk's
  # load, where it is /tmp's.
  if [[ $load != disk && $(stat -f -c %T /tmp) != tmpfs ]]; then
    mkdir -p "$dir/tmp" && mount -n -t tmpfs -o mode=1777 tmpfs "$dir/tmp" || return 1
    export TMPDIR=$dir/tmp
  fi
  trap 'load_stop; link_down; engine_cleanup; end_groups' EXIT
  [[ $load == link ]] && ip link set lo up
  mkdir -p "$memory_root/$cgroup/$id-engine" "$memory_root/$cgroup/$id-containers" || return 1
  echo "$BASHPID" > "$memory_root/$cgroup/$id-engine/cgroup.procs" || return 1
  if [[ $load == memory ]]; then
    # The engine's programs copied to the disk from within its cgroup, so
    # that their page cache is its own to lose (the machine's copies are
    # charged to whoever read them first).
    local program
    mkdir -p "$dir/bin" || return 1
    for program in dockerd containerd containerd-shim-runc-v2 runc; do
      cp "$(command -v "$program")" "$dir/bin/" || return 1
    done
    export PATH=$dir/bin:$PATH
    dockerd=$dir/bin/dockerd
  fi
  read -ra engine_dockerd_options <<< "$engine_options"
  engine_dockerd_options+=(--cgroup-parent "/$cgroup/$id-containers")
  taskset -pc "$cpu" "$BASHPID" > /dev/null
  engine_start docker > "$dir/engine.log" 2>&1 || { echo "$load: the engine did not start"; return 1; }
  taskset -pc "$driver_cpus" "$BASHPID" > /dev/null
  echo "$BASHPID" > "$memory_root$own_memory/cgroup.procs"

  engine_build_image "$platform" "$build" hc-bench:check >> "$dir/engine.log" &&
    runtime_image_build hc-bench:check hc-bench:runtime "$context" 0:0 engine_build >> "$dir/engine.log" ||
    { echo "$load: the images could not be built"; return 1; }
  # The image's own check, as the engine reads its HEALTHCHECK, scaled.
  local own
  own=$(check_settings hc-bench:check) || { echo "$load: the image has no HEALTHCHECK"; return 1; }
  # shellcheck disable=SC2086  # its six numbers, each an argument
  own=$(scaled $own)
  checks=("${checks[@]/#image=image/image=$own}")
  echo "$own" > "$out/image.check"
  # The containers: NAME KIND ADDRESS (of the runtime; - for the local
  # host).
  local containers=() base=hc-bench:runtime
  if [[ $load == link ]]; then
    base=hc-bench:check
    for k in "${!link_levels[@]}"; do
      link_up "$k" "${link_levels[k]}" || { echo "$load: the link ${link_levels[k]} could not be made"; return 1; }
      for c in "${checks[@]}"; do containers+=("${link_levels[k]}/${c%%=*} ${c#*=} 10.233.$k.2"); done
    done
  else
    for c in "${checks[@]}"; do containers+=("${c%%=*} ${c#*=} -"); done
  fi
  local name kind address n=0
  : > "$dir/containers"
  for c in "${containers[@]}"; do
    read -r name kind address <<< "$c"
    [[ $address == - ]] && address=
    dockerfile "$kind" "$base" "$address" > "$context/$id-$n.Dockerfile"
    engine_build -f "$context/$id-$n.Dockerfile" -t "hc-bench:$id-$n" "$context" >> "$dir/engine.log" ||
      { echo "$load: the image of $name could not be built"; return 1; }
    local network=(--network none)
    [[ $load == link ]] && network=(--network host)
    "${engine[@]}" run -d "${network[@]}" --log-driver none --cpuset-cpus "$cpu" --name "c$n" "hc-bench:$id-$n" \
      > /dev/null || { echo "$load: run $name"; return 1; }
    echo "c$n $name $kind" >> "$dir/containers"
    n=$((n + 1))
  done
  "${engine_client[@]}" events --format '{{.TimeNano}} {{.Actor.Attributes.name}} {{.Status}}' \
    --filter event=health_status > "$dir/events" 2>&1 &
  local events_pid=$!
  state() { "${engine[@]}" inspect -f '{{.State.Health.Status}}' "$1" 2>&1; }
  # The health logs (the last five runs each), appended to $dir/C.log.
  record_logs() {
    local c name kind
    while read -r c name kind; do
      "${engine[@]}" inspect -f '{{json .State.Health.Log}}' "$c" >> "$dir/$c.log" 2>/dev/null
    done < "$dir/containers"
  }
  local end=$((SECONDS + 300))
  while read -r c name kind; do
    until status=$(state "$c"); [[ $status == healthy ]] || bench_given_up || ((SECONDS >= end)); do sleep 0.5; done
    [[ $status == healthy ]] || {
      echo "$load: $name not healthy in 300 s ($status); the last check:" \
        "$("${engine[@]}" inspect "$c" | jq -c '.[0].State.Health.Log[-1]' 2>&1)"
      return 1
    }
  done < "$dir/containers"
  bench_rendezvous "$id" "$batch_size" 1800 || { echo "$load: the others never came"; return 1; }

  # The window, under the load; the latency probes on the engine's CPU.
  load_start "$load" "$cpu" "$spare" || { echo "$load: the load could not be made"; return 1; }
  local probes=() pid
  if [[ $load == link ]]; then
    for k in "${!link_levels[@]}"; do
      taskset -c "$cpu" "$context/probe-latency" "$seconds" 1000 "10.233.$k.2" > "$dir/latency.${link_levels[k]/:/-}" &
      probes+=($!)
    done
  else
    pid=$("${engine[@]}" inspect -f '{{.State.Pid}}' c0)
    nsenter -t "$pid" -n taskset -c "$cpu" "$context/probe-latency" "$seconds" 1000 > "$dir/latency" &
    probes+=($!)
  fi
  date +%s.%N > "$dir/since"
  wc -l < "$dir/events" > "$dir/since.line"
  end=$(($(uptime_s) + seconds))
  while (($(uptime_s) < end)); do
    record_logs
    sleep "$poll"
  done
  record_logs
  for pid in "${probes[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [[ $load == clock ]] && load_stop  # the hang is timed by the clock
  date +%s.%N > "$dir/until"

  # Every runtime hangs; the time until each container is unhealthy (one
  # that is unhealthy already says so).
  while read -r c name kind; do echo "$c $(state "$c")"; done < "$dir/containers" > "$dir/hung.status"
  date +%s.%N > "$dir/hung"
  wc -l < "$dir/events" > "$dir/hung.line"
  if [[ $load == link ]]; then
    for k in "${!link_levels[@]}"; do kill -USR1 "$(cat "$dir/runtime$k.pid")"; done
  else
    while read -r c name kind; do kill -USR1 "$("${engine[@]}" inspect -f '{{.State.Pid}}' "$c")"; done < "$dir/containers"
  fi
  end=$(($(uptime_s) + hang_bound))
  unhealthy() {
    local c name kind count=0
    while read -r c name kind; do [[ $(state "$c") == unhealthy ]] && count=$((count + 1)); done < "$dir/containers"
    ((count == n))
  }
  until unhealthy || (($(uptime_s) >= end)); do sleep 2; done
  record_logs  # the hung runs too, for a reader of $dir
  load_stop
  kill "$events_pid" 2>/dev/null
  wait "$events_pid" 2>/dev/null
  if [[ $load == memory ]]; then
    for c in engine containers; do echo "$c: $(memory_ooms "$memory_root/$cgroup/$id-$c")"; done >> "$dir/memory"
  fi
  return 0
}
# end_groups: whatever is left in the engine's and its containers'
# cgroups ended (an engine that died, as under too tight a limit, leaves
# its shims and containers running).
end_groups() {
  local procs pid
  while read -r procs; do
    while read -r pid; do ((pid == BASHPID)) || kill -KILL "$pid" 2>/dev/null; done < "$procs"
  done < <(find "$memory_root/$cgroup/$id-engine" "$memory_root/$cgroup/$id-containers" \
    -name cgroup.procs 2>/dev/null)
  return 0
}

if [[ ${1:-} == --one ]]; then
  trap 'exit 143' TERM INT
  out=$HC_BENCH_OUT
  read -ra checks <<< "$HC_BENCH_CHECKS"
  measure "$2" "$3" || { touch "$out/${2//[^a-z0-9]/-}.failed"; exit 1; }
  exit
fi

# --- the report --------------------------------------------------------------
# report ID: one line a container (its runs those that started and ended
# in the window, by the clock or by the clock stepped ahead: a run still
# going at the window's end may meet the hang that follows): load, check, runs, failing, false
# verdicts, longest run, its margin, what the engine added to a run (the
# longest run that lasted its --duration, less that), the runtime's
# latest answer, the time to unhealthy; then the failing runs.
report() {
  local id=$1 d=$out/$1 c name kind since until hung timeout duration latency
  since=$(cat "$d/since") until=$(cat "$d/until") hung=$(cat "$d/hung")
  # The turns by the events' order (a stepped clock moves their times):
  # those of the window, and the first after the hang.
  local from to
  from=$(cat "$d/since.line") to=$(cat "$d/hung.line")
  while read -r c name kind; do
    case $kind in
      ours:*) IFS=/ read -r _ _ duration _ timeout _ <<< "${kind#ours:}" ;;
      plain:*) IFS=/ read -r _ _ timeout <<< "${kind#plain:}"; duration=0 ;;
    esac
    local lat=$d/latency
    [[ $name == */* ]] && lat=$d/latency.${name%%/*} lat=${lat/:/-}
    latency=$(awk '$1 == "failed" { f++; next } { if ($1 > m) m = $1 } END { printf "%.2f s%s", m / 1000, (f ? sprintf(" (%d failed)", f) : "") }' "$lat" 2>/dev/null)
    jq -rs --argjson since "$since" --argjson until "$until" --argjson timeout "$timeout" --argjson years "$years" \
      --argjson duration "$duration" --arg load "$id" --arg name "$name" --arg latency "$latency" \
      --argjson flips "$(awk -v f="$from" -v t="$to" -v c="$c" 'NR > f && NR <= t && $2 == c && $NF == "unhealthy"' "$d/events" | wc -l)" \
      --argjson unhealthy "$(awk -v t="$to" -v h="$hung" -v c="$c" 'NR > t && $2 == c && $NF == "unhealthy" { printf "%.1f", $1 / 1e9 - h; exit }' "$d/events" | grep . || echo null)" \
      --arg before "$(awk -v c="$c" '$1 == c { print $2 }' "$d/hung.status" 2>/dev/null)" '
      def secs: capture("^(?<d>[0-9-]+T[0-9:]+)(?<f>\\.[0-9]+)?(?<z>.*)$")
        | ((.d + "Z") | fromdateiso8601) + ((.f // "0") | tonumber)
          - (if .z == "Z" or .z == "" then 0 else (.z | capture("(?<s>[-+])(?<h>[0-9]+):(?<m>[0-9]+)")
               | (if .s == "-" then -1 else 1 end) * ((.h | tonumber) * 3600 + (.m | tonumber) * 60)) end);
      [.[] | select(. != null) | .[]] | unique_by(.Start)
      | map(. + {s: (.Start | secs), e: (.End | secs)}) | map(select((.s >= $since and .e <= $until) or (.s >= $since + $years and .e <= $until + $years)))
      | map(. + {len: (.e - .s)}) as $runs
      | ($runs | map(select(.len >= 0 and .len < 86400))) as $timed
      | ($timed | map(.len) | max) as $longest
      | ($timed | map(select(.len >= $duration) | .len - $duration) | max) as $extra
      | def s(x): if x == null then "-" else "\(x * 10 | round / 10) s" end;
      "\($load)\t\($name)\t\($runs | length)\t\($runs | map(select(.ExitCode != 0)) | length)\t\($flips)\t"
        + "\(s($longest))\t\(if $longest == null then "-" else s($timeout - $longest) end)\t\(s($extra))\t\($latency)\t"
        + (if $unhealthy != null then "\($unhealthy) s" elif $before == "unhealthy" then "unhealthy already"
           else "not within the bound" end),
        ($runs | map(select(.ExitCode != 0)) | .[] | "#\t\($load)\t\($name)\t\(.Start)\texit \(.ExitCode)\t\(.Output | gsub("\n"; " ") | .[0:160])")
      ' "$d/$c.log"
  done < "$d/containers"
}

# Tab-separated columns, aligned.
table() {
  awk -F'\t' '{ for (k = 1; k <= NF; k++) { cell[NR, k] = $k; if (length($k) > w[k]) w[k] = length($k) }
      if (NF > n) n = NF }
    END { for (r = 1; r <= NR; r++) { line = ""
        for (k = 1; k <= n; k++) line = line sprintf("%-" w[k] "s  ", cell[r, k])
        sub(/ +$/, "", line); print line } }'
}
# print_report: the table of every load, the failing runs, what the
# memory load left, into $out/report.tsv and on standard output; false
# when the image's check turned a healthy runtime unhealthy.
print_report() {
  local l f
  {
    printf 'load\tcheck\truns\tfailing\tfalse unhealthy\tlongest run\tmargin left\tadded to a run\tlatest answer\thung: unhealthy after\n'
    for l in "${loads[@]}"; do report "${l//[^a-z0-9]/-}"; done
  } > "$out/report.tsv"
  grep -v '^#' "$out/report.tsv" | table
  if grep -q '^#' "$out/report.tsv"; then
    echo
    echo "failing runs:"
    grep '^#' "$out/report.tsv" | cut -f2- | table
  fi
  for f in "$out"/*/memory; do [[ -f $f ]] && sed 's/^/memory: /' "$f"; done
  # A false verdict of the image's check fails the benchmark.
  awk -F'\t' '!/^#/ && NR > 1 && ($2 == "image" || $2 ~ /\/image$/) && $5 > 0 { bad = 1 } END { exit bad }' "$out/report.tsv" ||
    { echo "check-stress: the image's check turned a healthy runtime unhealthy"; exit 1; }
}

# check-stress.sh --report DIR LOAD...: the report of an earlier run again.
if [[ ${1:-} == --report ]]; then
  [[ -d ${2:-} ]] || { echo "check-stress: --report takes the folder of an earlier run" >&2; exit 2; }
  out=$(realpath "$2") && shift 2 && loads=("$@") && print_report
  exit
fi

# --- the runs ---------------------------------------------------------------
seconds=780 scale=1 cpus='' build=build/default platform=linux/amd64 context='' engine_options=''
bench_own_option() {
  case $1 in
    --scale) bench_matches "$1" "$2" '^([0-9]+\.?[0-9]*|\.[0-9]+)$' "a number such as 0.25"; scale=$2 ;;
    --cpus) bench_matches "$1" "$2" '^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$' "a list of CPUs such as 0-3 or 1,3"; cpus=$2 ;;
    *) return 1 ;;
  esac
}
bench_options "$@"
loads=("${bench_args[@]}")
((${#loads[@]})) || loads=(none cpu fifo fifo+cpu memory disk link)
for l in "${loads[@]}"; do
  [[ $l =~ ^(none|cpu|fifo|fifo\+cpu|memory|disk|link|clock)$ ]] ||
    { echo "check-stress: $l: not none, cpu, fifo, fifo+cpu, memory, disk, link or clock" >&2; exit 2; }
  # The clock is the machine's: stepped only on a machine of the benchmark's own.
  [[ $l != clock || -n ${HC_BENCH_OWN_MACHINE:-} ]] ||
    { echo "check-stress: clock steps this machine's clock; it runs in bench/check-stress-kernel.sh" >&2; exit 2; }
done
bench_need_build
# The checks: NAME=KIND, their times scaled, their timeouts' margins kept;
# the image's own (KIND image) is read from the image each engine builds.
checks=("image=image" "former=$(scaled 5 2 60 2 70 30)"
  "plain=plain:$(calc "30 * $scale")/3/30")
poll=$(calc "20 * ($scale < 1 ? $scale * 2 : 1)")
hang_bound=$(calc "int(600 * ($scale < 1 ? 0.5 : 1))")

# CPUs: the first runs this script, the others an engine each.
[[ -n $cpus ]] || cpus=$(taskset -pc $$ | awk '{ print $NF }')
mapfile -t cpu_list < <(awk -v l="$cpus" 'BEGIN { n = split(l, p, ","); for (k = 1; k <= n; k++) {
  if (split(p[k], r, "-") == 2) for (c = r[1]; c <= r[2]; c++) print c; else print p[k] } }')
((${#cpu_list[@]} >= 2)) || { echo "check-stress: needs two CPUs at least (one for the engines)" >&2; exit 1; }
driver_cpus=${cpu_list[0]}
engine_cpus=("${cpu_list[@]:1}")
taskset -pc "$driver_cpus" $$ > /dev/null

if [[ -n $context ]]; then
  for f in stand_in_server portcheck probe-latency; do
    [[ -x $context/$f ]] || { echo "check-stress: no $f in $context" >&2; exit 1; }
  done
fi
if [[ " ${loads[*]} " == *" link "* ]]; then
  for tool in vde_switch wirefilter nft; do
    command -v $tool > /dev/null || { echo "check-stress: $tool is missing (vde2, nftables)" >&2; exit 1; }
  done
fi
rm -rf "$out" && mkdir -p "$out/context" && out=$(realpath "$out") || exit 1
if [[ -n $context ]]; then
  cp "$context"/{stand_in_server,portcheck,probe-latency} "$out/context/" || exit 1
else
  for f in portcheck probe-latency; do
    gcc -O2 -static -s -o "$out/context/$f" "bench/$f.c" || exit 1
  done
  cp "$build/tests/engines/stand_in_server" "$out/context/" || exit 1
fi
cp deploy/Dockerfile tests/engines/stand-in-runtime.Dockerfile "$out/context/" || exit 1
context=$out/context stand_in_bin=$out/context/stand_in_server

if bench_cgroup_v2; then
  own_memory=$(sed -n 's/^0:://p' /proc/self/cgroup)
  grep -qw memory /sys/fs/cgroup/cgroup.subtree_control || echo +memory > /sys/fs/cgroup/cgroup.subtree_control
else
  own_memory=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
fi
own_memory=${own_memory%/}
cgroup=hc-check-stress.$$
mkdir -p "$memory_root/$cgroup" || { echo "check-stress: no memory cgroup at $memory_root" >&2; exit 1; }
bench_cgroup_v2 && echo +memory > "$memory_root/$cgroup/cgroup.subtree_control"

pids=()
cleanup() {
  local pid dir _
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for _ in $(seq 100); do
    for dir in "$memory_root/$cgroup"/*/*/ "$memory_root/$cgroup"/*/ "$memory_root/$cgroup"; do
      [[ -d $dir ]] && rmdir "$dir" 2>/dev/null
    done
    [[ -d $memory_root/$cgroup ]] || break
    sleep 0.1
  done
}
trap cleanup EXIT
trap 'exit 143' TERM INT

export HC_BENCH_OUT=$out HC_BENCH_CHECKS="${checks[*]}" seconds scale poll hang_bound build platform \
  engine_options driver_cpus cgroup own_memory context stand_in_bin
echo "checks: ${checks[*]} (image: the image's own, scaled)"
echo "loads: ${loads[*]}; window $seconds s; engines on CPUs ${engine_cpus[*]}, this script on $driver_cpus"
failed=0
for ((first = 0; first < ${#loads[@]}; first += ${#engine_cpus[@]})); do
  batch=("${loads[@]:first:${#engine_cpus[@]}}")
  export batch_size=${#batch[@]}
  rm -f "$out"/*.ready
  echo "$(date +%T) ${batch[*]}: side by side ..."
  pids=()
  for n in "${!batch[@]}"; do
    net=()
    [[ ${batch[n]} == link ]] && net=(--net)
    unshare --mount "${net[@]}" --propagation private bash "$here" --one "${batch[n]}" "${engine_cpus[n]}" \
      2> "$out/${batch[n]//[^a-z0-9]/-}.stderr" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  pids=()
  ((failed == 0)) || { echo "check-stress: a measurement failed (its log is in $out)"; exit 1; }
done
# The image's check as the engines read it from the image.
echo "checks: ${checks[*]/#image=image/image=$(cat "$out/image.check")}"

print_report
