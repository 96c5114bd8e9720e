#!/usr/bin/env bats
# The check in the runtime's own image, in an engine of the file's own:
# setup_file starts the engine (Docker, or Podman with HC_ENGINE=podman),
# builds the native image (docker/Dockerfile, the programs of
# build/default) and the runtime's image over it by deploy/Dockerfile as
# it stands, with the suite's stand-in runtime as the runtime
# (tests/engines/stand-in-runtime.Dockerfile: `exec ... stand_in_server
# hang` makes it hang, `... resume` answer again; its argument "silent"
# makes a runtime that never answers), and, for Compose, the engine's API
# socket. The cases are what the troubleshooting table shows, symptom by
# symptom, and what acts on the check's verdict: Docker's health events,
# Podman's --health-on-failure and kube play, and Compose, which starts a
# dependent service only once the runtime is healthy. teardown removes
# what a case made. tests/engines/engine-suite.sh runs this file after
# images.bats; alone:
#   unshare --mount --net --propagation private bats tests/engines/runtime.bats

# shellcheck source=tests/engines/helpers.bash
source "${source_dir:-$BATS_TEST_DIRNAME/../..}/tests/engines/helpers.bash"
platform=linux/amd64 image=hc-suite:amd64
readonly runtime_image=hc-suite-runtime:amd64
[[ -n ${compose_version:-} ]] || compose_version=$(docker-compose version --short 2>/dev/null)
compose_version=${compose_version%%[+~-]*}
# Compose starts the runtime's image and the client's (deploy/compose.yaml).
export CODESYS_RUNTIME_IMAGE=$runtime_image PLC_CLIENT_IMAGE=$image

# build_runtime_image TAG USER: the runtime's image, its runtime run as USER.
build_runtime_image() {
  local context=$work/runtime-context
  mkdir -p "$context" &&
    cp "$stand_in" "$context/stand_in_server" &&
    cp "$source_dir/deploy/Dockerfile" "$source_dir/tests/engines/stand-in-runtime.Dockerfile" "$context/" &&
    runtime_image_build "$image" "$1" "$context" "$2" engine_build
}

setup_file() {
  engine_suite_setup || return
  work=$engine_work
  { engine_build_image "$platform" build/default "$image" && build_runtime_image "$runtime_image" 0:0; } \
    > "$BATS_FILE_TMPDIR/build.log" 2>&1 ||
    { fail "the runtime image, built by deploy/Dockerfile, failed: $(cat "$BATS_FILE_TMPDIR/build.log")"; return; }
  # Compose talks to the engine's API socket: Docker's own, or Podman's
  # service (a child of this process, which teardown_file stops).
  if engine_api_socket > "$BATS_FILE_TMPDIR/api.log" 2>&1; then
    export engine_api_host
  fi
}

# --- helpers of these cases -------------------------------------------------
state_is() { [[ $("${engine[@]}" inspect -f '{{.State.Status}}' "$1") == "$2" ]]; }
started_at() { "${engine[@]}" inspect -f '{{.State.StartedAt}}' "$1"; }
# run_runtime NAME OPTIONS... [-- ARGS...]: the runtime's image, run with
# the check's short timing and no network, listening (the first check
# only once it does: with no start period, a check before that fails, and
# Podman 5 acted on it: --health-on-failure killed the container before it
# was ever healthy).
run_runtime() {
  local c=$1
  shift
  fast_options "$(image_check "$runtime_image")"
  run_engine run -d --network none --name "$c" "${fast[@]}" "$@" "$runtime_image"
  wait_until "$bound_settle" eval '"${engine[@]}" logs "$c" 2>&1 | grep -q listening' || fail "the runtime did not listen in $bound_settle s"
}
# layer BASE TAG LINES...: an image of BASE with the Dockerfile LINES on
# top (the build context holds bad.json, a damaged state file).
layer() {
  local base=$1 tag=$2 context=$BATS_TEST_TMPDIR/layer
  shift 2
  mkdir -p "$context" && printf 'not json\n' > "$context/bad.json" &&
    printf '%s\n' "FROM $base" "$@" > "$context/Dockerfile" &&
    engine_build -t "$tag" "$context"
}
readonly fast_check='HEALTHCHECK --interval=1s --timeout=30s --start-period=1ms --retries=1 CMD'
starts_with() { [[ $1 == "$2"* ]]; }

# --- a runtime of its own user ------------------------------------------------
# runtime_user RUNTIME_USER/STATE_OWNER WANT: the recipe gives the runtime's
# user the state directory (RUNTIME_USER), and Docker's check, which runs
# as the runtime's user, keeps its verdict there. Left as root's, every
# check fails at storing its verdict: never healthy, and nothing in the
# health log. Podman runs the check as root, whoever owns the directory.
runtime_user() {
  local users=$1 want=$2 tag=hc-suite-runtime:user-${1//[:\/]/-} c=hc-runtime-user-$BATS_TEST_NUMBER check_user=${1%/*}
  [[ $kind == docker ]] || want=healthy check_user=0:0
  build_runtime_image "$tag" "$users" > "$BATS_TEST_TMPDIR/build.log" 2>&1 ||
    fail "the runtime's image, USER ${users%/*}, RUNTIME_USER ${users#*/}: $(cat "$BATS_TEST_TMPDIR/build.log")"
  fast_options "$(image_check "$tag")"
  run_engine run -d --network none --name "$c" "${fast[@]}" "$tag"
  expect_health "USER ${users%/*}, RUNTIME_USER ${users#*/}" "$c" "$want"
  assert_equal "$(last_check "$c" | jq -c .Output)" '""'
  [[ $want == healthy ]] || return 0
  # The state file, of the check's user.
  assert_equal "$(state_owner "$c")" "${check_user/:/\/}"
  assert_equal "$(state_file "$c")" '{"version":"1.0","checkResult":true}'
  [[ $kind == docker ]] || return 0
  # The manual's read-only root for such a runtime: a tmpfs of its user's.
  run_engine run -d --network none --name "$c-read-only" "${fast[@]}" --read-only \
    --tmpfs "/run/healthcheck:uid=${check_user%:*},gid=${check_user#*:}" "$tag"
  expect_health "--read-only, a tmpfs on /run/healthcheck of the runtime's user" "$c-read-only" healthy
}
@test "a runtime of its own user, its state directory: healthy, the state file its user's" {
  runtime_user 1000:1000/1000:1000 healthy
}
@test "a runtime of its own user, the state directory root's: unhealthy" {
  runtime_user 1000:1000/0:0 unhealthy
}

# --- what the troubleshooting table shows, symptom by symptom --------------
# The state file damaged: every run exits 1 without probing, with nothing in
# the health log, and the file is left as it was; the manual's fix (a good
# record copied over it) makes it healthy again.
@test "a damaged state file: unhealthy with no probe, the file kept; healthy once a good record is copied over it" {
  local c=hc-symptom-damaged
  layer "$runtime_image" hc-symptom:damaged \
    "COPY bad.json /run/healthcheck/healthcheckstorage.json" \
    "$fast_check [\"/usr/local/bin/healthcheck\", \"--period=1s\", \"--duration=3s\"]"
  run_engine run -d --network none --name $c hc-symptom:damaged
  expect_health "a damaged state file" $c unhealthy
  assert_equal "$(last_check $c | jq -c .Output)" '""'
  # No probe made, and the file left as it was.
  run_engine logs $c
  refute_output --partial connection
  assert_equal "$(state_file $c)" "not json"
  printf '{"version":"1.0","checkResult":false}' > "$BATS_TEST_TMPDIR/good.json"
  run_engine cp "$BATS_TEST_TMPDIR/good.json" $c:/run/healthcheck/healthcheckstorage.json
  expect_health "a good record copied over it" $c healthy
}

# A runtime slow to start, with no start period to cover it: unhealthy at
# once, the dial message in the health log (where the engine keeps it).
@test "a runtime slow to start, no start period: unhealthy at once, with the dial message" {
  local c=hc-symptom-slow
  fast_options "$(image_check "$runtime_image")"
  run_engine run -d --network none --name $c "${fast[@]}" "$runtime_image" late 300
  expect_health "a runtime that listens only after 300 s" $c unhealthy
  assert_equal "$(last_check $c | jq -r .Output)" "$logged_refused"
}

# A gateway name that does not resolve: the lookup's message (Podman 4
# keeps none without a line end).
@test "a gateway name that does not resolve: unhealthy, with the lookup's message" {
  local c=hc-symptom-name output
  layer "$runtime_image" hc-symptom:name \
    "$fast_check [\"/usr/local/bin/healthcheck\", \"--gateway-address=no-such-host.invalid\", \"--period=1s\", \"--duration=0\"]"
  run_engine run -d --network none --name $c hc-symptom:name
  expect_health "a name that does not resolve" $c unhealthy
  output=$(last_check $c | jq -r .Output)
  if [[ -n $logged_refused ]]; then
    assert starts_with "$output" "Error ResolveTCPAddr tcp: lookup no-such-host.invalid"
  else
    assert_equal "$output" ""
  fi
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
@test "a memory limit with no room for the check: the check's exec killed; healthy with room above the runtime's use" {
  local c=hc-symptom-memory group
  layer "$runtime_image" hc-symptom:memory \
    "$fast_check [\"/usr/local/bin/healthcheck\", \"--period=1s\", \"--duration=0\"]"
  # (From the suite's own folder: Podman's conmon leaves a file "oom" in
  # its working folder when the kernel kills in the container for memory.)
  cd "$BATS_TEST_TMPDIR"
  run_engine run -d --network none --name $c --memory=64m --memory-swap=64m hc-symptom:memory
  cd "$source_dir"
  expect_health "a memory limit of 64 MiB" $c healthy
  group=$(memory_group "$("${engine[@]}" inspect -f '{{.State.Pid}}' $c)")
  wait_until "$bound_moment" memory_limit "$group" $((256 << 10)) || fail "no limit 256 KiB above the container's own use ($group)"
  expect_health "the limit 256 KiB above the container's own use" $c unhealthy
  # The health log: a killed exec, no output; the cgroup: an OOM kill.
  assert killed_exec "$(last_check $c)"
  assert [ "$(memory_oom_kills "$group")" -gt 0 ]
  wait_until "$bound_moment" memory_limit "$group" $((16 << 20)) || fail "no limit 16 MiB above the container's use"
  expect_health "16 MiB above the container's use" $c healthy
}

# Podman's own OCI format keeps no HEALTHCHECK: the container has no check.
@test "an image in Podman's OCI format: no check in the container" {
  only_on podman
  local c=hc-symptom-oci
  runtime_image_build "$image" hc-symptom:oci "$work/runtime-context" 0:0 \
    quietly "${engine[@]}" build -q --format oci
  assert_equal "$(image_check hc-symptom:oci)" null
  run_engine run -d --network none --name $c hc-symptom:oci
  check_fails $c
}

# --- what acts on the verdict ------------------------------------------------
# Docker alone only shows the health and tells of it: its events, one on
# each change (none for "starting"), for a monitor to act on.
@test "health events: one on each change of health, none for starting" {
  only_on docker
  local c=hc-events events=$BATS_TEST_TMPDIR/events.log since
  # (A stream, which the case ends; else the engine's stop ends it. From
  # a time before the container, so that an event that comes before the
  # stream's client has subscribed, on a loaded machine, is not lost.)
  since=$(date +%s)
  "${engine_client[@]}" events --since "$since" --filter container=$c --filter event=health_status --format '{{.Status}}' > "$events" 2>&1 3>&- &  # unbounded: a stream
  local events_pid=$!
  run_runtime $c
  expect_health "started" $c healthy
  run_engine exec $c /usr/local/bin/stand_in_server hang
  expect_health "the runtime hangs" $c unhealthy
  run_engine exec $c /usr/local/bin/stand_in_server resume
  expect_health "the runtime answers again" $c healthy
  wait_until "$bound_moment" eval '(($(grep -c . "$events") >= 3))' || true
  kill "$events_pid"
  run cat "$events"
  assert_output "$(printf 'health_status: %s\n' healthy unhealthy healthy)"
}

# Time to unhealthy, measured once for a runtime that refuses (the sidecar
# image, its stand-in runtime ended) and for one that hangs (the runtime's
# own image), at the image's settings (docker/Dockerfile) scaled by 1/5,
# beside what they allow by scripts/check-timing's model (docs/deploying.md
# explains it). The failure comes at a random point of a healthy cycle (a
# run of the duration, then the interval). No start period: BuildKit
# would keep the base image's, and the model has none.
ms() { awk -v s="$1" 'BEGIN { printf "%dms", s * 1000 }'; }
time_to_unhealthy() {
  local how=$1 c=hc-timed-$1 tag=hc-timed-$1 context=$BATS_TEST_TMPDIR/timed begin took typical worst
  local interval period duration retries
  # The native image's HEALTHCHECK, as the engine reads it, scaled by 1/5.
  read -r interval period duration retries _ <<< "$(check_settings "$image")"
  [[ -n $retries ]] || fail "the native image's HEALTHCHECK: $(image_check "$image")"
  read -r interval period duration <<< "$(awk -v i="$interval" -v p="$period" -v d="$duration" \
    'BEGIN { print i / 5, p / 5, d / 5 }')"
  read -r typical worst <<< "$("$source_dir/scripts/check-timing" "$how" "$interval" "$period" "$duration" "$retries")"
  mkdir -p "$context"
  cat > "$context/Dockerfile" <<EOF
ARG IMAGE
FROM \${IMAGE}
HEALTHCHECK --interval=$(ms "$interval") --timeout=30s --start-period=1ms --retries=$retries \\
  CMD ["/usr/local/bin/healthcheck", "--period=$(ms "$period")", "--duration=$(ms "$duration")"]
EOF
  engine_build --build-arg "IMAGE=$([[ $how == refused ]] && echo "$image" || echo "$runtime_image")" -t "$tag" "$context"
  run_engine run -d --network none --name "$c" "$tag"
  [[ $how != refused ]] || start_stand_in "$c" || fail "no stand-in runtime"
  expect_health "started" "$c" healthy
  sleep "$(awk -v r=$RANDOM -v i="$interval" -v d="$duration" 'BEGIN { print (r % 1000) / 1000 * (i + d) }')"
  begin=$(date +%s.%N)
  if [[ $how == refused ]]; then
    stop_stand_in
  else
    run_engine exec "$c" /usr/local/bin/stand_in_server hang
  fi
  health_bound=$((2 * worst + 30)) expect_health "the runtime $how" "$c" unhealthy
  took=$(awk -v b="$begin" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - b }')
  echo "${took} s to unhealthy; the settings allow $typical s typically, $worst s at worst"
  # Within what the settings allow, and a margin: each run's exec costs the
  # engine more on a loaded machine.
  assert less "$took" $((worst + 30))
}
@test "time to unhealthy, refused: within what the settings allow" {
  only_on docker
  time_to_unhealthy refused
}
@test "time to unhealthy, hung: within what the settings allow" {
  only_on docker
  time_to_unhealthy hung
}

# Docker 25 and later: a start interval (--health-start-interval) runs the
# checks of the start period more often. The image carries none (Debian
# 12's builder refuses the flag); this shows what one would gain: the
# runtime's own image at its own settings, with and without one, and the
# time from the container's start to its first check and to healthy, by
# the engine's own clock.
first_check() {
  local c=$1 started entry
  started=$(seconds_of "$(started_at "$c")")
  entry=$("${engine[@]}" inspect "$c" | jq -c '[.[0].State.Health.Log[] | select(.ExitCode == 0)][0]')
  awk -v s="$started" -v b="$(seconds_of "$(jq -r .Start <<< "$entry")")" \
    -v e="$(seconds_of "$(jq -r .End <<< "$entry")")" 'BEGIN { printf "%.1f %.1f", b - s, e - s }'
}
@test "a start interval: the first check before the interval, without one after it" {
  only_on docker
  ((${version%%.*} >= 25)) || skip "Docker $version has no start interval (25 and later)"
  local c=hc-start-interval plain with
  run_engine run -d --network none --name $c-none "$runtime_image"
  run_engine run -d --network none --name $c-1s --health-start-interval=1s "$runtime_image"
  expect_health "without a start interval" $c-none healthy
  expect_health "with --health-start-interval=1s" $c-1s healthy
  read -r -a plain <<< "$(first_check $c-none)"
  read -r -a with <<< "$(first_check $c-1s)"
  echo "from the start to the first check and to healthy: ${plain[0]} s and ${plain[1]} s" \
    "at the interval of 5 s; ${with[0]} s and ${with[1]} s with a start interval of 1 s"
  # Without one, the first check waits for the interval (5 s); with one, it
  # comes before.
  assert less 4.5 "${plain[0]}"
  assert less "${with[0]}" 4.5
}

# on_failure ACTION: Podman run with --health-on-failure=ACTION, healthy;
# the runtime hangs; after the next check, Podman has acted.
on_failure() {
  local action=$1 c=hc-on-failure-$1 started
  run_runtime "$c" --health-on-failure="$action"
  expect_health "started" "$c" healthy
  started=$(started_at "$c")
  run_engine exec "$c" /usr/local/bin/stand_in_server hang
  run_check "$c" || true  # fails at the hung runtime's read time-out; Podman acts on it
  case $action in
    kill | stop)
      wait_until "$bound_settle" state_is "$c" exited ||
        { explain "$c"; fail "a hung runtime: the container did not end in $bound_settle s ($("${engine[@]}" inspect -f '{{.State.Status}}' "$c"))"; }
      assert_equal "$("${engine[@]}" inspect -f '{{.State.ExitCode}}' "$c")" "$([[ $action == kill ]] && echo 137 || echo 0)"
      ;;
    restart)
      expect_health "a hung runtime: restarted" "$c" healthy
      # A new start of the container.
      refute [ "$(started_at "$c")" == "$started" ]
      ;;
  esac
}
@test "--health-on-failure=kill: a hung runtime's container killed (137)" {
  only_on podman
  on_failure kill
}
@test "--health-on-failure=stop: a hung runtime's container stopped (0)" {
  only_on podman
  on_failure stop
}
@test "--health-on-failure=restart: a hung runtime's container restarted, healthy" {
  only_on podman
  on_failure restart
}

# deploy/codesys-runtime-pod.yaml as it stands through `podman kube play`,
# which reads a Pod as Kubernetes does, with the runtime's image, a runtime
# that listens only 90 s after its start (a large PLC application on a slow
# device) and the liveness probe's short times: whether the probes stay in
# exec form, which an image without a shell needs, whether the startup
# probe keeps the slow runtime from being restarted, and whether a hung
# runtime is restarted, its data kept. The Pod is on the host's network
# (the suite's own namespace), reached at the device's address; its host
# folders are the case's. The suite runs the checks, at the startup
# probe's period while the runtime starts.
readonly late_start=90
restarted_since() { [[ $(started_at "$1") != "$2" ]]; }
# pod_played: the Pod of deploy/codesys-runtime-pod.yaml as it stands, with
# the case's image, host folders and short probe times (pod), played.
pod_played() {
  pod=$BATS_TEST_TMPDIR/pod.yaml
  mkdir -p "$BATS_TEST_TMPDIR/pod-folders"
  sed -e "s|^\( *\)image: .*|\1image: $runtime_image\n\1args: [\"late\", \"$late_start\"]|" \
    -e "s|path: /var/lib/codesys-runtime/|path: $BATS_TEST_TMPDIR/pod-folders/|" \
    -e 's/--period=10s/--period=1s/' -e 's/--duration=60s/--duration=3s/' deploy/codesys-runtime-pod.yaml > "$pod"
  grep -q livenessProbe "$pod"
  grep -q startupProbe "$pod"
  # The Pod on the host's network.
  run grep -c '^  hostNetwork: true$' "$pod"
  assert_output 1
  run_engine kube play "$pod"
}
# check_fails CONTAINER: a check run fails, and not by its call's bound
# (timeout's 124).
check_fails() {
  local code=0
  run_check "$1" || code=$?
  ((code != 0 && code != 124)) || fail "a check run of $1: exit status $code, not the check's failure"
}
# Podman 4 makes the exec probe a shell command, which an image without a
# shell cannot run: the check fails.
@test "kube play on Podman 4: the probes made shell commands, which the runtime's image cannot run" {
  only_on podman
  ((${version%%.*} < 5)) || skip "Podman $version runs the probes in exec form (the case below)"
  local pod c=codesys-runtime-codesys-runtime
  pod_played
  assert_equal "$("${engine[@]}" inspect "$c" | jq -r '.[0].Config.Healthcheck.Test[0]')" CMD-SHELL
  check_fails "$c"
}
@test "kube play: deploy/codesys-runtime-pod.yaml, reached on the device's address, a slow start waited for, its data kept after a restart and in a Pod made anew" {
  only_on podman
  ((${version%%.*} >= 5)) || skip "Podman $version: Podman 5's case (the probes in exec form)"
  local pod c=codesys-runtime-codesys-runtime test startup started every begin _
  local no_budget="Podman gives the Pod's container none"
  pod_played
  test=$("${engine[@]}" inspect "$c" | jq -c '.[0].Config.Healthcheck.Test')
  echo "the liveness probe as Podman runs it: $test"
  # Both probes in exec form.
  assert_equal "$test" '["CMD","/usr/local/bin/healthcheck","--period=1s","--duration=3s"]'
  startup=$("${engine[@]}" inspect "$c" | jq -c '.[0].Config.StartupHealthCheck.Test')
  assert_equal "$startup" '["CMD","/usr/local/bin/healthcheck","--duration=0"]'
  # The slow runtime: a check at each of the startup probe's periods, until
  # it answers; it is never restarted.
  every=$(sed -n '/startupProbe:/,/periodSeconds:/s/^ *periodSeconds: *//p' "$pod")
  started=$(started_at "$c")
  begin=$SECONDS
  until run_check "$c" || ((SECONDS - begin > late_start + 60)); do sleep "$every"; done
  [[ $(health "$c") == healthy ]] || { explain "$c"; fail "a runtime that listens after ${late_start} s: not healthy"; }
  echo "healthy $((SECONDS - begin)) s after the Pod was played"
  assert_equal "$(started_at "$c")" "$started"
  expect_reached "the Pod's runtime"
  first_state "the Pod's runtime" "$c"
  expect_realtime "the Pod's runtime" "$c"
  run_engine exec "$c" /usr/local/bin/stand_in_server hang
  for _ in 1 2 3; do run_check "$c" || true; done  # failureThreshold 2
  wait_until "$bound_settle" restarted_since "$c" "$started" ||
    fail "a hung runtime: not restarted in $bound_settle s ($(health "$c"), $("${engine[@]}" inspect -f '{{.State.Status}}' "$c"))"
  expect_kept "after the restart" "$first_state" "$c"
  # The Pod made anew (kube down and play) finds the host's folders; a
  # device's real reboot is the emulated device's (the Pod's unit).
  run_engine kube down "$pod"
  run_engine kube play "$pod"
  expect_kept "the Pod made anew (a reboot)" "$first_state" "$c"
}

# --- Docker alone -------------------------------------------------------------
# docs/docker.md's update: the release checked to be on the device before
# the running container is touched, that container stopped (not killed)
# and kept until the new one runs. A release that is not there stops the
# chain at that check, which says why, and the runtime runs on; one that
# does not start gives the device its container before, started again.
docker_update() {
  # shellcheck disable=SC2016  # the page's chain, its client "$@"
  bounded bash -c 'new=$1; shift
    "$@" image inspect "$new" > /dev/null &&
      "$@" stop codesys-runtime && "$@" rename codesys-runtime codesys-runtime-before &&
      if "$@" run -d --name codesys-runtime --network none "$new"; then
        "$@" rm codesys-runtime-before
      else
        "$@" rm -f codesys-runtime; "$@" rename codesys-runtime-before codesys-runtime && "$@" start codesys-runtime
      fi' - "$1" "${engine_client[@]}"
}
@test "docker alone: an update to a release that is not on the device, or does not start, keeps the runtime running" {
  only_on docker
  local id started
  run_runtime codesys-runtime
  expect_health "docker alone" codesys-runtime healthy
  id=$("${engine[@]}" inspect -f '{{.Id}}' codesys-runtime)
  started=$("${engine[@]}" inspect -f '{{.State.StartedAt}}' codesys-runtime) || fail "its start time"
  run docker_update codesys-runtime:9.9.9
  assert_failure
  assert_output --partial "No such image"
  assert_equal "$("${engine[@]}" inspect -f '{{.Id}} {{.State.Status}}' codesys-runtime)" "$id running"
  layer "$runtime_image" codesys-runtime:no-start 'ENTRYPOINT ["/no/such/runtime"]' > /dev/null ||
    fail "a release that does not start, built"
  run docker_update codesys-runtime:no-start
  assert_success
  # The container before, started again (its check, whose verdict is
  # unchanged, then waits out its duration before it reports).
  assert_equal "$("${engine[@]}" inspect -f '{{.Id}} {{.State.Status}}' codesys-runtime)" "$id running"
  refute [ "$("${engine[@]}" inspect -f '{{.State.StartedAt}}' codesys-runtime)" == "$started" ]
  wait_until "$bound_settle" eval '(($("${engine[@]}" logs codesys-runtime 2>&1 | grep -c listening) >= 2))' ||
    fail "its runtime not listening again: $("${engine[@]}" logs --tail 5 codesys-runtime 2>&1)"
  run_engine -1 inspect codesys-runtime-before
}

# --- Compose -------------------------------------------------------------------
# Compose's cases need the engine's API socket.
compose_api() { [[ -n ${engine_api_host:-} ]] || fail "no API socket: $(cat "$BATS_FILE_TMPDIR/api.log" 2>/dev/null)"; }
# compose_in PROJECT FILE... -- ARGS...: docker-compose on the engine's API,
# bounded.
compose_in() {
  local project=$1 files=()
  shift
  while [[ $1 != -- ]]; do files+=("--file=$1"); shift; done
  shift
  bounded env DOCKER_HOST="$engine_api_host" docker-compose --project-name "$project" "${files[@]}" "$@"
}
# Start-up in order, by deploy/compose.yaml as it stands: the runtime's
# own image with the check's short timing, the client the image's
# service, both without a network (ordered.yaml, on top; broken.yaml: a
# runtime that never answers).
ordered=$BATS_FILE_TMPDIR/ordered.yaml broken=$BATS_FILE_TMPDIR/broken.yaml
write_ordered() {
  cat > "$ordered" <<'YAML'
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
  printf 'services:\n  runtime:\n    command: ["silent"]\n' > "$broken"
}
# The dependent's containers that have run: their start times.
dependent_starts() {
  local c
  for c in $("${engine[@]}" ps -aq --filter "label=com.docker.compose.project=$1" \
    --filter label=com.docker.compose.service=plc-client); do
    "${engine[@]}" inspect "$c" | jq -r '.[0].State.StartedAt' | grep -v '^0001-' || true
  done
}
# compose_container PROJECT SERVICE: the name Compose gives the service's
# first container (the runtime's own, codesys-runtime; 1.29:
# PROJECT_SERVICE_1; v2: PROJECT-SERVICE-1), for Podman's checker, which
# can start before the container exists.
compose_container() {
  if [[ $2 == runtime ]]; then echo codesys-runtime
  elif [[ $compose_version == 1.* ]]; then echo "$1_$2_1"
  else echo "$1-$2-1"; fi
}
restart_yaml() {
  printf 'services:\n  plc-client:\n    depends_on:\n      runtime:\n        condition: service_healthy\n        restart: true\n' \
    > "$BATS_TEST_TMPDIR/restart.yaml"
}

# docker/compose.yaml as it stands, with the suite's timing and no network.
@test "compose $compose_version: docker/compose.yaml: hardened as it stands, healthy" {
  compose_api
  local override=$BATS_TEST_TMPDIR/compose.override.yaml c
  compose_in hc-suite docker/compose.yaml -- config -q
  cat > "$override" <<'YAML'
services:
  codesys-healthcheck:
    network_mode: none
    healthcheck:
      interval: 1s
      start_period: 1ms
YAML
  run_engine tag "$image" codesys-healthcheck:1.0.0
  run compose_in hc-suite docker/compose.yaml "$override" -- up -d
  assert_success
  c=$(compose_in hc-suite docker/compose.yaml "$override" -- ps -q codesys-healthcheck)
  # The user, a read-only root with a tmpfs on /run, init; no capabilities,
  # none to gain.
  assert_equal "$("${engine[@]}" inspect "$c" | jq -c '.[0] | [.Config.User, .HostConfig.ReadonlyRootfs, (.HostConfig.Tmpfs | has("/run")), .HostConfig.Init]')" \
    '["65532:65532",true,true,true]'
  assert_equal "$(privileges "$c")" "0000000000000000 1"
  start_stand_in "$c" || fail "no stand-in runtime"
  expect_health "health" "$c" healthy
}

# Its client (`condition: service_healthy`) starts only once the runtime
# is healthy.
@test "compose $compose_version: depends_on a healthy runtime: the client started after its first healthy check" {
  compose_api
  local project=hc-ordered runtime healthy_at started
  write_ordered
  start_checker "$(compose_container $project runtime)"
  run compose_in $project deploy/compose.yaml "$ordered" -- up -d
  assert_success
  runtime=$(compose_in $project deploy/compose.yaml "$ordered" -- ps -q runtime)
  assert_equal "$(health "$runtime")" healthy
  healthy_at=$(seconds_of "$("${engine[@]}" inspect "$runtime" | jq -r '[.[0].State.Health.Log[] | select(.ExitCode == 0)][0].End')")
  started=$(dependent_starts $project)
  [[ -n $started ]] || fail "the dependent did not start"
  # It started after the runtime's first healthy check.
  assert less "$healthy_at" "$(seconds_of "$started")"
}

# With a runtime that never answers, `up` fails and the client never
# starts.
@test "compose $compose_version: depends_on a runtime that never answers: up fails, the client never started" {
  compose_api
  local project=hc-broken runtime
  write_ordered
  start_checker "$(compose_container $project runtime)"
  run compose_in $project deploy/compose.yaml "$ordered" "$broken" -- up -d
  assert_failure 1
  assert_output --partial 'is unhealthy'
  runtime=$(compose_in $project deploy/compose.yaml "$ordered" "$broken" -- ps -q runtime)
  assert_equal "$(health "$runtime")" unhealthy
  assert_equal "$(dependent_starts $project)" ""
}

# The operator's way: deploy/compose.yaml in a folder of its own with its
# settings in .env beside it, run from any folder with no project name
# given. Run again from another folder, it is the same project, the same
# container and the same volumes, by the names `docker run` gives them;
# a second project (another name) fails on the runtime's name and leaves
# the running runtime be; after `down`, `up` from elsewhere finds the
# runtime's data.
@test "compose $compose_version: run again from another folder, the same runtime and its data; a second project refused" {
  compose_api
  local dir=$BATS_TEST_TMPDIR/plc elsewhere=$BATS_TEST_TMPDIR/elsewhere id
  write_ordered
  mkdir -p "$dir" "$elsewhere" && cp deploy/compose.yaml "$dir/"
  printf 'COMPOSE_PROJECT_NAME=codesys-runtime\nCODESYS_RUNTIME_IMAGE=%s\nPLC_CLIENT_IMAGE=%s\n' \
    "$runtime_image" "$image" > "$dir/.env"
  # in_folder FOLDER ARGS...: docker-compose run there on the operator's
  # file, with the settings of .env alone.
  in_folder() {
    (cd "$1" && shift && bounded env -u CODESYS_RUNTIME_IMAGE -u PLC_CLIENT_IMAGE \
      DOCKER_HOST="$engine_api_host" docker-compose -f "$dir/compose.yaml" -f "$ordered" "$@")
  }
  start_checker codesys-runtime
  run in_folder "$dir" up -d
  assert_success
  expect_health "compose" codesys-runtime healthy
  first_state "compose" codesys-runtime
  id=$("${engine[@]}" inspect -f '{{.Id}}' codesys-runtime)
  run in_folder "$elsewhere" up -d
  assert_success
  assert_equal "$("${engine[@]}" inspect -f '{{.Id}}' codesys-runtime)" "$id"
  run in_folder "$elsewhere" --project-name another up -d
  assert_failure
  assert_output --partial "already in use"
  assert_equal "$("${engine[@]}" inspect -f '{{.Id}} {{.State.Status}}' codesys-runtime)" "$id running"
  run in_folder "$elsewhere" down
  assert_success
  run "${engine[@]}" volume ls -q
  assert_line codesys-data
  assert_line codesys-config
  run in_folder "$BATS_TEST_TMPDIR" up -d
  assert_success
  expect_kept "compose up again from another folder" "$first_state" codesys-runtime
}

# The operator's day by the manual's commands, each on the file with its
# settings in .env (the releases from a registry of the case's own on the
# loopback): the state and the check's last results, the runtime's
# output, a new release (its tag in .env, pull, up), back to the one
# before, and down, the data kept unless asked.
@test "compose $compose_version: the operator's day, each task the manual's commands" {
  compose_api
  local dir=$BATS_TEST_TMPDIR/plc releases=127.0.0.1:5000/codesys-runtime wait=()
  [[ $compose_version == 1.* ]] || wait=(--wait)
  write_ordered
  # (Not holding the descriptor of bats's report, which would wait for it.)
  engine_registry 127.0.0.1:5000 "$BATS_TEST_TMPDIR/registry" 3>&- || fail "no registry on the loopback"
  printf 'FROM %s\nLABEL release=2\n' "$runtime_image" > "$BATS_TEST_TMPDIR/Dockerfile.release2"
  { run_engine tag "$runtime_image" $releases:1 &&
      engine_build -f "$BATS_TEST_TMPDIR/Dockerfile.release2" -t $releases:2 "$BATS_TEST_TMPDIR" &&
      run_engine push $releases:1 && run_engine push $releases:2 &&
      run_engine rmi $releases:2; } || fail "the releases in the registry"
  mkdir -p "$dir" && cp deploy/compose.yaml "$dir/"
  printf 'COMPOSE_PROJECT_NAME=codesys-runtime\nCODESYS_RUNTIME_IMAGE=%s\nPLC_CLIENT_IMAGE=%s\n' \
    $releases:1 "$image" > "$dir/.env"
  # (The client, the check's own image, has no runtime in its network:
  # its check one that passes, as a client of the plant's would have.
  # Compose v2's --wait fails on a container whose check is disabled.)
  printf 'services:\n  plc-client:\n    healthcheck:\n      test: ["CMD", "/usr/local/bin/healthcheck", "--help"]\n      interval: 1s\n' \
    > "$BATS_TEST_TMPDIR/client.yaml"
  # day ARGS...: docker-compose on the operator's file, from its folder,
  # with the settings of .env alone.
  day() {
    (cd "$dir" && bounded env -u CODESYS_RUNTIME_IMAGE -u PLC_CLIENT_IMAGE \
      DOCKER_HOST="$engine_api_host" docker-compose -f "$dir/compose.yaml" -f "$ordered" \
      -f "$BATS_TEST_TMPDIR/client.yaml" "$@")
  }
  release_of() { "${engine[@]}" inspect -f '{{.Config.Image}}' codesys-runtime; }
  start_checker codesys-runtime "$(compose_container codesys-runtime plc-client)"
  run day pull runtime
  assert_success
  run day up -d "${wait[@]}"
  assert_success
  expect_health "compose day" codesys-runtime healthy
  first_state "compose day" codesys-runtime
  # The state, and the check's last results.
  run day ps
  assert_success
  assert_output --partial codesys-runtime
  run "${engine[@]}" inspect -f '{{json .State.Health}}' codesys-runtime
  assert_output --partial '"Status":"healthy"'
  # The runtime's output.
  run day logs runtime
  assert_success
  assert_output --partial 'data:'
  # A new release.
  sed -i "s|^CODESYS_RUNTIME_IMAGE=.*|CODESYS_RUNTIME_IMAGE=$releases:2|" "$dir/.env"
  run day pull runtime
  assert_success
  run day up -d "${wait[@]}"
  assert_success
  assert_equal "$(release_of)" $releases:2
  expect_health "compose day: release 2" codesys-runtime healthy
  expect_kept "compose day: release 2" "$first_state" codesys-runtime
  # Back to the release before.
  sed -i "s|^CODESYS_RUNTIME_IMAGE=.*|CODESYS_RUNTIME_IMAGE=$releases:1|" "$dir/.env"
  run day up -d "${wait[@]}"
  assert_success
  assert_equal "$(release_of)" $releases:1
  expect_health "compose day: back on release 1" codesys-runtime healthy
  expect_kept "compose day: back on release 1" "$first_state" codesys-runtime
  # Removed, the data kept; with its data, none left.
  run day down
  assert_success
  run "${engine[@]}" volume ls -q
  assert_line codesys-data
  run day up -d "${wait[@]}"
  assert_success
  expect_kept "compose day: up again after down" "$first_state" codesys-runtime
  run day down --volumes
  assert_success
  run "${engine[@]}" volume ls -q
  refute_output --partial codesys-
}

# Compose 1.29 has no `restart: true` in depends_on (it came in v2.17), nor
# `up --wait` (v2).
@test "compose $compose_version: no restart in depends_on: the file with one refused" {
  [[ $compose_version == 1.* ]] || skip "Compose $compose_version takes restart in depends_on (up --wait is its case)"
  compose_api
  write_ordered
  restart_yaml
  run compose_in hc-restart deploy/compose.yaml "$ordered" "$BATS_TEST_TMPDIR/restart.yaml" -- config -q
  assert_failure
}

# Compose v2: `up --wait runtime` returns once the runtime is healthy, and
# fails for one that never answers; `restart: true` in depends_on is
# accepted. (Not the dependent: its own check finds no runtime in its
# network.)
@test "compose $compose_version: up --wait: returns once the runtime is healthy, fails for one that never answers" {
  [[ $compose_version != 1.* ]] || skip "Compose $compose_version has no up --wait"
  compose_api
  local project=hc-wait runtime
  write_ordered
  start_checker "$(compose_container $project runtime)"
  run compose_in $project deploy/compose.yaml "$ordered" -- up -d --wait runtime
  assert_success
  runtime=$(compose_in $project deploy/compose.yaml "$ordered" -- ps -q runtime)
  assert_equal "$(health "$runtime")" healthy
  stop_checker
  compose_in $project deploy/compose.yaml "$ordered" -- down
  start_checker "$(compose_container hc-wait-broken runtime)"
  run compose_in hc-wait-broken deploy/compose.yaml "$ordered" "$broken" -- up -d --wait runtime
  assert_failure
  restart_yaml
  compose_in hc-restart deploy/compose.yaml "$ordered" "$BATS_TEST_TMPDIR/restart.yaml" -- config -q
}
