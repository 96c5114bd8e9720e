# shellcheck shell=bash
# shellcheck disable=SC2154  # engine, kind, work and stand_in are the caller's (below)
# What the engine suites ask of a container, over "${engine[@]}" (the
# engine's client): its health, its health log, its state file, its service
# process, its privileges, and a stand-in runtime in its network namespace.
# Sourced after tests/lib/checks.sh by tests/engines/engine-suite.sh, and inside the ARM
# systems of tests/kernel/engine-run.sh. The caller sets engine, kind (docker or
# podman), work (a folder for the stand-in's output and the engine's
# errors), stand_in (the stand-in runtime program), stand_ins (an array: the
# pids started, for the caller's cleanup) and run_check CONTAINER (runs a
# check where the engine does not schedule them; nothing for Docker).

# The check's message when nothing listens on the runtime's port.
# shellcheck source=tests/lib/bounds.sh
source "${BASH_SOURCE[0]%/*}/bounds.sh"
# shellcheck disable=SC2034  # for the scripts that source this one
readonly refused="Error dial tcp: dial tcp 0.0.0.0:11740: connect: Connection refused"

health() { "${engine[@]}" inspect -f '{{.State.Health.Status}}' "$1" 2>/dev/null; }
status_is() { [[ $(health "$1") == "$2" ]]; }
# A check (where the suite runs them), then its verdict.
is_health() {
  run_check "$1"
  status_is "$@"
}
# The health log's last entry, as JSON.
last_check() { "${engine[@]}" inspect "$1" | jq -c '.[0].State.Health.Log[-1]'; }
# explain CONTAINER: what a failed wait on a container shows: its state,
# its last health-log entry, its last lines of output, and the engine's
# last lines where the caller names its log (engine_log). Its calls share
# one bound of bound_settle seconds, as a wait's polls do (an engine that
# hangs would otherwise hold each of them for a query's bound, past what
# is left of the case's time).
explain() {
  # shellcheck disable=SC2034  # call_bound (tests/lib/client.sh) reads it
  local wait_end=$((SECONDS + bound_settle))
  echo "      state: $("${engine[@]}" inspect -f '{{.State.Status}} {{.State.ExitCode}}' "$1" 2>&1)"
  echo "      last check: $(last_check "$1" 2>&1)"
  "${engine[@]}" logs --tail 5 "$1" 2>&1 | sed 's/^/      output: /'
  local pid
  pid=$("${engine[@]}" inspect -f '{{.State.Pid}}' "$1" 2>/dev/null)
  if [[ -n $pid && $pid != 0 ]]; then
    # shellcheck disable=SC2012  # a listing for a person to read
    ls -lna "/proc/$pid/root/run/healthcheck" 2>&1 | sed 's/^/      state directory: /'
  fi
  [[ -z ${engine_log:-} ]] || tail -5 "$engine_log" | sed 's/^/      engine: /'
}
# load_release CLIENT: on an emulated device, the release's image
# (/hc/image.tar) loaded by the engine's CLIENT (docker or podman, their
# "Loaded image" lines alike), its name in image; where the load fails,
# its log's last lines in the report, and false.
load_release() {
  "$1" load -i /hc/image.tar > "$work/load.log" 2>&1
  image=$(sed -En 's/^Loaded image(\(s\))?: //p' "$work/load.log")
  export image
  [[ -n $image ]] && return 0
  { echo "$1 load -i image.tar failed:"; tail -5 "$work/load.log"; } | tap_note
  return 1
}
# expect_health LABEL CONTAINER STATUS: the status within health_bound
# seconds (60 unless the caller sets it); a check at each poll where the
# suite runs them. A failure says what it waited for, then explains it.
expect_health() {
  local bound=${health_bound:-$bound_health}
  if wait_until "$bound" is_health "$2" "$3"; then
    pass "$1: $3"
  else
    # (The failure's headline first, then what explains it.)
    local why
    why=$(explain "$2")
    fail "$1: not $3 in $bound s ($(health "$2"))"$'\n'"$why"
  fi
}
seconds_of() { date -d "$1" +%s.%N; }
# "a < b" for decimal numbers.
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
# start_stand_in CONTAINER [silent]: the stand-in runtime in the container's
# network namespace (silent: one that never answers); sets stand_in_pid and
# stand_in_out (its output: "listening", "connection N", "hung").
# hang_stand_in: it stops answering, its port still open.
start_stand_in() {
  local container=$1 pid
  pid=$("${engine[@]}" inspect -f '{{.State.Pid}}' "$container")
  stand_in_out=$work/stand-in.$container.out
  # (Not holding the descriptor of bats's report, which would wait for it.)
  nsenter -t "$pid" -n "$stand_in" ${2:+"$2"} > "$stand_in_out" 2>&1 3>&- &
  stand_in_pid=$!
  stand_ins+=("$stand_in_pid")
  echo "$stand_in_pid" >> "$work/stand-ins.pids"
  wait_until "$bound_moment" grep -q listening "$stand_in_out"
}
stop_stand_in() {
  kill "$stand_in_pid"
  wait "$stand_in_pid" 2>/dev/null || true  # its status is the signal's
}
# stop_stand_ins: every stand-in runtime started since the last call
# ended (a case's cleanup).
stop_stand_ins() {
  local pid
  if [[ -s $work/stand-ins.pids ]]; then
    while read -r pid; do kill "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }; done < "$work/stand-ins.pids"
  fi
  rm -f "$work/stand-ins.pids"
}
hang_stand_in() {
  kill -USR1 "$stand_in_pid"
  wait_until "$bound_moment" grep -q hung "$stand_in_out"
}
connections() { grep -c '^connection' "$stand_in_out"; }
at_least_connections() { (($(connections) >= $1)); }

# The state file of a container: its content (as the engine copies it
# out), or its owner as uid/gid (seen through the container's root, since
# Docker does not copy from a tmpfs).
state_file() {
  "${engine[@]}" cp "$1:/run/healthcheck/healthcheckstorage.json" - | tar -xO
}
state_owner() {
  stat -c %u/%g "/proc/$("${engine[@]}" inspect -f '{{.State.Pid}}' "$1")/root/run/healthcheck/healthcheckstorage.json"
}

# service's pid in a container, once it waits for its signals (under
# --init it is the init's child); empty when it does not within bound_moment.
waiting_service() {
  local pid
  pid=$("${engine[@]}" inspect -f '{{.State.Pid}}' "$1")
  if [[ $2 == init ]]; then
    # (a file of /proc has no size: it is read to tell it is not empty)
    wait_until "$bound_moment" grep -q . "/proc/$pid/task/$pid/children" || return 0
    pid=$(awk '{ print $1 }' "/proc/$pid/task/$pid/children")
  fi
  wait_until "$bound_moment" grep -q sigtimedwait "/proc/$pid/wchan" && echo "$pid"
}

# stop_case LABEL CONTAINER HOW...: stops the container HOW (stop, or kill
# -s INT) and expects exit code 0 well inside the engine's 10 s grace
# (within stop_bound seconds, bound_stop unless the caller sets it), as
# stop_seconds CONTAINER BEGIN measures it: by default from before the
# engine's client was started to the poll that saw the container stopped
# (the caller may measure it another way, and print what it lacked
# instead of a number). The poll, not `docker wait`: under load, a wait
# begun as the container ended once never returned, and its bound was
# taken for the stop's time.
stop_seconds() { awk -v b="$2" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - b }'; }
has_stopped() { [[ $("${engine[@]}" inspect -f '{{.State.Running}}' "$1" 2> /dev/null) == false ]]; }
# What a stop that did not end shows: the engine's view of the container,
# and the process it had started, if it is still there.
explain_stop() {
  echo "  engine: $("${engine[@]}" inspect -f '{{.State.Status}}, running {{.State.Running}}, exit code {{.State.ExitCode}}' "$1" 2>&1)"
  if [[ -d /proc/$2 ]]; then
    echo "  process $2: $(tr '\0' ' ' < "/proc/$2/cmdline"), waiting in $(cat "/proc/$2/wchan"):" \
      "$(grep -E '^(State|SigPnd|ShdPnd|SigBlk):' "/proc/$2/status" | tr -s '\t\n' '  ')"
  else
    echo "  process $2: gone"
  fi
}
stop_case() {
  local label=$1 c=$2 begin took pid
  shift 2
  pid=$("${engine[@]}" inspect -f '{{.State.Pid}}' "$c")
  begin=$(date +%s.%N)
  "${engine[@]}" "$@" "$c" > /dev/null
  wait_until "$bound_stop_poll" has_stopped "$c" || explain_stop "$c" "$pid"
  took=$(stop_seconds "$c" "$begin")
  expect "$label then $kind $*: exit code" "$("${engine[@]}" inspect -f '{{.State.ExitCode}}' "$c")" 0
  if [[ $took =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    expect_true "$label ... ended in ${took} s, well inside the 10 s grace" less "$took" "${stop_bound:-$bound_stop}"
  else
    fail "$label ... its time: $took"
  fi
}

# The health check's timing only, for speed (its command and timeout stay
# the image's own): the options of run for the HEALTHCHECK of the image,
# given as JSON. Podman takes timing options only beside a command, so it is
# given the image's own.
fast_options() {
  fast=(--health-interval=1s --health-retries=1 --health-start-period=1ms)
  if [[ $kind == podman ]]; then
    fast+=(--health-cmd "$(jq -c '.Test[1:]' <<< "$1")"
      --health-timeout "$(($(jq -r .Timeout <<< "$1") / 1000000))ms")
  fi
}
# The effect of the options that take privileges away, on service:
# "CapEff NoNewPrivs" of its status.
privileges() {
  awk '/^CapEff:/ { c = $2 } /^NoNewPrivs:/ { n = $2 } END { print c, n }' \
    "/proc/$("${engine[@]}" inspect -f '{{.State.Pid}}' "$1")/status"
}

# runtime_image_build HEALTHCHECK_IMAGE TAG CONTEXT USER BUILD...: the
# runtime's own image TAG, built by deploy/Dockerfile as it stands over the
# stand-in runtime's image (stand-in-runtime.Dockerfile, run as USER, such
# as 0:0), with the check from HEALTHCHECK_IMAGE. CONTEXT holds both
# Dockerfiles and stand_in_server; BUILD... is the engine's build command
# with its options. USER may be RUNTIME_USER/STATE_OWNER: the state
# directory given to another user than the runtime's.
runtime_image_build() {
  local healthcheck=$1 tag=$2 context=$3 runtime_user=${4%/*} state_owner=${4#*/}
  shift 4
  "$@" --build-arg USER="$runtime_user" -f "$context/stand-in-runtime.Dockerfile" -t "$tag-stand-in" "$context" &&
    "$@" --build-arg HEALTHCHECK_IMAGE="$healthcheck" --build-arg RUNTIME_IMAGE="$tag-stand-in" \
      --build-arg RUNTIME_USER="$state_owner" -f "$context/Dockerfile" -t "$tag" "$context"
}

# swarm_open_ports PID: the listening sockets of Swarm's ports (2377 the
# manager's, 7946 the nodes' gossip, 4789 the routing mesh's VXLAN) in the
# network namespace of process PID that are on another address than the
# loopback, as "PROTOCOL ADDRESS:PORT" lines (the addresses as the kernel
# writes them, in hexadecimal); nothing when all are on the loopback.
swarm_open_ports() {
  local file
  for file in tcp tcp6 udp udp6; do
    # Ports in hexadecimal: 0959 2377, 1F0A 7946, 12B5 4789. Listening TCP
    # is state 0A, unconnected UDP 07. IPv4 addresses are written with
    # their last byte first (127.0.0.1 is 0100007F).
    awk -v proto="$file" 'NR > 1 {
      split($2, local, ":")
      if (local[2] != "0959" && local[2] != "1F0A" && local[2] != "12B5") next
      if ($4 != (proto ~ /^tcp/ ? "0A" : "07")) next
      if (length(local[1]) == 8 && substr(local[1], 7, 2) == "7F") next
      if (local[1] == "00000000000000000000000001000000") next
      print proto, $2
    }' "/proc/$1/net/$file" 2>/dev/null
  done
}
# no_open_ports PID: none of those sockets open but on the loopback.
no_open_ports() { [[ -z $(swarm_open_ports "$1") ]]; }

# Seconds of a duration as Docker and the program write it (1m30s, 500ms).
secs() {
  awk -v t="$1" 'BEGIN {
    if (t == "") exit 1
    while (match(t, /^[0-9.]+(ms|h|m|s)/)) {
      n = substr(t, 1, RLENGTH); u = n; sub(/^[0-9.]+/, "", u)
      s += (n + 0) * (u == "ms" ? 0.001 : u == "h" ? 3600 : u == "m" ? 60 : 1)
      t = substr(t, RLENGTH + 1)
    }
    if (t != "") exit 1
    printf "%g", s
  }'
}
# image_check IMAGE: its HEALTHCHECK as the engine's image inspect gives
# it, as JSON (null where it has none).
image_check() { "${engine[@]}" image inspect "$1" | jq -c '.[0].Config.Healthcheck // .[0].Healthcheck'; }
# check_settings IMAGE: its HEALTHCHECK (image_check), as "INTERVAL PERIOD
# DURATION RETRIES TIMEOUT START", in seconds.
check_settings() {
  local check period duration
  check=$(image_check "$1") || return 1
  period=$(jq -r '.Test[] | select(startswith("--period=")) | ltrimstr("--period=")' <<< "$check")
  duration=$(jq -r '.Test[] | select(startswith("--duration=")) | ltrimstr("--duration=")' <<< "$check")
  period=$(secs "$period") && duration=$(secs "$duration") || return 1
  jq -r --arg p "$period" --arg d "$duration" \
    '"\(.Interval / 1e9) \($p) \($d) \(.Retries) \(.Timeout / 1e9) \(.StartPeriod / 1e9)"' <<< "$check"
}

# event_seconds SINCE LABEL: where a heal's time went: from an engine's
# events on standard input ("TIME STATUS [HEALTH]", TIME in Unix seconds
# or nanoseconds), the seconds from SINCE (a Unix time) to each verdict,
# end and start of a container, on one line after LABEL; a line that is
# no event (the engine's error) is kept, in brackets.
event_seconds() {
  awk -v t0="$1" -v label="$2" '$2 ~ /^(health_status|died?|start)/ {
      t = $1 > 1e12 ? int($1 / 1e9) : $1; s = s (s == "" ? "" : ", ") (t - t0) " s " $2 ($3 != "" ? " " $3 : "") }
    $1 !~ /^[0-9]+$/ { s = s " [" $0 "]" }
    END { print "      " label ": after the hang: " s }'
}

# --- the runtime's data, its address and its real-time grants ---------------
# The device's own address in the suites' network namespaces and in the
# emulated systems (on their loopback): it exists there only. A client on
# the device reaches a runtime on the host's network there.
# shellcheck disable=SC2034  # for the scripts that source this one
readonly device_address=10.231.9.1
# device_address_up: the device's address on the loopback (an emulated
# system's; busybox's ip where it has no other).
device_address_up() {
  local ip=(ip)
  command -v ip > /dev/null || ip=(busybox ip)
  "${ip[@]}" addr add "$device_address/32" dev lo 2>/dev/null || "${ip[@]}" addr show dev lo | grep -q " $device_address/"
}
# answers ADDRESS: a client of the runtime's port at ADDRESS sends the
# 36-byte request and gets an answer, within 10 s.
answers() {
  timeout 10 bash -c 'exec 3<>"/dev/tcp/$0/11740" && printf "%036d" 0 >&3 && IFS= read -r -N1 -t 8 _ <&3' \
    "$1" 2>/dev/null
}
# expect_reached LABEL: a client on the device reaches the runtime at the
# device's address.
expect_reached() { expect_true "$1: the runtime reached at the device's address ($device_address)" answers "$device_address"; }
# runtime_state CONTAINER: what the stand-in runtime said of its state when
# it started ("START APPLICATION CONFIG", each "-" where it said none),
# then "|" and the container's mounts, as JSON.
runtime_state() {
  local said mounts
  said=$("${engine[@]}" logs "$1" 2>&1 | awk '
    /^data: start / { s = $3; sub(/,$/, "", s); a = $5 } /^config: / { c = $2 }
    END { print (s == "" ? "-" : s), (a == "" ? "-" : a), (c == "" ? "-" : c) }')
  mounts=$("${engine[@]}" inspect "$1" 2>/dev/null | jq -c '[.[0].Mounts[] | {Type, Name, Source, Destination}]' 2>/dev/null)
  echo "$said|${mounts:-unknown}"
}
# expect_kept LABEL BEFORE CONTAINER: the runtime in CONTAINER found what
# the one of BEFORE (its runtime_state) wrote: the same application and
# configuration, at a later start (waited for, up to 30 s, where its
# container has not said it yet: an engine's restart of the same
# container). A failure shows the mounts of both.
started_later() {
  local start
  read -r start _ <<< "$(runtime_state "$2")"
  [[ $start != - ]] && ((start > $1))
}
expect_kept() {
  local label=$1 before=$2 after start_before app_before config_before start app config
  read -r start_before app_before config_before <<< "${before%%|*}"
  [[ $start_before == - ]] || wait_until "$bound_settle" started_later "$start_before" "$3" || true
  after=$(runtime_state "$3")
  read -r start app config <<< "${after%%|*}"
  if [[ $app_before != - && $app == "$app_before" && $config == "$config_before" && $start != - ]] &&
    ((start > start_before)); then
    pass "$label: the runtime's data kept (its start $start, its application and configuration the first's)"
  else
    echo "      mounts before: ${before#*|}"
    echo "      mounts now: ${after#*|}"
    "${engine[@]}" logs "$3" 2>&1 | grep -E '^(data|config):' | sed 's/^/      said now: /'
    fail "$label: the runtime's data not kept: before [${before%%|*}], now [${after%%|*}] (start, application, configuration)"
  fi
}
# first_state LABEL CONTAINER: the runtime's state as it said at its start
# (runtime_state), in first_state; a failure where it kept none.
first_state() {
  first_state=$(runtime_state "$2")
  [[ ${first_state%%|*} != "- "* ]] && return 0
  echo "      mounts: ${first_state#*|}"
  fail "$1: the runtime kept no data: $("${engine[@]}" logs "$2" 2>&1 | grep -m1 '^data:')"
}
# realtime_of CONTAINER: what the stand-in runtime said of its real-time
# scheduling and locked memory ("realtime: ...; memory: ...").
realtime_of() {
  "${engine[@]}" logs "$1" 2>&1 | awk '/^(realtime|memory): / { s = s (s == "" ? "" : "; ") $0 } END { print s }'
}
# realtime_said CONTAINER: its stand-in runtime has said what it got.
realtime_said() { [[ $(realtime_of "$1") == *"memory: "* ]]; }
# rt_group_scheduling: the kernel gives real-time tasks a budget per cgroup
# (cgroup v1's cpu.rt_runtime_us): a container gets none unless its engine
# gives it one.
rt_group_scheduling() { [[ -e /sys/fs/cgroup/cpu/cpu.rt_runtime_us || -e /sys/fs/cgroup/cpu,cpuacct/cpu.rt_runtime_us ]]; }
# expect_realtime LABEL CONTAINER: its runtime got SCHED_FIFO and locked
# memory (once it said so, within bound_settle); where the kernel keeps a real-time
# budget per cgroup and the engine gives this container none (no_budget
# says why), locked memory only.
expect_realtime() {
  local said want="realtime: SCHED_FIFO 10; memory: locked"
  # (A journal's log reaches the engine's client a moment after the line.)
  wait_until "$bound_settle" realtime_said "$2" || true
  said=$(realtime_of "$2")
  if [[ -n ${no_budget:-} ]] && rt_group_scheduling; then
    expect "$1: locked memory; no real-time budget for its cgroup ($no_budget)" "$said" \
      "realtime: not granted: Operation not permitted; memory: locked"
  else
    expect "$1: real-time scheduling and locked memory granted" "$said" "$want"
  fi
}

# A device's reboot, between a case's two halves (tests/kernel/run-cases.sh):
# reboot_after LABEL asks for it, and keeps the runtime's first_state on
# the device's disk under LABEL; kept_before_reboot LABEL, after the
# reboot, gives it back (false where nothing was kept).
reboot_after() { mkdir -p /var/lib/hc-reboot && printf '%s\n' "$first_state" > "/var/lib/hc-reboot/$1" && touch /var/lib/hc-reboot/requested; }
kept_before_reboot() { [[ -s /var/lib/hc-reboot/$1 ]] && cat "/var/lib/hc-reboot/$1"; }
