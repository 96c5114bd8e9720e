#!/usr/bin/env bash
# The Docker suite: the programs where they live. It starts a Docker engine
# of its own (scripts/docker-engine.sh: a private data root, no iptables,
# no bridge, binfmt handlers for ARM where none are there), builds
# docker/Dockerfile for every target as a user builds it, and runs each
# image's containers with no network: the engine runs the image's own
# health check, a stand-in runtime is started in the container's network
# namespace, and the containers are stopped, killed and made read-only; the
# Compose file is checked and started too. Everything it made goes away at
# its end.
#
# Usage: run.sh STAND_IN SOURCE_DIR   (as root; CI=true makes a missing
# engine a failure instead of a skip)
set -uo pipefail

stand_in=$1
source_dir=$2
readonly SKIP=77

passed=0
failed=0
pass() { passed=$((passed + 1)); printf 'ok    %s\n' "$*"; }
fail() { failed=$((failed + 1)); printf 'FAIL  %s\n' "$*"; }
# expect NAME GOT WANT
expect() {
  if [[ "$2" == "$3" ]]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}
# expect_true NAME COMMAND...
expect_true() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
unavailable() {
  if [[ "${CI:-}" == true ]]; then
    echo "FAIL: the Docker suite cannot run: $*"
    exit 1
  fi
  echo "SKIP: the Docker suite cannot run: $*"
  exit $SKIP
}

[[ $(id -u) == 0 ]] || unavailable "it starts its own Docker engine, which needs root"
source "$source_dir/scripts/docker-engine.sh"
[[ -x $docker && -x $dockerd ]] || unavailable "no Docker engine (apt-get install docker.io)"
for tool in jq nsenter readelf docker-compose; do
  command -v $tool >/dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done
[[ $(uname -m) == x86_64 ]] || unavailable "the suite builds its native image for linux/amd64"

stand_ins=()
cleanup() {
  local pid
  for pid in "${stand_ins[@]}"; do kill "$pid" 2>/dev/null; done
  engine_cleanup
}
trap cleanup EXIT

# wait_until SECONDS COMMAND...: polls every 0.1 s; false when time runs out.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

health() { $docker inspect -f '{{.State.Health.Status}}' "$1" 2>/dev/null; }
is_health() { [[ $(health "$1") == "$2" ]]; }
# The health log's last entry, as JSON.
last_check() { $docker inspect "$1" | jq -c '.[0].State.Health.Log[-1]'; }
seconds_of() { date -d "$1" +%s.%N; }
# "a < b" for decimal numbers.
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
# Nanoseconds of a duration text of the command line: groups of an integer
# and a unit (ns, us, ms, s, m, h), such as 20s or 1m30s.
nanos() {
  local text=$1 total=0 n unit
  while [[ $text =~ ^([0-9]+)(ns|us|ms|s|m|h)(.*)$ ]]; do
    n=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]} text=${BASH_REMATCH[3]}
    case $unit in
      ns) total=$((total + n)) ;;
      us) total=$((total + n * 1000)) ;;
      ms) total=$((total + n * 1000000)) ;;
      s) total=$((total + n * 1000000000)) ;;
      m) total=$((total + n * 60000000000)) ;;
      h) total=$((total + n * 3600000000000)) ;;
    esac
  done
  [[ -z $text ]] && echo $total
}

# Starts the stand-in runtime in the container's network namespace; sets
# stand_in_pid and stand_in_out (its output: "listening", "connection N").
start_stand_in() {
  local container=$1 pid
  pid=$($docker inspect -f '{{.State.Pid}}' "$container")
  stand_in_out=$work/stand-in.$container.out
  nsenter -t "$pid" -n "$stand_in" > "$stand_in_out" 2>&1 &
  stand_in_pid=$!
  stand_ins+=("$stand_in_pid")
  wait_until 10 grep -q listening "$stand_in_out"
}
stop_stand_in() {
  kill "$stand_in_pid"
  wait "$stand_in_pid" 2>/dev/null
}
connections() { grep -c '^connection' "$stand_in_out"; }
at_least_connections() { (($(connections) >= $1)); }

# The health check's timing only, for speed: its command and timeout stay
# the image's own.
fast=(--health-interval=1s --health-retries=1 --health-start-period=1ms)
readonly refused="Error dial tcp: dial tcp 0.0.0.0:11740: connect: Connection refused"

# --- the engine ------------------------------------------------------------
engine_start || unavailable "the Docker engine did not start"
work=$engine_work
echo "engine: $($docker version -f 'Docker {{.Server.Version}}') in $work"

cd "$source_dir" || exit 1

# --- one image per target ----------------------------------------------------
for row in "${engine_platforms[@]}"; do
  read -r platform target preset _ <<< "$row"
  build=build/$preset
  arch=${platform#linux/}
  arch=${arch//\//}
  image=hc-suite:$arch
  echo "== $platform from $build"
  if [[ ! -x $build/cmd/healthcheck/healthcheck || ! -x $build/cmd/service/service ]]; then
    fail "$platform: no programs in $build (build its preset first)"
    continue
  fi
  engine_binfmt "$row" || { fail "$platform: no binfmt handler for its emulator"; continue; }

  if ! engine_build_image "$platform" "$build" "$image"; then
    fail "$platform: docker build"
    continue
  fi
  pass "$platform: docker build -f docker/Dockerfile"
  run=($docker run -d --pull never --platform "$platform" --network none)

  # The image: its platform, its files, and its own HEALTHCHECK.
  expect "$platform: image platform" "$(engine_image_platform "$image")" "$platform"
  rm -rf "$work/save" && mkdir "$work/save"
  $docker save "$image" | tar -x -C "$work/save"
  files=$(for layer in "$work"/save/*/layer.tar; do tar -tf "$layer"; done | sort -u | tr '\n' ' ')
  expect "$platform: image files" "$files" \
    "usr/ usr/local/ usr/local/bin/ usr/local/bin/healthcheck usr/local/bin/service "
  for program in healthcheck service; do
    for layer in "$work"/save/*/layer.tar; do
      tar -x -C "$work/save" -f "$layer" "usr/local/bin/$program" 2>/dev/null && break
    done
    expect_true "$platform: $program is static" \
      bash -c "readelf -l '$work/save/usr/local/bin/$program' | grep -q LOAD && ! readelf -l '$work/save/usr/local/bin/$program' | grep -q INTERP"
  done
  check=$($docker image inspect "$image" | jq -c '.[0].Config.Healthcheck')
  expect "$platform: HEALTHCHECK in exec form" "$(jq -r '.Test[0]' <<< "$check")" CMD
  period=$(nanos 10s) duration=$(nanos 2m0s)
  for arg in $(jq -r '.Test[2:][]' <<< "$check"); do
    case $arg in
      --period=*) period=$(nanos "${arg#--period=}") ;;
      --duration=*) duration=$(nanos "${arg#--duration=}") ;;
    esac
  done
  timeout=$(jq -r '.Timeout' <<< "$check")
  expect_true "$platform: HEALTHCHECK timeout $timeout ns > --duration + 2 x --period" \
    test "$timeout" -gt $((duration + 2 * period))

  # Health that follows the runtime, in one container.
  c=hc-$arch-health
  "${run[@]}" --name "$c" "${fast[@]}" "$image" > /dev/null
  if wait_until 60 is_health "$c" unhealthy; then
    entry=$(last_check "$c")
    expect "$platform: no runtime: unhealthy, exit code" "$(jq -r .ExitCode <<< "$entry")" 1
    expect "$platform: no runtime: the dial message" "$(jq -r .Output <<< "$entry")" "$refused"
  else
    fail "$platform: no runtime: not unhealthy in 60 s ($(health "$c"))"
  fi
  if start_stand_in "$c" && wait_until 60 is_health "$c" healthy; then
    pass "$platform: runtime started: healthy"
    expect "$platform: state file" \
      "$($docker cp "$c:/run/healthcheck/healthcheckstorage.json" - | tar -xO)" \
      '{"version":"1.0","checkResult":true}'
    # The next check finds true stored and probed, and waits; once its first
    # probe has been served, the runtime goes away during that wait.
    if wait_until 30 at_least_connections 2; then
      gone=$(date +%s.%N)
      stop_stand_in
      if wait_until 60 is_health "$c" unhealthy; then
        entry=$(last_check "$c")
        start=$(seconds_of "$(jq -r .Start <<< "$entry")")
        end=$(seconds_of "$(jq -r .End <<< "$entry")")
        expect "$platform: runtime gone: unhealthy, exit code" "$(jq -r .ExitCode <<< "$entry")" 1
        expect "$platform: runtime gone: the dial message" "$(jq -r .Output <<< "$entry")" "$refused"
        expect_true "$platform: the check that was waiting reports it (started $start, runtime gone $gone)" \
          less "$start" "$gone"
        expect_true "$platform: ... at its next probe, not after --duration (ended $end)" \
          less "$(awk -v e="$end" -v g="$gone" 'BEGIN { print e - g }')" \
          "$(awk -v p="$period" 'BEGIN { print p / 1e9 + 5 }')"
      else
        fail "$platform: runtime gone: not unhealthy in 60 s ($(health "$c"))"
      fi
    else
      fail "$platform: the second check's probe never came"
    fi
  else
    fail "$platform: runtime started: not healthy in 60 s ($(health "$c"))"
  fi
  $docker rm -f "$c" > /dev/null

  # Stopping service: how, the options of docker run, what ends it.
  stops=(
    "stop|-|stop"
    "kill-INT|-|kill -s INT"
    "init-stop|--init|stop"
  )
  for stop_case in "${stops[@]}"; do
    IFS='|' read -r name options stop <<< "$stop_case"
    c=hc-$arch-$name
    [[ $options == - ]] && options=
    "${run[@]}" --name "$c" $options "$image" > /dev/null
    # Wait until service waits for its signals (under --init it is the
    # init's child).
    pid=$($docker inspect -f '{{.State.Pid}}' "$c")
    [[ -n $options ]] && wait_until 10 test -s "/proc/$pid/task/$pid/children" &&
      pid=$(awk '{ print $1 }' "/proc/$pid/task/$pid/children")
    wait_until 10 grep -q sigtimedwait "/proc/$pid/wchan" || fail "$platform $name: service not waiting"
    begin=$(date +%s.%N)
    $docker $stop "$c" > /dev/null
    timeout 20 $docker wait "$c" > /dev/null
    took=$(awk -v b="$begin" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - b }')
    expect "$platform: docker run ${options:+$options }then docker $stop: exit code" \
      "$($docker inspect -f '{{.State.ExitCode}}' "$c")" 0
    expect_true "$platform: ... ended in ${took} s, well inside the 10 s grace" less "$took" 5
    $docker rm -f "$c" > /dev/null
  done

  # A read-only root: the state directory needs a tmpfs.
  c=hc-$arch-ro
  "${run[@]}" --name "$c" "${fast[@]}" --read-only "$image" > /dev/null
  if wait_until 60 is_health "$c" unhealthy; then
    entry=$(last_check "$c")
    expect "$platform: --read-only: unhealthy, and the health log names the directory" \
      "$(jq .Output <<< "$entry")" '"cannot create storage directory /run/healthcheck\n"'
  else
    fail "$platform: --read-only: not unhealthy in 60 s ($(health "$c"))"
  fi
  $docker rm -f "$c" > /dev/null
  c=hc-$arch-ro-tmpfs
  "${run[@]}" --name "$c" "${fast[@]}" --read-only --tmpfs /run "$image" > /dev/null
  if start_stand_in "$c" && wait_until 60 is_health "$c" healthy; then
    pass "$platform: --read-only --tmpfs /run: healthy"
  else
    fail "$platform: --read-only --tmpfs /run: not healthy in 60 s ($(health "$c"))"
  fi
  stop_stand_in
  $docker rm -f "$c" > /dev/null
done

# --- Compose ---------------------------------------------------------------
echo "== docker/compose.yaml"
if $docker image inspect hc-suite:amd64 > /dev/null 2>&1; then
  $docker tag hc-suite:amd64 codesys-healthcheck:1.0.0
  compose=(docker-compose --project-name hc-suite -f docker/compose.yaml)
  expect_true "compose.yaml is valid" "${compose[@]}" config -q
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
    expect "compose: read-only root with a tmpfs on /run" \
      "$($docker inspect -f '{{.HostConfig.ReadonlyRootfs}} {{range $k, $v := .HostConfig.Tmpfs}}{{$k}}{{end}} {{.HostConfig.Init}}' "$c")" \
      "true /run true"
    if start_stand_in "$c" && wait_until 60 is_health "$c" healthy; then
      pass "compose: healthy"
    else
      fail "compose: not healthy in 60 s ($(health "$c"))"
    fi
    stop_stand_in
    "${compose[@]}" down > /dev/null 2>&1
  else
    cat "$work/compose.log"
    fail "compose: up"
  fi
else
  fail "compose: needs the native image"
fi

echo "docker: $passed passed, $failed failed"
((failed == 0))
