#!/usr/bin/env bash
# The engine suite: the programs where they live, in Docker or in Podman.
# It starts an engine of its own (scripts/engine.sh: private storage, no
# network, binfmt handlers for ARM where none are there), builds
# docker/Dockerfile for every target as a user builds it, writes each image
# again as the release's archives hold it (scripts/image-archive), and runs
# its containers with no network, as the image's own user unless a case
# says otherwise: the image's health check runs (on Docker's schedule; with
# `podman healthcheck run`, since Podman schedules checks through systemd),
# a stand-in runtime is started in the container's network namespace, and
# the containers are stopped, killed, hardened and made read-only; the
# Compose file is checked and started too (on Podman through its
# Docker-compatible API). Everything it made goes away at its end.
#
# Usage: run.sh ENGINE STAND_IN SOURCE_DIR   (ENGINE docker or podman; as
# root; CI=true makes a missing engine a failure instead of a skip;
# HC_PLATFORMS="linux/amd64 ..." runs only those platforms' images)
set -uo pipefail

kind=$1
stand_in=$2
source_dir=$3
readonly SKIP=77
readonly user=65532:65532  # the image's own

source "$source_dir/tests/checks.sh"
source "$source_dir/tests/engines/containers.sh"
unavailable() {
  if [[ "${CI:-}" == true ]]; then
    echo "FAIL: the $kind suite cannot run: $*"
    exit 1
  fi
  echo "SKIP: the $kind suite cannot run: $*"
  exit $SKIP
}

[[ $kind == docker || $kind == podman ]] || { echo "usage: run.sh docker|podman STAND_IN SOURCE_DIR"; exit 2; }
[[ $(id -u) == 0 ]] || unavailable "it starts an engine of its own, which needs root"
source "$source_dir/scripts/engine.sh"
case $kind in
  docker) [[ -x $docker && -x $dockerd ]] || unavailable "no Docker engine (apt-get install docker.io)" ;;
  podman) [[ -x $podman && -x /usr/libexec/podman/catatonit ]] ||
    unavailable "no Podman (apt-get install podman catatonit)" ;;
esac
for tool in jq nsenter readelf unshare docker-compose; do
  command -v $tool > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done
[[ $(uname -m) == x86_64 ]] || unavailable "the suite builds its native image for linux/amd64"
engine_isolate "$kind" "$@" || unavailable "no private mount namespace for the engine's fixed places"

stand_ins=()
cleanup() {
  local pid
  for pid in "${stand_ins[@]}"; do kill "$pid" 2>/dev/null; done
  engine_cleanup
}
trap cleanup EXIT
trap "exit 143" TERM INT

# What differs between the engines, in one place.
if [[ $kind == docker ]]; then
  # Docker runs the checks on their schedule: the suite only watches.
  run_check() { :; }
  # The check's message (it has no line end) reaches the health log.
  logged_refused=$refused
else
  # Podman schedules checks through systemd timers, which this machine has
  # not: the suite runs each check itself. Its exit status is the check's.
  run_check() { "${engine[@]}" healthcheck run "$1" > /dev/null 2>&1; }
  # Podman 4.3 keeps no check output that lacks a final line end: the
  # message does not reach the health log.
  logged_refused=
fi

# --- the engine ------------------------------------------------------------
engine_start "$kind" || unavailable "the $kind engine did not start"
work=$engine_work
echo "engine: $("${engine[@]}" --version) in $work"

cd "$source_dir" || exit 1

# --- one image per target ----------------------------------------------------
for row in "${engine_platforms[@]}"; do
  read -r platform target preset _ <<< "$row"
  [[ " ${HC_PLATFORMS:-$platform} " == *" $platform "* ]] || continue
  build=build/$preset
  arch=${platform#linux/}
  arch=${arch//\//}
  image=hc-suite:$arch
  p="$kind $platform"
  echo "== $p from $build"
  if [[ ! -x $build/cmd/healthcheck/healthcheck || ! -x $build/cmd/service/service ]]; then
    fail "$p: no programs in $build (build its preset first)"
    continue
  fi
  engine_binfmt "$row" || { fail "$p: no binfmt handler for its emulator"; continue; }

  if ! engine_build_image "$platform" "$build" "$image"; then
    fail "$p: build -f docker/Dockerfile"
    continue
  fi
  pass "$p: build -f docker/Dockerfile"
  # The cases run on the image as the release's archive holds it.
  if ! engine_rewrite_image "$image" "$image" "$work/image.tar"; then
    fail "$p: the image written again as the release writes it"
    continue
  fi
  run=("${engine[@]}" run -d --pull never --platform "$platform" --network none)

  # The image: its platform, its user, its files, and its own HEALTHCHECK.
  expect "$p: image platform" "$(engine_image_platform "$image")" "$platform"
  expect "$p: image user (not root)" "$("${engine[@]}" image inspect "$image" | jq -r '.[0].Config.User')" "$user"
  rm -rf "$work/save" && mkdir "$work/save"
  "${engine[@]}" save "$image" 2>/dev/null | tar -x -C "$work/save"
  layers=()
  for layer in $(jq -r '.[0].Layers[]' "$work/save/manifest.json"); do layers+=("$work/save/$layer"); done
  files=$(for layer in "${layers[@]}"; do tar -tv --numeric-owner -f "$layer"; done |
    awk '{ print $6 "(" $1 " " $2 ")" }' | sort -u | tr '\n' ' ')
  expect "$p: image files (modes, owners)" "$files" \
    "run/(drwxrwxrwt 0/0) run/healthcheck/(drwxr-xr-x ${user/:/\/}) usr/(drwxr-xr-x 0/0) usr/local/(drwxr-xr-x 0/0) usr/local/bin/(drwxr-xr-x 0/0) usr/local/bin/healthcheck(-rwxr-xr-x 0/0) usr/local/bin/service(-rwxr-xr-x 0/0) usr/share/(drwxr-xr-x 0/0) usr/share/doc/(drwxr-xr-x 0/0) usr/share/doc/codesys-healthcheck/(drwxr-xr-x 0/0) usr/share/doc/codesys-healthcheck/THIRD-PARTY-NOTICES(-rw-r--r-- 0/0) "
  for program in healthcheck service; do
    for layer in "${layers[@]}"; do
      tar -x -C "$work/save" -f "$layer" "usr/local/bin/$program" 2>/dev/null && break
    done
    expect_true "$p: $program is static" \
      bash -c "readelf -l '$work/save/usr/local/bin/$program' | grep -q LOAD && ! readelf -l '$work/save/usr/local/bin/$program' | grep -q INTERP"
  done
  check=$("${engine[@]}" image inspect "$image" | jq -c '.[0].Config.Healthcheck // .[0].Healthcheck')
  expect "$p: HEALTHCHECK in exec form" "$(jq -r '.Test[0]' <<< "$check")" CMD
  fast_options "$check"

  # Health that follows the runtime, in one container: the image's user on
  # a writable root.
  c=hc-$arch-health
  "${run[@]}" --name "$c" "${fast[@]}" "$image" > /dev/null 2>&1
  if wait_until 60 is_health "$c" unhealthy; then
    entry=$(last_check "$c")
    expect "$p: no runtime: unhealthy, exit code" "$(jq -r .ExitCode <<< "$entry")" 1
    expect "$p: no runtime: the health log's output" "$(jq -r .Output <<< "$entry")" "$logged_refused"
    # Where an operator reads the message in any engine.
    message=$("${engine[@]}" exec "$c" /usr/local/bin/healthcheck --duration=0)
    expect "$p: no runtime: exec healthcheck --duration=0 shows the dial message" \
      "${message:0:${#refused}}" "$refused"
  else
    fail "$p: no runtime: not unhealthy in 60 s ($(health "$c"))"
  fi
  if start_stand_in "$c" && wait_until 60 is_health "$c" healthy; then
    pass "$p: runtime started: healthy (writable root, the image's user)"
    expect "$p: state file" "$(state_file "$c")" '{"version":"1.0","checkResult":true}'
    expect "$p: state file's owner" "$(state_owner "$c")" "${user/:/\/}"
    # The next check finds true stored and probed, and waits; once its first
    # probe has been served, the runtime goes away during that wait. Docker
    # starts that check on its schedule, the suite does for Podman.
    next=$(($(connections) + 1))
    waiting=
    if [[ $kind == podman ]]; then
      "${engine[@]}" healthcheck run "$c" > /dev/null 2>&1 &
      waiting=$!
    fi
    if wait_until 30 at_least_connections $next; then
      gone=$(date +%s.%N)
      stop_stand_in
      if wait_until 60 status_is "$c" unhealthy; then
        entry=$(last_check "$c")
        start=$(seconds_of "$(jq -r .Start <<< "$entry")")
        end=$(seconds_of "$(jq -r .End <<< "$entry")")
        expect "$p: runtime gone: unhealthy, exit code" "$(jq -r .ExitCode <<< "$entry")" 1
        expect "$p: runtime gone: the health log's output" "$(jq -r .Output <<< "$entry")" "$logged_refused"
        expect_true "$p: the check that was waiting reports it (started $start, runtime gone $gone)" \
          less "$start" "$gone"
        # The image's check probes every 5 s for 20 s: its next probe
        # comes within 5 s (and a margin), its --duration ends far later.
        expect_true "$p: ... at its next probe, not after --duration (ended $end)" \
          less "$(awk -v e="$end" -v g="$gone" 'BEGIN { print e - g }')" 10
      else
        fail "$p: runtime gone: not unhealthy in 60 s ($(health "$c"))"
      fi
    else
      fail "$p: the second check's probe never came"
    fi
    [[ -n $waiting ]] && wait "$waiting"  # Podman's check, run in the background
  else
    fail "$p: runtime started: not healthy in 60 s ($(health "$c"))"
  fi
  "${engine[@]}" rm -f "$c" > /dev/null 2>&1

  # Stopping service: how, the options of run, what ends it.
  stops=(
    "stop|-|stop"
    "kill-INT|-|kill -s INT"
    "init-stop|--init|stop"
  )
  for stop_row in "${stops[@]}"; do
    IFS='|' read -r name options how <<< "$stop_row"
    c=hc-$arch-$name
    [[ $options == - ]] && options=
    "${run[@]}" --name "$c" $options "$image" > /dev/null 2>&1
    [[ -n $(waiting_service "$c" "${options:+init}") ]] || fail "$p $name: service not waiting"
    stop_case "$p: run${options:+ $options}" "$c" $how
    "${engine[@]}" rm -f "$c" > /dev/null 2>&1
  done

  # The ways to run it: the engines a row is for, options of run, whether a
  # stand-in runtime is started, the health status and the health log's
  # output (as JSON) it must give, and whether the state file's owner, the
  # privileges and the engine's stop are checked too. Without a tmpfs, a
  # read-only root fails at the write of the state file, which prints
  # nothing. A tmpfs on /run takes the mode of the image's /run (open to
  # all); Podman's --read-only brings one unless told not to.
  cases=(
    "read-only|docker|--read-only|yes|unhealthy|\"\"|-"
    "read-only|podman|--read-only --read-only-tmpfs=false|yes|unhealthy|\"\"|-"
    "read-only-tmpfs|docker|--read-only --tmpfs /run|yes|healthy|\"\"|-"
    "read-only-tmpfs|podman|--read-only|yes|healthy|\"\"|-"
    "hardened|both|--cap-drop ALL --security-opt no-new-privileges --read-only --tmpfs /run|yes|healthy|\"\"|owner+privileges+stop"
    "root|both|--user 0|yes|healthy|\"\"|-"
  )
  for case_row in "${cases[@]}"; do
    IFS='|' read -r name engines options runtime want output extra <<< "$case_row"
    [[ $engines == both || $engines == "$kind" ]] || continue
    c=hc-$arch-$name
    "${run[@]}" --name "$c" "${fast[@]}" $options "$image" > /dev/null 2>&1
    label="$p: $options"
    if [[ $runtime == yes ]] && ! start_stand_in "$c"; then
      fail "$label: no stand-in runtime"
    elif wait_until 60 is_health "$c" "$want"; then
      entry=$(last_check "$c")
      expect "$label: $want, health log's output" "$(jq -c .Output <<< "$entry")" "$output"
      if [[ $extra == owner+privileges+stop ]]; then
        expect "$label: state file's owner" "$(state_owner "$c")" "${user/:/\/}"
        expect "$label: service has no capabilities and cannot gain any" "$(privileges "$c")" \
          "0000000000000000 1"
        [[ -n $(waiting_service "$c" -) ]] || fail "$label: service not waiting"
        stop_case "$label" "$c" stop
      fi
    else
      fail "$label: not $want in 60 s ($(health "$c"))"
    fi
    [[ $runtime == yes ]] && stop_stand_in
    "${engine[@]}" rm -f "$c" > /dev/null 2>&1
  done
done

# --- acting on the health: Podman's --health-on-failure ---------------------
# The check in the runtime's own image, built by the README's recipe
# (tests/engines/runtime.Dockerfile) on the native image; a hung runtime,
# one failing check, and Podman's action.
readonly runtime_image=hc-suite-runtime:amd64
build_runtime_image() {
  local context=$work/runtime-context output
  mkdir -p "$context" && cp "$stand_in" "$context/stand_in_server" || return 1
  output=$("${engine[@]}" build -q --format docker --build-arg HEALTHCHECK_IMAGE=hc-suite:amd64 \
    -f "$source_dir/tests/engines/runtime.Dockerfile" -t "$runtime_image" "$context" 2>&1) ||
    { printf '%s\n' "$output"; return 1; }
}
state_is() { [[ $("${engine[@]}" inspect -f '{{.State.Status}}' "$1") == "$2" ]]; }
# case_on_failure ACTION: run with --health-on-failure=ACTION, healthy; the
# runtime hangs; after the next check, Podman has acted.
case_on_failure() {
  local action=$1 c=hc-on-failure-$1 label="podman --health-on-failure=$1" started
  fast_options "$("${engine[@]}" image inspect "$runtime_image" | jq -c '.[0].Config.Healthcheck // .[0].Healthcheck')"
  "${engine[@]}" run -d --network none --name "$c" "${fast[@]}" --health-on-failure="$action" \
    "$runtime_image" > /dev/null || { fail "$label: run"; return; }
  if ! wait_until 60 is_health "$c" healthy; then
    fail "$label: not healthy in 60 s ($(health "$c")); logs: $("${engine[@]}" logs "$c" 2>&1 | tail -3)"
    "${engine[@]}" rm -f "$c" > /dev/null 2>&1
    return
  fi
  started=$("${engine[@]}" inspect -f '{{.State.StartedAt}}' "$c")
  if ! "${engine[@]}" exec "$c" /usr/local/bin/stand_in_server hang; then
    fail "$label: exec stand_in_server hang"
    "${engine[@]}" rm -f "$c" > /dev/null 2>&1
    return
  fi
  run_check "$c"  # fails at the hung runtime's read time-out; Podman acts on it
  case $action in
    kill | stop)
      if wait_until 30 state_is "$c" exited; then
        expect "$label: a hung runtime: the container ended, exit code" \
          "$("${engine[@]}" inspect -f '{{.State.ExitCode}}' "$c")" "$([[ $action == kill ]] && echo 137 || echo 0)"
      else
        fail "$label: a hung runtime: the container did not end in 30 s ($("${engine[@]}" inspect -f '{{.State.Status}}' "$c"))"
      fi
      ;;
    restart)
      if wait_until 60 is_health "$c" healthy &&
        [[ $("${engine[@]}" inspect -f '{{.State.StartedAt}}' "$c") != "$started" ]]; then
        pass "$label: a hung runtime: restarted, and healthy again"
      else
        fail "$label: a hung runtime: not restarted and healthy in 60 s ($(health "$c"))"
      fi
      ;;
  esac
  "${engine[@]}" rm -f "$c" > /dev/null 2>&1
}
if [[ $kind == podman ]]; then
  echo "== podman: --health-on-failure, the check in the runtime's own image"
  if "${engine[@]}" image inspect hc-suite:amd64 > /dev/null 2>&1 && build_runtime_image; then
    pass "podman: the runtime image, built by the recipe"
    for action in kill stop restart; do case_on_failure $action; done
  else
    fail "podman: the runtime image, built by the recipe (needs the native image)"
  fi
fi

# --- Compose ---------------------------------------------------------------
echo "== $kind: docker/compose.yaml"
if "${engine[@]}" image inspect hc-suite:amd64 > /dev/null 2>&1 &&
  engine_api_socket; then
  host=$engine_api_host
  "${engine[@]}" tag hc-suite:amd64 codesys-healthcheck:1.0.0
  compose=(env DOCKER_HOST="$host" docker-compose --project-name hc-suite -f docker/compose.yaml)
  expect_true "$kind compose: compose.yaml is valid" "${compose[@]}" config -q
  # The suite's own timing and no network; the rest as the file has it.
  cat > "$work/compose.override.yaml" <<'YAML'
services:
  codesys-healthcheck:
    network_mode: none
    healthcheck:
      interval: 1s
      start_period: 1ms
YAML
  compose+=(-f "$work/compose.override.yaml")
  if "${compose[@]}" up -d > "$work/compose.log" 2>&1; then
    c=$("${compose[@]}" ps -q codesys-healthcheck)
    expect "$kind compose: the user, a read-only root with a tmpfs on /run, init" \
      "$("${engine[@]}" inspect "$c" | jq -c '.[0] | [.Config.User, .HostConfig.ReadonlyRootfs, (.HostConfig.Tmpfs | has("/run")), .HostConfig.Init]')" \
      '["65532:65532",true,true,true]'
    expect "$kind compose: no capabilities, none to gain" "$(privileges "$c")" "0000000000000000 1"
    if start_stand_in "$c" && wait_until 60 is_health "$c" healthy; then
      pass "$kind compose: healthy"
    else
      fail "$kind compose: not healthy in 60 s ($(health "$c"))"
    fi
    stop_stand_in
    "${compose[@]}" down > /dev/null 2>&1
  else
    cat "$work/compose.log"
    fail "$kind compose: up"
  fi
else
  fail "$kind compose: needs the native image and the engine's API"
fi

echo "$kind: $passed passed, $failed failed"
((failed == 0))
