# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # it sets and reads the variables of the .bats files that source it
# The engine suite's cases (tests/engines/images.bats, runtime.bats): the
# functions each case runs, with what they share, sourced by both after
# tests/lib/checks.sh, containers.sh and engine.sh. A case's function runs
# through `run checked` (tests/lib/checks.sh): what it gave when_finished
# runs at its end. It reads kind, work (the engine's folder), source_dir,
# stand_in, version and, for a target's image, platform, arch, image,
# check (its HEALTHCHECK), run (the engine's run for that platform, with no
# network) and fast (the check's short timing).
readonly user=65532:65532  # the image's own
stand_ins=()

# What differs between the engines, in one place.
if [[ $kind == docker ]]; then
  # Docker runs the checks on their schedule: the suite only watches.
  run_check() { :; }
  start_checker() { checker_pid=; }
  # The check's message (it has no line end) reaches the health log.
  logged_refused=$refused
else
  # Podman schedules checks through systemd timers, which this machine has
  # not: the suite runs each check itself. Its exit status is the check's.
  # start_checker CONTAINER: a check every second, in the background, for
  # a client that waits on the health (Compose); checker_pid is its pid.
  run_check() { "${engine[@]}" healthcheck run "$1" > /dev/null 2>&1; }
  start_checker() {
    while :; do run_check "$1"; sleep 1; done 3>&- &
    checker_pid=$!
  }
  # Podman 4.3 keeps no check output that lacks a final line end: the
  # message does not reach the health log (Podman 5 keeps it).
  logged_refused=
fi
# Podman 5 keeps the message.
[[ $kind != podman ]] || ((${version%%.*} < 5)) || logged_refused=$refused
stop_checker() { [[ -z ${checker_pid:-} ]] || { kill "$checker_pid"; wait "$checker_pid"; } 2>/dev/null; checker_pid=; }

# removed CONTAINER: the container gone, whatever its state (a case's
# cleanup). A loaded engine may leave it there, which would fail the next
# case that takes its name: it is tried again, within 30 s, and where the
# container stays, what the engine said is shown.
removed() {
  wait_until 30 gone "$1" && return 0
  echo "      $1 not removed: $("${engine[@]}" rm -f "$1" 2>&1)"
  return 1
}
gone() {
  "${engine[@]}" rm -f "$1" > /dev/null 2>&1
  ! "${engine[@]}" container inspect "$1" > /dev/null 2>&1
}
# The HEALTHCHECK of an image, as JSON.
image_check() { "${engine[@]}" image inspect "$1" | jq -c '.[0].Config.Healthcheck // .[0].Healthcheck'; }
# (A run goes through quietly: Podman's complains of the systemd it finds
# none of, each time.)

# --- the cases on every target's image ------------------------------------
# They use the target's platform, arch, image, check (its HEALTHCHECK), run
# (the engine's run, for that platform, with no network) and fast (the
# check's short timing).

# The image: its platform, its user, its files, and its own HEALTHCHECK, in
# exec form (tests/e2e/check_timing_test.cpp holds the Dockerfile to the
# timeout rule).
case_image() {
  local layers=() layer files program
  expect "platform" "$(engine_image_platform "$image")" "$platform"
  expect "user (not root)" "$("${engine[@]}" image inspect "$image" | jq -r '.[0].Config.User')" "$user"
  rm -rf "$work/save" && mkdir "$work/save"
  when_finished rm -rf "$work/save"
  "${engine[@]}" save "$image" 2>/dev/null | tar -x -C "$work/save"
  for layer in $(jq -r '.[0].Layers[]' "$work/save/manifest.json"); do layers+=("$work/save/$layer"); done
  files=$(for layer in "${layers[@]}"; do tar -tv --numeric-owner -f "$layer"; done |
    awk '{ print $6 "(" $1 " " $2 ")" }' | sort -u)
  expect "files (modes, owners)" "$files" "$(cat <<EOF
run/(drwxrwxrwt 0/0)
run/healthcheck/(drwxr-xr-x ${user/:/\/})
usr/(drwxr-xr-x 0/0)
usr/local/(drwxr-xr-x 0/0)
usr/local/bin/(drwxr-xr-x 0/0)
usr/local/bin/healthcheck(-rwxr-xr-x 0/0)
usr/local/bin/service(-rwxr-xr-x 0/0)
usr/share/(drwxr-xr-x 0/0)
usr/share/doc/(drwxr-xr-x 0/0)
usr/share/doc/codesys-healthcheck/(drwxr-xr-x 0/0)
usr/share/doc/codesys-healthcheck/THIRD-PARTY-NOTICES(-rw-r--r-- 0/0)
EOF
)"
  for program in healthcheck service; do
    for layer in "${layers[@]}"; do
      tar -x -C "$work/save" -f "$layer" "usr/local/bin/$program" 2>/dev/null && break
    done
    expect_true "$program is static" \
      bash -c "readelf -l '$work/save/usr/local/bin/$program' | grep -q LOAD && ! readelf -l '$work/save/usr/local/bin/$program' | grep -q INTERP"
  done
  expect "HEALTHCHECK in exec form" "$(jq -r '.Test[0]' <<< "$check")" CMD
}

# Health that follows the runtime, in one container: the image's user on a
# writable root; no runtime, then one, then the runtime goes away while a
# check waits.
case_health() {
  local c=hc-$arch-health entry message next waiting='' gone start end
  quietly "${run[@]}" --name "$c" "${fast[@]}" "$image" || { fail "run"; return; }
  when_finished removed "$c"
  expect_health "no runtime" "$c" unhealthy || return
  entry=$(last_check "$c")
  expect "no runtime: exit code" "$(jq -r .ExitCode <<< "$entry")" 1
  expect "no runtime: the health log's output" "$(jq -r .Output <<< "$entry")" "$logged_refused"
  # Where an operator reads the message in any engine.
  message=$("${engine[@]}" exec "$c" /usr/local/bin/healthcheck --duration=0)
  expect "no runtime: exec healthcheck --duration=0 shows the dial message" \
    "${message:0:${#refused}}" "$refused"

  start_stand_in "$c" || { fail "no stand-in runtime"; return; }
  expect_health "runtime started" "$c" healthy || return
  expect "state file" "$(state_file "$c")" '{"version":"1.0","checkResult":true}'
  expect "state file's owner" "$(state_owner "$c")" "${user/:/\/}"

  # The next check finds true stored and probed, and waits; once its first
  # probe has been served, the runtime goes away during that wait. Docker
  # starts that check on its schedule, the suite does for Podman.
  next=$(($(connections) + 1))
  if [[ $kind == podman ]]; then
    run_check "$c" &
    waiting=$!
    when_finished wait "$waiting"
  fi
  wait_until 30 at_least_connections $next || { fail "the second check's probe never came"; return; }
  gone=$(date +%s.%N)
  stop_stand_in
  if ! wait_until 60 status_is "$c" unhealthy; then
    fail "runtime gone: not unhealthy in 60 s ($(health "$c"))"
    explain "$c"
    return 1
  fi
  entry=$(last_check "$c")
  start=$(seconds_of "$(jq -r .Start <<< "$entry")")
  end=$(seconds_of "$(jq -r .End <<< "$entry")")
  expect "runtime gone: unhealthy, exit code" "$(jq -r .ExitCode <<< "$entry")" 1
  expect "runtime gone: the health log's output" "$(jq -r .Output <<< "$entry")" "$logged_refused"
  expect_true "the check that was waiting reports it (started $start, runtime gone $gone)" \
    less "$start" "$gone"
  # The image's check probes every 10 s for 60 s: it ends at its next
  # probe, before its --duration has run out. (Not a bound on the time
  # from the runtime's end, which a loaded machine stretches.)
  local own_duration
  own_duration=$(jq -r '.Test[]' <<< "$check" | sed -n 's/^--duration=\([0-9]*\)s$/\1/p')
  expect_true "... at its next probe, not after --duration=${own_duration}s (ran $start to $end)" \
    less "$(awk -v e="$end" -v s="$start" 'BEGIN { print e - s }')" "${own_duration:-0}"
}

# case_stop NAME OPTIONS HOW...: service, run with OPTIONS (- for none),
# waits for its signals; the engine stops it HOW (stop, kill -s INT), and
# it ends with 0 well inside the engine's grace.
case_stop() {
  local c=hc-$arch-$1 options=$2 option_words=()
  shift 2
  [[ $options == - ]] && options=''
  read -ra option_words <<< "$options"
  quietly "${run[@]}" --name "$c" "${option_words[@]}" "$image" || { fail "run"; return; }
  when_finished removed "$c"
  [[ -n $(waiting_service "$c" "${options:+init}") ]] || { fail "service not waiting"; return; }
  stop_case "run${options:+ $options}" "$c" "$@"
}

# case_run_with OPTIONS WANT OUTPUT EXTRA: run with OPTIONS and a stand-in
# runtime, the health status WANT with the health log's output OUTPUT (as
# JSON); EXTRA "owner+privileges+stop": the state file's owner, the
# privileges and the engine's stop too.
case_run_with() {
  local options=$1 want=$2 output=$3 extra=$4 c=hc-$arch-run-with option_words=()
  read -ra option_words <<< "$options"
  quietly "${run[@]}" --name "$c" "${fast[@]}" "${option_words[@]}" "$image" || { fail "run"; return; }
  when_finished removed "$c"
  start_stand_in "$c" || { fail "no stand-in runtime"; return; }
  when_finished stop_stand_in
  expect_health "health" "$c" "$want" || return
  expect "$want, health log's output" "$(jq -c .Output <<< "$(last_check "$c")")" "$output"
  [[ $extra == owner+privileges+stop ]] || return 0
  expect "state file's owner" "$(state_owner "$c")" "${user/:/\/}"
  expect "service has no capabilities and cannot gain any" "$(privileges "$c")" "0000000000000000 1"
  [[ -n $(waiting_service "$c" -) ]] || { fail "service not waiting"; return; }
  stop_case "hardened" "$c" stop
}

# --- the cases on the runtime's own image (native) -------------------------
# The check in the runtime's own image, built by deploy/Dockerfile as it
# stands on the native image, with the suite's stand-in runtime as the
# runtime (tests/engines/stand-in-runtime.Dockerfile): `exec ...
# stand_in_server hang` makes it hang, `... resume` answer again; its
# argument "silent" makes a runtime that never answers.
readonly runtime_image=hc-suite-runtime:amd64
# build_runtime_image TAG USER: the runtime's image, its runtime run as USER.
build_runtime_image() {
  local context=$work/runtime-context
  mkdir -p "$context" &&
    cp "$stand_in" "$context/stand_in_server" &&
    cp "$source_dir/deploy/Dockerfile" "$source_dir/tests/engines/stand-in-runtime.Dockerfile" "$context/" &&
    runtime_image_build hc-suite:amd64 "$1" "$context" "$2" engine_build
}
state_is() { [[ $("${engine[@]}" inspect -f '{{.State.Status}}' "$1") == "$2" ]]; }
# run_runtime NAME OPTIONS...: the runtime image, run with the check's short
# timing; removed when the case ends.
run_runtime() {
  local c=$1
  shift
  fast_options "$(image_check "$runtime_image")"
  quietly "${engine[@]}" run -d --network none --name "$c" "${fast[@]}" "$@" "$runtime_image" ||
    { fail "run"; return 1; }
  when_finished removed "$c"
  # The first check only once the runtime listens: with no start period, a
  # check before that fails, and Podman 5 acted on it (--health-on-failure
  # killed the container before it was ever healthy).
  wait_until 30 eval '"${engine[@]}" logs "$c" 2>&1 | grep -q listening' ||
    { fail "the runtime did not listen in 30 s"; return 1; }
}

# A runtime that runs as a user of its own (USER in its image): the recipe
# gives that user the state directory (RUNTIME_USER), and Docker's check,
# which runs as the runtime's user, keeps its verdict there. Left as
# root's, every check fails at storing its verdict: never healthy, and
# nothing in the health log. Podman runs the check as root, whoever owns
# the directory.
case_runtime_user() {
  local users=$1 want=$2 image=hc-suite-runtime:user-${1//[:\/]/-} c=hc-runtime-user check_user=${1%/*}
  [[ $kind == docker ]] || want=healthy check_user=0:0
  build_runtime_image "$image" "$users" > "$work/build.log" 2>&1 ||
    { fail "the runtime's image, USER ${users%/*}, RUNTIME_USER ${users#*/}"; cat "$work/build.log"; return; }
  fast_options "$(image_check "$image")"
  quietly "${engine[@]}" run -d --network none --name $c "${fast[@]}" "$image" || { fail "run"; return; }
  when_finished removed $c
  expect_health "USER ${users%/*}, RUNTIME_USER ${users#*/}" $c "$want" || return
  expect "the health log's output" "$(jq -c .Output <<< "$(last_check $c)")" '""'
  [[ $want == healthy ]] || return 0
  expect "the state file's owner, the check's user" "$(state_owner $c)" "${check_user/:/\/}"
  expect "state file" "$(state_file $c)" '{"version":"1.0","checkResult":true}'
  [[ $kind == docker ]] || return 0
  # The manual's read-only root for such a runtime: a tmpfs of its user's.
  removed $c
  quietly "${engine[@]}" run -d --network none --name $c "${fast[@]}" --read-only \
    --tmpfs "/run/healthcheck:uid=${check_user%:*},gid=${check_user#*:}" "$image" || { fail "run --read-only"; return; }
  expect_health "--read-only, a tmpfs on /run/healthcheck of the runtime's user" $c healthy
}

# --- what the troubleshooting table shows, symptom by symptom --------------
# layer BASE TAG LINES...: an image of BASE with the Dockerfile LINES on
# top (the build context holds bad.json, a damaged state file).
layer() {
  local base=$1 tag=$2 context=$work/layer
  shift 2
  mkdir -p "$context" && printf 'not json\n' > "$context/bad.json" &&
    printf '%s\n' "FROM $base" "$@" > "$context/Dockerfile" &&
    engine_build -t "$tag" "$context"
}
readonly fast_check='HEALTHCHECK --interval=1s --timeout=30s --start-period=1ms --retries=1 CMD'
# The state file damaged: every run exits 1 without probing, with nothing in
# the health log, and the file is left as it was; the manual's fix (a good
# record copied over it) makes it healthy again.
case_damaged_state() {
  local c=hc-symptom-damaged
  layer "$runtime_image" hc-symptom:damaged \
    "COPY bad.json /run/healthcheck/healthcheckstorage.json" \
    "$fast_check [\"/usr/local/bin/healthcheck\", \"--period=1s\", \"--duration=3s\"]" || { fail "build"; return; }
  quietly "${engine[@]}" run -d --network none --name $c hc-symptom:damaged || { fail "run"; return; }
  when_finished removed $c
  expect_health "a damaged state file" $c unhealthy || return
  expect "... the health log's output" "$(jq -c .Output <<< "$(last_check $c)")" '""'
  expect "... no probe made" "$("${engine[@]}" logs $c 2>&1 | grep -c '^connection')" 0
  expect "... the file left as it was" "$(state_file $c)" "not json"
  printf '{"version":"1.0","checkResult":false}' > "$work/good.json"
  "${engine[@]}" cp "$work/good.json" $c:/run/healthcheck/healthcheckstorage.json || { fail "cp of a good record"; return; }
  expect_health "a good record copied over it" $c healthy
}
# A runtime slow to start, with no start period to cover it: unhealthy at
# once, the dial message in the health log (where the engine keeps it).
case_slow_start() {
  local c=hc-symptom-slow
  fast_options "$(image_check "$runtime_image")"
  quietly "${engine[@]}" run -d --network none --name $c "${fast[@]}" "$runtime_image" late 300 ||
    { fail "run"; return; }
  when_finished removed $c
  expect_health "a runtime that listens only after 300 s" $c unhealthy || return
  expect "... the health log's output" "$(jq -r .Output <<< "$(last_check $c)")" "$logged_refused"
}
# A gateway name that does not resolve: the lookup's message.
starts_with() { [[ $1 == "$2"* ]]; }
case_no_such_name() {
  local c=hc-symptom-name output
  layer "$runtime_image" hc-symptom:name \
    "$fast_check [\"/usr/local/bin/healthcheck\", \"--gateway-address=no-such-host.invalid\", \"--period=1s\", \"--duration=0\"]" ||
    { fail "build"; return; }
  quietly "${engine[@]}" run -d --network none --name $c hc-symptom:name || { fail "run"; return; }
  when_finished removed $c
  expect_health "a name that does not resolve" $c unhealthy || return
  output=$(jq -r .Output <<< "$(last_check $c)")
  if [[ -n $logged_refused ]]; then
    expect_true "... the health log: the lookup's message [$output]" \
      starts_with "$output" "Error ResolveTCPAddr tcp: lookup no-such-host.invalid"
  else
    expect "... the health log's output (Podman 4 keeps none without a line end)" "$output" ""
  fi
}
# Podman's own OCI format keeps no HEALTHCHECK: the container has no check.
case_oci_image() {
  local c=hc-symptom-oci
  runtime_image_build hc-suite:amd64 hc-symptom:oci "$work/runtime-context" 0:0 \
    quietly "${engine[@]}" build -q --format oci || { fail "build --format oci"; return; }
  expect "an image in Podman's OCI format: its HEALTHCHECK" "$(image_check hc-symptom:oci)" null
  quietly "${engine[@]}" run -d --network none --name $c hc-symptom:oci || { fail "run"; return; }
  when_finished removed $c
  expect_true "... a container with no check to run" fails run_check $c
}

# memory_group PID: the memory cgroup of process PID, cgroup v2's or v1's.
memory_group() {
  if [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
    echo "/sys/fs/cgroup$(awk -F: '$1 == 0 { print $3 }' "/proc/$1/cgroup")"
  else
    echo "/sys/fs/cgroup/memory$(awk -F: '$2 == "memory" { print $3 }' "/proc/$1/cgroup")"
  fi
}
# memory_limit GROUP EXTRA: GROUP limited to EXTRA bytes above what it
# holds once the kernel took back what it can (its page cache and
# caches), while the runtime is alone in it (an exec of the check in it
# has memory of its own that goes with it); false while it is not.
memory_limit() {
  local files=(memory.usage_in_bytes memory.limit_in_bytes) use
  [[ -f $1/memory.current ]] && files=(memory.current memory.max)
  [[ $(grep -c . "$1/cgroup.procs") == 1 ]] || return 1
  # v2 reclaims on request; v1 reclaims what it can for a limit it then
  # refuses (EBUSY), below the runtime's own pages.
  if [[ -f $1/memory.reclaim ]]; then
    echo 1G > "$1/memory.reclaim"
  else
    echo 4096 > "$1/${files[1]}"
  fi 2> /dev/null
  use=$(cat "$1/${files[0]}")
  [[ $(grep -c . "$1/cgroup.procs") == 1 ]] && echo $((use + $2)) > "$1/${files[1]}"
}
# memory_oom_kills GROUP: how many of its processes the kernel killed.
memory_oom_kills() {
  if [[ -f $1/memory.events ]]; then awk '$1 == "oom_kill" { print $2 }' "$1/memory.events"
  else awk '$1 == "oom_kill" { print $2 }' "$1/memory.oom_control"; fi
}
# killed_exec ENTRY: the health-log entry of an exec that the kernel killed.
killed_exec() {
  case $kind in
    docker) [[ $(jq -r .ExitCode <<< "$1") == 137 && $(jq -r .Output <<< "$1") == "" ]] ||
      [[ $(jq -r .Output <<< "$1") =~ ^"OCI runtime exec failed: ".*"(possibly OOM-killed)" ]] ;;
    podman) [[ $(jq -c '[.ExitCode, .Output]' <<< "$1") == '[1,""]' ]] ;;
  esac
}
# A memory limit that leaves the check no room for its exec: the
# runtime's container held to what it uses, as a runtime that has grown to
# its limit holds it. The kernel kills the engine's exec as it starts the
# check (runc's init), so the health log shows a killed exec with no
# output (Docker: exit code 137, or its "OCI runtime exec failed: ...
# (possibly OOM-killed)"; Podman: exit code 1); the manual's fix, room
# above the runtime's use, makes it healthy again.
case_memory_full() {
  local c=hc-symptom-memory group entry
  layer "$runtime_image" hc-symptom:memory \
    "$fast_check [\"/usr/local/bin/healthcheck\", \"--period=1s\", \"--duration=0\"]" || { fail "build"; return; }
  # (From the suite's own folder: Podman's conmon leaves a file "oom" in
  # its working folder when the kernel kills in the container for memory.)
  (cd "${TMPDIR:-/tmp}" && quietly "${engine[@]}" run -d --network none --name $c --memory=64m --memory-swap=64m \
    hc-symptom:memory) || { fail "run"; return; }
  when_finished removed $c
  expect_health "a memory limit of 64 MiB" $c healthy || return
  group=$(memory_group "$("${engine[@]}" inspect -f '{{.State.Pid}}' $c)")
  wait_until 10 memory_limit "$group" $((256 << 10)) ||
    { fail "the limit 256 KiB above the container's own use ($group)"; return; }
  expect_health "the limit 256 KiB above the container's own use" $c unhealthy || return
  entry=$(last_check $c)
  expect_true "... the health log: a killed exec, no output [$entry]" killed_exec "$entry"
  expect_true "... the container's cgroup: an OOM kill" eval '(($(memory_oom_kills "$group") > 0))'
  wait_until 10 memory_limit "$group" $((16 << 20)) || { fail "16 MiB above the container's use"; return; }
  expect_health "16 MiB above the container's use" $c healthy
}

# Docker alone only shows the health and tells of it: its events, one on
# each change (none for "starting"), for a monitor to act on.
case_events() {
  local c=hc-events events=$work/events.log pid
  "${engine[@]}" events --filter container=$c --filter event=health_status \
    --format '{{.Status}}' > "$events" 2>&1 &
  pid=$!
  when_finished "kill $pid 2>/dev/null; wait $pid 2>/dev/null"
  run_runtime $c || return
  expect_health "started" $c healthy || return
  "${engine[@]}" exec $c /usr/local/bin/stand_in_server hang || { fail "exec stand_in_server hang"; return; }
  expect_health "the runtime hangs" $c unhealthy || return
  "${engine[@]}" exec $c /usr/local/bin/stand_in_server resume || { fail "exec stand_in_server resume"; return; }
  expect_health "the runtime answers again" $c healthy || return
  wait_until 10 eval '(($(grep -c . "$events") >= 3))'
  expect "the events" "$(cat "$events")" \
    "$(printf 'health_status: %s\n' healthy unhealthy healthy)"
}

# Time to unhealthy, measured once for a runtime that refuses (the sidecar
# image, its stand-in runtime ended) and for one that hangs (the runtime's
# own image), at the image's settings (docker/Dockerfile) scaled by 1/5,
# beside what they allow by scripts/check-timing's model (docs/deploying.md
# explains it). The failure comes at a random point of a healthy cycle (a
# run of the duration, then the interval). No start period: BuildKit
# would keep the base image's, and the model has none.
# timed_settings: the native image's HEALTHCHECK, as the engine reads it,
# scaled by 1/5: sets interval, period, duration and retries.
timed_settings() {
  read -r interval period duration retries _ <<< "$(check_settings hc-suite:amd64)" && [[ -n $retries ]] ||
    return 1
  read -r interval period duration <<< "$(awk -v i="$interval" -v p="$period" -v d="$duration" \
    'BEGIN { print i / 5, p / 5, d / 5 }')"
}
ms() { awk -v s="$1" 'BEGIN { printf "%dms", s * 1000 }'; }
build_timed() {
  local context=$work/timed
  mkdir -p "$context" || return 1
  cat > "$context/Dockerfile" <<EOF
ARG IMAGE
FROM \${IMAGE}
HEALTHCHECK --interval=$(ms "$interval") --timeout=30s --start-period=1ms --retries=$retries \\
  CMD ["/usr/local/bin/healthcheck", "--period=$(ms "$period")", "--duration=$(ms "$duration")"]
EOF
  engine_build --build-arg "IMAGE=$1" -t "$2" "$context"
}
case_time_to_unhealthy() {
  local how=$1 c=hc-timed-$1 image=hc-timed-$1 begin took typical worst interval period duration retries
  timed_settings || { fail "the native image's HEALTHCHECK: $(image_check hc-suite:amd64)"; return; }
  read -r typical worst <<< "$("$source_dir/scripts/check-timing" "$how" "$interval" "$period" "$duration" "$retries")"
  if [[ $how == refused ]]; then
    build_timed hc-suite:amd64 "$image" || { fail "build"; return; }
  else
    build_timed $runtime_image "$image" || { fail "build"; return; }
  fi
  quietly "${engine[@]}" run -d --network none --name "$c" "$image" || { fail "run"; return; }
  when_finished "\"\${engine[@]}\" rmi $image > /dev/null 2>&1"  # after the container
  when_finished removed "$c"
  if [[ $how == refused ]]; then
    start_stand_in "$c" || { fail "no stand-in runtime"; return; }
  fi
  expect_health "started" "$c" healthy || return
  sleep "$(awk -v r=$RANDOM -v i="$interval" -v d="$duration" 'BEGIN { print (r % 1000) / 1000 * (i + d) }')"
  begin=$(date +%s.%N)
  if [[ $how == refused ]]; then
    stop_stand_in
  else
    "${engine[@]}" exec "$c" /usr/local/bin/stand_in_server hang || { fail "exec stand_in_server hang"; return; }
  fi
  health_bound=$((2 * worst + 30)) expect_health "the runtime $how" "$c" unhealthy || return
  took=$(awk -v b="$begin" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - b }')
  echo "      ${took} s to unhealthy; the settings allow $typical s typically, $worst s at worst"
  # (The margin: each run's exec costs the engine more on a loaded
  # machine.)
  expect_true "... within what the settings allow, and a margin" less "$took" $((worst + 30))
}

# Docker 25 and later: a start interval (--health-start-interval) runs the
# checks of the start period more often. The image carries none (Debian
# 12's builder refuses the flag); this shows what one would gain: the
# runtime's own image at its own settings, with and without one, and the
# time from the container's start to its first check and to healthy, by
# the engine's own clock.
first_check() {
  local c=$1 started entry
  started=$(seconds_of "$("${engine[@]}" inspect -f '{{.State.StartedAt}}' "$c")")
  entry=$("${engine[@]}" inspect "$c" | jq -c '[.[0].State.Health.Log[] | select(.ExitCode == 0)][0]')
  awk -v s="$started" -v b="$(seconds_of "$(jq -r .Start <<< "$entry")")" \
    -v e="$(seconds_of "$(jq -r .End <<< "$entry")")" 'BEGIN { printf "%.1f %.1f", b - s, e - s }'
}
case_start_interval() {
  local c=hc-start-interval plain with
  quietly "${engine[@]}" run -d --network none --name $c-none "$runtime_image" || { fail "run"; return; }
  when_finished removed $c-none
  quietly "${engine[@]}" run -d --network none --name $c-1s --health-start-interval=1s "$runtime_image" ||
    { fail "run --health-start-interval=1s"; return; }
  when_finished removed $c-1s
  expect_health "without a start interval" $c-none healthy || return
  expect_health "with --health-start-interval=1s" $c-1s healthy || return
  read -r -a plain <<< "$(first_check $c-none)"
  read -r -a with <<< "$(first_check $c-1s)"
  echo "      from the start to the first check and to healthy: ${plain[0]} s and ${plain[1]} s" \
    "at the interval of 5 s; ${with[0]} s and ${with[1]} s with a start interval of 1 s"
  expect_true "without one, the first check waits for the interval (5 s)" less 4.5 "${plain[0]}"
  expect_true "with one, the first check comes before the interval" less "${with[0]}" 4.5
}

# case_on_failure ACTION: Podman run with --health-on-failure=ACTION,
# healthy; the runtime hangs; after the next check, Podman has acted.
case_on_failure() {
  local action=$1 c=hc-on-failure-$1 started
  run_runtime "$c" --health-on-failure="$action" || return
  expect_health "started" "$c" healthy || return
  started=$("${engine[@]}" inspect -f '{{.State.StartedAt}}' "$c")
  "${engine[@]}" exec "$c" /usr/local/bin/stand_in_server hang || { fail "exec stand_in_server hang"; return; }
  run_check "$c"  # fails at the hung runtime's read time-out; Podman acts on it
  case $action in
    kill | stop)
      if ! wait_until 30 state_is "$c" exited; then
        fail "a hung runtime: the container did not end in 30 s ($("${engine[@]}" inspect -f '{{.State.Status}}' "$c"))"
        explain "$c"
        return 1
      fi
      expect "a hung runtime: the container ended, exit code" \
        "$("${engine[@]}" inspect -f '{{.State.ExitCode}}' "$c")" "$([[ $action == kill ]] && echo 137 || echo 0)"
      ;;
    restart)
      expect_health "a hung runtime: restarted" "$c" healthy || return
      expect_true "... a new start of the container" \
        fails test "$("${engine[@]}" inspect -f '{{.State.StartedAt}}' "$c")" == "$started"
      ;;
  esac
}

# deploy/codesys-runtime-pod.yaml as it stands through `podman kube play`,
# which reads a Pod as Kubernetes does, with the runtime's image, a runtime
# that listens only 90 s after its start (a large PLC application on a slow
# device) and the liveness probe's short times: whether the probes stay in
# exec form, which an image without a shell needs, whether the startup
# probe keeps the slow runtime from being restarted, and whether a hung
# runtime is restarted, its data kept. The Pod is on the host's network
# (the suite's own namespace), reached at the device's address; its host
# folders are the suite's. The suite runs the checks, at the startup
# probe's period while the runtime starts.
readonly late_start=90
case_kube_play() {
  local pod=$work/pod.yaml c=codesys-runtime-codesys-runtime test startup started every begin _
  local no_budget="Podman gives the Pod's container none"
  rm -rf "$work/pod-folders" && mkdir -p "$work/pod-folders"
  sed -e "s|^\( *\)image: .*|\1image: $runtime_image\n\1args: [\"late\", \"$late_start\"]|" \
    -e "s|path: /var/lib/codesys-runtime/|path: $work/pod-folders/|" \
    -e 's/--period=10s/--period=1s/' -e 's/--duration=60s/--duration=3s/' deploy/codesys-runtime-pod.yaml > "$pod"
  grep -q livenessProbe "$pod" && grep -q startupProbe "$pod" || { fail "no startup and liveness probes in the Pod"; return; }
  expect "the Pod on the host's network" "$(grep -c '^  hostNetwork: true$' "$pod")" 1
  when_finished "\"\${engine[@]}\" kube down $pod > /dev/null 2>&1"
  quietly "${engine[@]}" kube play "$pod" || { fail "kube play"; return; }
  test=$("${engine[@]}" inspect "$c" | jq -c '.[0].Config.Healthcheck.Test')
  echo "      the liveness probe as Podman runs it: $test"
  if ((${version%%.*} < 5)); then
    expect "Podman 4 makes the exec probe a shell command" "$(jq -r '.[0]' <<< "$test")" CMD-SHELL
    expect_true "... which an image without a shell cannot run: the check fails" fails run_check "$c"
    return
  fi
  expect "the liveness probe in exec form" "$test" \
    '["CMD","/usr/local/bin/healthcheck","--period=1s","--duration=3s"]' || return
  startup=$("${engine[@]}" inspect "$c" | jq -c '.[0].Config.StartupHealthCheck.Test')
  expect "the startup probe in exec form" "$startup" '["CMD","/usr/local/bin/healthcheck","--duration=0"]' || return
  # The slow runtime: a check at each of the startup probe's periods, until
  # it answers; it is never restarted.
  every=$(sed -n '/startupProbe:/,/periodSeconds:/s/^ *periodSeconds: *//p' "$pod")
  started=$("${engine[@]}" inspect -f '{{.State.StartedAt}}' "$c")
  begin=$SECONDS
  until run_check "$c" || ((SECONDS - begin > late_start + 60)); do sleep "$every"; done
  expect "a runtime that listens after ${late_start} s: healthy" "$(health "$c")" healthy || { explain "$c"; return; }
  echo "      healthy $((SECONDS - begin)) s after the Pod was played"
  expect "... and never restarted" "$("${engine[@]}" inspect -f '{{.State.StartedAt}}' "$c")" "$started" || return
  expect_reached "the Pod's runtime"
  first_state "the Pod's runtime" "$c" || return
  expect_realtime "the Pod's runtime" "$c"
  "${engine[@]}" exec "$c" /usr/local/bin/stand_in_server hang || { fail "exec stand_in_server hang"; return; }
  for _ in 1 2 3; do run_check "$c"; done  # failureThreshold 2
  if wait_until 30 eval '[[ $("${engine[@]}" inspect -f "{{.State.StartedAt}}" "$c") != "$started" ]]'; then
    pass "a hung runtime: restarted"
  else
    fail "a hung runtime: not restarted in 30 s ($(health "$c"), $("${engine[@]}" inspect -f '{{.State.Status}}' "$c"))"
    return
  fi
  expect_kept "after the restart" "$first_state" "$c"
  # A device's reboot: the Pod made anew finds the host's folders.
  quietly "${engine[@]}" kube down "$pod" && quietly "${engine[@]}" kube play "$pod" ||
    { fail "kube down, then kube play again"; return; }
  expect_kept "the Pod made anew (a reboot)" "$first_state" "$c"
}

# --- Compose ---------------------------------------------------------------
# compose_in PROJECT FILE... -- ARGS...: docker-compose on the engine's API,
# bounded.
compose_in() {
  local project=$1 files=()
  shift
  while [[ $1 != -- ]]; do files+=("--file=$1"); shift; done
  shift
  timeout 300 env DOCKER_HOST="$engine_api_host" docker-compose --project-name "$project" "${files[@]}" "$@"
}

# docker/compose.yaml as it stands, with the suite's timing and no network.
case_compose_file() {
  local override=$work/compose.override.yaml c
  compose_in hc-suite docker/compose.yaml -- config -q || { fail "compose.yaml is not valid"; return; }
  pass "compose.yaml is valid"
  cat > "$override" <<'YAML'
services:
  codesys-healthcheck:
    network_mode: none
    healthcheck:
      interval: 1s
      start_period: 1ms
YAML
  "${engine[@]}" tag hc-suite:amd64 codesys-healthcheck:1.0.0
  when_finished "compose_in hc-suite docker/compose.yaml $override -- down > /dev/null 2>&1"
  compose_in hc-suite docker/compose.yaml "$override" -- up -d > "$work/compose.log" 2>&1 ||
    { fail "up"; cat "$work/compose.log"; return; }
  c=$(compose_in hc-suite docker/compose.yaml "$override" -- ps -q codesys-healthcheck)
  expect "the user, a read-only root with a tmpfs on /run, init" \
    "$("${engine[@]}" inspect "$c" | jq -c '.[0] | [.Config.User, .HostConfig.ReadonlyRootfs, (.HostConfig.Tmpfs | has("/run")), .HostConfig.Init]')" \
    '["65532:65532",true,true,true]'
  expect "no capabilities, none to gain" "$(privileges "$c")" "0000000000000000 1"
  start_stand_in "$c" || { fail "no stand-in runtime"; return; }
  when_finished stop_stand_in
  expect_health "health" "$c" healthy
}

# Start-up in order, by deploy/compose.yaml as it stands: its client
# (`condition: service_healthy`) starts only once the runtime is healthy;
# with a runtime that never answers, `up` fails and it never starts. The
# runtime's own image with the check's short timing, the client the
# image's service, both without a network (ordered.yaml, on top).
export CODESYS_RUNTIME_IMAGE=hc-suite-runtime:amd64 PLC_CLIENT_IMAGE=hc-suite:amd64
write_ordered() {
  cat > "$work/ordered.yaml" <<'YAML'
services:
  runtime:
    network_mode: none
    healthcheck:
      test: ["CMD", "/usr/local/bin/healthcheck", "--period=1s", "--duration=3s"]
      interval: 1s
      timeout: 10s
      retries: 1
  plc-client:
    network_mode: none
YAML
  printf 'services:\n  runtime:\n    command: ["silent"]\n' > "$work/broken.yaml"
}
# The dependent's containers that have run: their start times.
dependent_starts() {
  local c
  for c in $("${engine[@]}" ps -aq --filter "label=com.docker.compose.project=$1" \
    --filter label=com.docker.compose.service=plc-client); do
    "${engine[@]}" inspect "$c" | jq -r '.[0].State.StartedAt' | grep -v '^0001-'
  done
}
# compose_container PROJECT SERVICE: the name Compose gives the service's
# first container (1.29: PROJECT_SERVICE_1; v2: PROJECT-SERVICE-1), for
# Podman's checker, which can start before the container exists.
compose_container() {
  if [[ $compose_version == 1.* ]]; then echo "$1_$2_1"; else echo "$1-$2-1"; fi
}
case_compose_ordered() {
  local project=hc-ordered runtime healthy_at started
  start_checker "$(compose_container $project runtime)"
  when_finished stop_checker
  when_finished "compose_in $project deploy/compose.yaml $work/ordered.yaml -- down > /dev/null 2>&1"
  compose_in $project deploy/compose.yaml "$work/ordered.yaml" -- up -d > "$work/compose.log" 2>&1 ||
    { fail "up"; cat "$work/compose.log"; return; }
  runtime=$(compose_in $project deploy/compose.yaml "$work/ordered.yaml" -- ps -q runtime)
  expect "the runtime: healthy" "$(health "$runtime")" healthy || return
  healthy_at=$(seconds_of "$("${engine[@]}" inspect "$runtime" | jq -r '[.[0].State.Health.Log[] | select(.ExitCode == 0)][0].End')")
  started=$(dependent_starts $project)
  [[ -n $started ]] || { fail "the dependent did not start"; return; }
  expect_true "the dependent started ($started) after the runtime's first healthy check ($healthy_at)" \
    less "$healthy_at" "$(seconds_of "$started")"
}
case_compose_broken() {
  local project=hc-broken runtime output status
  start_checker "$(compose_container $project runtime)"
  when_finished stop_checker
  when_finished "compose_in $project deploy/compose.yaml $work/ordered.yaml $work/broken.yaml -- down > /dev/null 2>&1"
  output=$(compose_in $project deploy/compose.yaml "$work/ordered.yaml" "$work/broken.yaml" -- up -d 2>&1)
  status=$?
  expect "up: fails" "$status" 1
  expect_true "... for the runtime's health [$(grep -m1 unhealthy <<< "$output")]" grep -q 'is unhealthy' <<< "$output"
  runtime=$(compose_in $project deploy/compose.yaml "$work/ordered.yaml" "$work/broken.yaml" -- ps -q runtime)
  expect "the runtime: unhealthy" "$(health "$runtime")" unhealthy
  expect "the dependent never started" "$(dependent_starts $project)" ""
}
# Compose 1.29 has no `restart: true` in depends_on (it came in v2.17), nor
# `up --wait` (v2).
case_compose_restart() {
  printf 'services:\n  plc-client:\n    depends_on:\n      runtime:\n        condition: service_healthy\n        restart: true\n' \
    > "$work/restart.yaml"
  expect_true "config rejects restart: true in depends_on" \
    fails compose_in hc-restart deploy/compose.yaml "$work/ordered.yaml" "$work/restart.yaml" -- config -q 2>/dev/null
}
# Compose v2: `up --wait runtime` returns once the runtime is healthy, and
# fails for one that never answers; `restart: true` in depends_on is
# accepted. (Not the dependent: its own check finds no runtime in its
# network.)
case_compose_wait() {
  local project=hc-wait runtime status
  start_checker "$(compose_container $project runtime)"
  when_finished stop_checker
  when_finished "compose_in $project deploy/compose.yaml $work/ordered.yaml -- down > /dev/null 2>&1"
  compose_in $project deploy/compose.yaml "$work/ordered.yaml" -- up -d --wait runtime > "$work/compose.log" 2>&1
  status=$?
  runtime=$(compose_in $project deploy/compose.yaml "$work/ordered.yaml" -- ps -q runtime)
  expect "up --wait: returns 0" "$status" 0 || { cat "$work/compose.log"; return; }
  expect "... with the runtime healthy" "$(health "$runtime")" healthy
  stop_checker
  compose_in $project deploy/compose.yaml "$work/ordered.yaml" -- down > /dev/null 2>&1
  start_checker "$(compose_container hc-wait-broken runtime)"
  when_finished "compose_in hc-wait-broken deploy/compose.yaml $work/ordered.yaml $work/broken.yaml -- down > /dev/null 2>&1"
  compose_in hc-wait-broken deploy/compose.yaml "$work/ordered.yaml" "$work/broken.yaml" -- up -d --wait runtime > "$work/compose.log" 2>&1
  status=$?
  expect_true "up --wait: fails for a runtime that never answers [$(grep -m1 -i unhealthy "$work/compose.log")]" \
    test "$status" != 0
  printf 'services:\n  plc-client:\n    depends_on:\n      runtime:\n        condition: service_healthy\n        restart: true\n' \
    > "$work/restart.yaml"
  expect_true "config accepts restart: true in depends_on" \
    compose_in hc-restart deploy/compose.yaml "$work/ordered.yaml" "$work/restart.yaml" -- config -q
}
