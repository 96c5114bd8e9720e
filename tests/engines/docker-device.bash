# shellcheck shell=bash
# shellcheck disable=SC2034  # for the .bats files that source it
# The cases of a Docker run on an ARM kernel (tests/kernel/engine-run.sh),
# in bats: engine-init, the system's first process, runs them with its TAP
# report on the console. setup_file starts Debian's dockerd and loads the
# release's image (/hc/image.tar); /hc also holds the stand-in runtime
# (stand_in_server) with its image's Dockerfile
# (stand-in-runtime.Dockerfile), the files of deploy/ (Dockerfile, the
# runtime's own image, and swarm-one-node.sh), the short check times of
# that image (runtime-fast.Dockerfile), the suite's shell helpers, the
# target's name (target) and, for ARMv7, an old engine's seccomp profile
# (old-seccomp.json) and time64_probe. Each case runs alone (bats
# --filter): what another case also uses (the runtime's image, the
# Swarm's service) it makes where missing; teardown removes the containers
# it made and stops its stand-in runtimes.
# This file holds what they share, the helpers, setup and teardown, for
# tests/engines/docker-device.bats and the benchmark
# bench/kernel/docker-shipped.bats, which source it as /hc/docker.bash.

# shellcheck source=tests/lib/bats.bash
source /hc/bats.bash
# shellcheck source=tests/lib/engine.sh
source /hc/engine.sh  # for engine_dockerd
target=$(cat /hc/target)
readonly target user=65532:65532
engine=(bounded docker) kind=docker work=/run/suite
stand_in=/hc/stand_in_server stand_ins=()
stop_bound=$bound_stop_emulated health_bound=$bound_health_emulated
# Each poll starts the engine's client, which costs an emulated core a
# good part of a second here (and the device has one): a poll every 2 s,
# not ten a second.
poll_interval=2
engine_log=/var/lib/docker/dockerd.log
run_check() { :; }  # Docker runs the checks on their schedule
# The seconds of a stop, from the signal to the end, as the engine's events
# record them: emulated, each start of the engine's client takes seconds
# when the machine is loaded, and the grace counts from the signal.
stop_seconds() {
  "${engine[@]}" events --since "${2%.*}" --until "$(date +%s.%N)" --filter "container=$1" \
    --format '{{.TimeNano}} {{.Action}}' |
    awk '$2 ~ /^kill/ && !k { k = $1 } $2 == "die" { d = $1 }
      END { if (k && d) printf "%.2f", (d - k) / 1e9; else print "unknown (no kill and die events)" }'
}
# matches TEXT PATTERN: TEXT is of the glob PATTERN.
# shellcheck disable=SC2053  # $2 is a pattern
matches() { [[ $1 == $2 ]]; }
mkdir -p "$work"

# The engine: without a pivot_root (an initramfs cannot be pivoted away
# from), no iptables, no bridge, the vfs storage driver. Its state stays
# in /var/lib/docker when it ends, as on a device's disk.
export DOCKER_HOST=unix:///var/lib/docker/docker.sock
start_engine() {
  DOCKER_RAMDISK=true engine_dockerd /var/lib/docker "$bound_engine_start_emulated" \
    --ip6tables=false --bridge=none --storage-driver=vfs
}
dockerd_pid() { cat /var/lib/docker/dockerd.pid; }

# Once for all the cases: the engine, and the release's image in it.
setup_file() {
  local begin=$SECONDS
  if ! start_engine > "$work/engine-start.log" 2>&1; then
    tap_note < "$work/engine-start.log"
    echo "# @@ engine did not answer in $bound_engine_start_emulated s" >&3
    return 1
  fi
  # The engine's version, asked once.
  docker_release=$(docker version -f '{{.Server.Version}}')
  export docker_release
  echo "# @@ engine $docker_release ready in $((SECONDS - begin)) s," \
    "cgroup $(docker info -f '{{.CgroupVersion}}')" >&3
  # The device's address, where the plant's clients reach the runtime.
  device_address_up || { echo "# no device address $device_address on the loopback" >&3; return 1; }
  # Where a run of the cases before this one (in this boot or the one
  # before a reboot) loaded the image, it is in the engine's state.
  if [[ -s /var/lib/hc-suite/image ]] && docker image inspect "$(cat /var/lib/hc-suite/image)" > /dev/null 2>&1; then
    image=$(cat /var/lib/hc-suite/image)
  else
    load_release docker || return 1
    mkdir -p /var/lib/hc-suite && echo "$image" > /var/lib/hc-suite/image
  fi
  export image
}
# The engine ended, whichever case started it last: bats's report ends
# only once no process holds its output.
teardown_file() {
  local pid
  pid=$(dockerd_pid) || return 0
  stop_process "$pid" "$bound_engine_stop_emulated" || true
}
# own_containers: the names of the containers a case made itself (not
# the Swarm's tasks).
own_containers() {
  local name of_service all
  all=$(docker ps -a --format '{{.Names}} {{.Label "com.docker.swarm.service.name"}}' 2>/dev/null) || return 1
  while read -r name of_service; do [[ -z $name || -n $of_service ]] || echo "$name"; done <<< "$all"
}
no_own_containers() { none own_containers; }
# What a case made and leaves (its containers, its stand-in runtimes)
# goes, and is checked to be gone: a case that leaves something fails
# here, not the next one.
case_cleanup() {
  local name names
  stop_stand_ins
  # (Checked again only where there were some: each list is a start of
  # the engine's client.)
  names=$(own_containers) || { echo "the engine's containers not listed" >&2; return 1; }
  for name in $names; do docker rm -f "$name" > /dev/null 2>&1 || true; done
  [[ -z $names ]] || wait_until "$bound_settle" no_own_containers || { echo "containers left: $(own_containers)" >&2; return 1; }
  # The next case may take the service as it is: only as the script made
  # it, on the runtime's image with no arguments, one task healthy.
  if docker service inspect $service > /dev/null 2>&1 && ! service_as_made; then
    docker service rm $service > /dev/null 2>&1
    wait_until "$bound_reschedule" no_tasks || { echo "the service's tasks left: $(tasks)" >&2; return 1; }
  fi
}
# (The script names a local image by its ID.)
service_as_made() {
  local id
  id=$(docker image inspect -f '{{.Id}}' "$runtime_image") &&
    [[ $(docker service inspect -f '{{.Spec.TaskTemplate.ContainerSpec.Image}} {{json .Spec.TaskTemplate.ContainerSpec.Args}}' \
      $service 2>/dev/null) == "$id "@(null|\[\]) ]] && one_healthy
}

# (Docker 26 names its default profile "builtin", 20.10 "default".)
default_seccomp() { matches "$1" "*name=seccomp,profile=default*" || matches "$1" "*name=seccomp,profile=builtin*"; }

# The health check's timing only, for speed; its command and timeout stay
# the image's own (--period=10s --duration=60s). A run every 2 s: each
# is an exec, which costs the device's one emulated core about a second.
fast=(--health-interval=2s --health-retries=1 --health-start-period=1ms)
run=(run -d --network none "${fast[@]}")
readonly stored_true='{"version":"1.0","checkResult":true}'
seccomp_mode() {
  awk '/^Seccomp:/ { print $2 }' "/proc/$(docker inspect -f '{{.State.Pid}}' "$1")/status"
}

# --- on one device: a one-node Swarm and the runtime's own image ----------
# The runtime's own image, built here by deploy/Dockerfile as it stands
# (the release's image as the build stage, this target's static stand-in
# runtime as the runtime), with short check times on top
# (/hc/runtime-fast.Dockerfile: a run every 4 s, unhealthy after one
# failed run once 5 s have passed, a probe bounded by 1 s, a timeout of
# 30 s). deploy/swarm-one-node.sh, as it stands, makes the engine a Swarm
# of one node and the image its service, as an operator does on a device.
# Swarm starts a new task 5 s after one ended (its default delay).
readonly runtime_image=hc-runtime:fast service=codesys-runtime
readonly interval=4 check_timeout=30 restart_delay=5 emulated=120  # a margin for emulation
swarm() {
  docker image inspect "$runtime_image" > /dev/null 2>&1 && return 0
  local context=/run/runtime-context
  mkdir -p "$context" && cp /hc/stand_in_server /hc/Dockerfile /hc/stand-in-runtime.Dockerfile \
    /hc/runtime-fast.Dockerfile "$context/" || fail "swarm: the build context" || return
  runtime_image_build "$image" hc-runtime:recipe "$context" 0:0 quietly docker build -q ||
    fail "swarm: docker build of the runtime's image by deploy/Dockerfile" || return
  quietly docker build -q --build-arg IMAGE=hc-runtime:recipe -f "$context/runtime-fast.Dockerfile" \
    -t "$runtime_image" "$context" || fail "swarm: docker build of the short check times" || return
  pass "swarm: the runtime's image by deploy/Dockerfile"
}
# The service's running containers: "ID HEALTH" lines (HEALTH healthy,
# unhealthy or starting), read off the status that the engine's list
# gives, in one start of its client.
tasks() {
  docker ps --no-trunc --filter "label=com.docker.swarm.service.name=$service" --format '{{.ID}} {{.Status}}' 2>/dev/null |
    awk '{ h = ""; if (match($0, /\((healthy|unhealthy|health: starting)\)$/)) h = substr($0, RSTART + 1, RLENGTH - 2)
      sub(/^health: /, "", h); print $1, h }'
}
task() { tasks | cut -d' ' -f1; }
no_tasks() { [[ -z $(tasks) ]]; }
# One task runs, healthy (and it is not container $1).
one_healthy() {
  local lines
  lines=$(tasks)
  [[ $(grep -c . <<< "$lines") == 1 && $lines == *" healthy" ]] || return 1
  [[ -z ${1:-} || $lines != "$1 "* ]]
}
update_is() { [[ $(docker service inspect -f '{{if .UpdateStatus}}{{.UpdateStatus.State}}{{end}}' $service 2>/dev/null) == "$1" ]]; }
# What a failed wait on the service shows (expect_within): its tasks, and
# its containers' state and last health-log entry.
explain_wait() {
  docker service ps --no-trunc --format '{{.Name}} {{.Image}} {{.DesiredState}} {{.CurrentState}} {{.Error}}' \
    $service 2>&1 | head -8 | sed 's/^/  engine: /'
  local c
  for c in $(docker ps -aq --filter "label=com.docker.swarm.service.name=$service" 2>/dev/null | head -3); do
    echo "  health: $c $(docker inspect "$c" | jq -c '.[0].State | [.Status, .ExitCode, .Health.Log[-1]]')"
  done
}
# The service, made by deploy/swarm-one-node.sh where it is not there yet,
# with one healthy task; no port of the Swarm's open but on the loopback.
healthy_service() {
  swarm || return
  if ! docker service inspect $service > /dev/null 2>&1; then
    quietly bounded sh /hc/swarm-one-node.sh "$runtime_image" || fail "swarm: deploy/swarm-one-node.sh" || return
    pass "swarm: a Swarm of one node and its service, by deploy/swarm-one-node.sh"
    # The routing mesh's port closes a few seconds after its network went.
    expect_within "swarm: the Swarm's ports (2377, 7946, 4789) open on the loopback only" $((4 * bound_ports_close)) \
      no_open_ports "$(dockerd_pid)" || fail "open: $(swarm_open_ports "$(dockerd_pid)")" || return
  fi
  expect_within "swarm: one task, healthy" $((health_bound + emulated)) one_healthy
}
release_is() { one_healthy "$1" && [[ $(docker inspect -f '{{index .Config.Labels "release"}}' "$(task)") == "$2" ]]; }
dockerd_ended() { ! kill -0 "$1" 2>/dev/null; }

# The ARM fleet's cases heal a hang on its first device (Debian 12's
# ARMv7) and take a release there and roll a silent one back, each by
# that device's Swarm of one node (tests/engines/fleet-arm.bats): that
# device does not run its own such cases again.
fleet_repeats() {
  [[ $(cat /hc/fleet/number 2>/dev/null) != 1 ]] ||
    skip_case "the fleet's cases heal a hang and roll a release back by this device's Swarm of one node"
}
# The programs' own cases run on Debian 12's engine; a later one (Debian
# 13's Docker 26) runs the Swarm's.
programs_engine() {
  ((${docker_release%%.*} < 23)) || skip_case "Docker $docker_release runs the Swarm's cases; Debian 12's engine runs the programs' own"
}
