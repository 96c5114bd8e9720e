#!/usr/bin/env bats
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
# good part of a second here: a poll a second, not ten.
poll_interval=1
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
    docker load -i /hc/image.tar > "$work/load.log" 2>&1
    image=$(sed -n 's/^Loaded image: //p' "$work/load.log")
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
  local name of_service
  docker ps -a --format '{{.Names}} {{.Label "com.docker.swarm.service.name"}}' 2>/dev/null |
    while read -r name of_service; do [[ -n $of_service ]] || echo "$name"; done
}
no_own_containers() { [[ -z $(own_containers) ]]; }
# What a case made and leaves (its containers, its stand-in runtimes)
# goes, and is checked to be gone: a case that leaves something fails
# here, not the next one.
teardown() {
  local name
  case_report
  stop_stand_ins
  for name in $(own_containers); do docker rm -f "$name" > /dev/null 2>&1 || true; done
  wait_until "$bound_settle" no_own_containers || { echo "containers left: $(own_containers)" >&2; return 1; }
  # The next case may take the service as it is: only as the script made
  # it, on the runtime's image with no arguments, one task healthy.
  if docker service inspect $service > /dev/null 2>&1 && ! service_as_made; then
    docker service rm $service > /dev/null 2>&1
    wait_until "$bound_reschedule" no_tasks || { echo "the service's tasks left: $(tasks)" >&2; return 1; }
  fi
}
service_as_made() {
  [[ $(docker service inspect -f '{{.Spec.TaskTemplate.ContainerSpec.Image}} {{json .Spec.TaskTemplate.ContainerSpec.Args}}' \
    $service 2>/dev/null) == "$runtime_image "@(null|\[\]) ]] && one_healthy
}

# (Docker 26 names its default profile "builtin", 20.10 "default".)
default_seccomp() { matches "$1" "*name=seccomp,profile=default*" || matches "$1" "*name=seccomp,profile=builtin*"; }

# The health check's timing only, for speed; its command and timeout stay
# the image's own (--period=10s --duration=60s).
fast=(--health-interval=1s --health-retries=1 --health-start-period=1ms)
run=(run -d --network none "${fast[@]}")
readonly stored_true='{"version":"1.0","checkResult":true}'
seccomp_mode() {
  awk '/^Seccomp:/ { print $2 }' "/proc/$(docker inspect -f '{{.State.Pid}}' "$1")/status"
}

# --- on one device: a one-node Swarm and the runtime's own image ----------
# The runtime's own image, built here by deploy/Dockerfile as it stands
# (the release's image as the build stage, this target's static stand-in
# runtime as the runtime), with short check times on top
# (/hc/runtime-fast.Dockerfile: a run every 2 s, unhealthy after one
# failed run once 5 s have passed, a probe bounded by 1 s, a timeout of
# 30 s). deploy/swarm-one-node.sh, as it stands, makes the engine a Swarm
# of one node and the image its service, as an operator does on a device.
# Swarm starts a new task 5 s after one ended (its default delay).
readonly runtime_image=hc-runtime:fast service=codesys-runtime
readonly interval=2 check_timeout=30 restart_delay=5 emulated=120  # a margin for emulation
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
# The service's running containers: "ID HEALTH" lines.
tasks() {
  local c
  for c in $(docker ps -q --filter "label=com.docker.swarm.service.name=$service" 2>/dev/null); do
    docker inspect -f '{{.ID}} {{.State.Health.Status}}' "$c" 2>/dev/null
  done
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

# The programs' own cases run on Debian 12's engine; a later one (Debian
# 13's Docker 26) runs the Swarm's.
programs_engine() {
  ((${docker_release%%.*} < 23)) || skip "Docker $docker_release runs the Swarm's cases; Debian 12's engine runs the programs' own"
}
# A benchmark's case, run only where the host's filter (HC_CASES) names
# it by its first word, as bench/shipped-times-kernel.sh does.
benchmark_case() {
  grep -qF -- "${BATS_TEST_DESCRIPTION%%:*}:" /hc/cases 2>/dev/null || skip "a benchmark's case: bench/shipped-times-kernel.sh names it"
}

# --- the cases -------------------------------------------------------------
@test "engine: its default seccomp profile, the release's image loaded" {
  assert default_seccomp "$(docker info -f '{{join .SecurityOptions " "}}')"
  assert [ -n "$image" ]
}

# A container with no runtime, a runtime, a hung one.
@test "no_runtime: unhealthy, with the dial message" {
  programs_engine
  local entry
  run_engine "${run[@]}" --name health "$image"
  expect_health "no runtime" health unhealthy
  entry=$(last_check health)
  assert_equal "$(jq -r .ExitCode <<< "$entry")" 1
  assert_equal "$(jq -r .Output <<< "$entry")" "$refused"
}
@test "runtime_up: healthy, the state record written" {
  programs_engine
  run_engine "${run[@]}" --name health "$image"
  start_stand_in health || fail "no stand-in runtime"
  expect_health "runtime up" health healthy
  assert_equal "$(state_file health)" "$stored_true"
}
@test "hung_runtime: unhealthy, with the read time-out message" {
  programs_engine
  run_engine "${run[@]}" --name health "$image"
  start_stand_in health || fail "no stand-in runtime"
  expect_health "hung runtime: first" health healthy
  hang_stand_in || fail "the stand-in did not hang"
  expect_health "hung runtime" health unhealthy
  assert matches "$(jq -r .Output <<< "$(last_check health)")" "Read from server failed: *i/o timeout"
}

# Stopping: how, and the options of run.
@test "stops: stop, kill -s INT and stop with --init end it with 0" {
  programs_engine
  local row name options how c option_words how_words
  for row in "stop|-|stop" "kill-INT|-|kill -s INT" "init-stop|--init|stop"; do
    IFS='|' read -r name options how <<< "$row"
    c=stop-$name
    [[ $options == - ]] && options=''
    read -ra option_words <<< "$options"
    read -ra how_words <<< "$how"
    run_engine run -d --network none --name "$c" "${option_words[@]}" "$image"
    [[ -n $(waiting_service "$c" "${options:+init}") ]] || fail "$name: service not waiting"
    stop_case "run${options:+ $options}" "$c" "${how_words[@]}"
  done
}

# The hardened run, under the engine's default seccomp profile.
@test "hardened: no capabilities, read-only, under seccomp" {
  programs_engine
  local c=hardened
  run_engine "${run[@]}" --name $c --cap-drop ALL --security-opt no-new-privileges --read-only --tmpfs /run "$image"
  assert_equal "$(seccomp_mode $c)" 2
  start_stand_in $c || fail "no stand-in runtime"
  expect_health "hardened" $c healthy
  assert_equal "$(state_owner $c)" "${user/:/\/}"
  # service has no capabilities and cannot gain any.
  assert_equal "$(privileges $c)" "0000000000000000 1"
}

# ARMv7 under an old engine's profile: no time64 system calls. The
# profile acts: a direct time64 call is refused under it, and only under
# it.
@test "old_seccomp: ARMv7 under an engine's profile without time64 calls" {
  programs_engine
  [[ $target == armv7 ]] || skip "ARMv7's case"
  local c=old-seccomp probe=(run --rm --network none -v /hc/time64_probe:/time64_probe:ro --entrypoint /time64_probe)
  run_engine "${probe[@]}" "$image"
  assert_output "clock_gettime64: allowed"
  run_engine -1 "${probe[@]}" --security-opt seccomp=/hc/old-seccomp.json "$image"
  assert_output "clock_gettime64: Operation not permitted"
  run_engine "${run[@]}" --name $c --security-opt seccomp=/hc/old-seccomp.json "$image"
  assert_equal "$(seccomp_mode $c)" 2
  start_stand_in $c || fail "no stand-in runtime"
  expect_health "old seccomp profile" $c healthy
  assert_equal "$(state_file $c)" "$stored_true"
  [[ -n $(waiting_service $c -) ]] || fail "service not waiting"
  stop_case "old seccomp profile" $c stop
}

# The service's task: the runtime on the device's network, reached at the
# device's address, with the real-time scheduling and locked memory that
# the script grants it.
no_budget="Docker gives a service's container none"
@test "swarm_healthy: deploy/swarm-one-node.sh, one healthy task, reached on the device's address, real-time granted" {
  healthy_service
  expect_reached "swarm"
  expect_realtime "swarm" "$(task)"
}

# The runtime hangs: the node stops the task's container (the runtime ends
# with 0 on SIGTERM) and Swarm puts a new task in its place, healthy.
@test "swarm_hang: a hung runtime's task replaced by a healthy one, the runtime's data kept" {
  local hung start
  healthy_service
  hung=$(task)
  first_state "swarm hang" "$hung"
  start=$SECONDS
  run_engine exec "$hung" /usr/local/bin/stand_in_server hang
  # The next run starts within the interval and fails within its timeout;
  # a new task starts after the restart delay and is healthy after its
  # first runs.
  expect_within "swarm hang: a new task in its place, healthy" \
    $((restart_delay + 3 * (interval + check_timeout) + emulated)) one_healthy "$hung"
  echo "swarm hang: $((SECONDS - start)) s from the hang to a healthy replacement"
  # The hung task's container ended by SIGTERM.
  assert_equal "$(docker inspect -f '{{.State.Status}} {{.State.ExitCode}}' "$hung")" "exited 0"
  expect_kept "swarm hang: the new task" "$first_state" "$(task)"
  expect_reached "swarm hang"
}

# A new release by deploy/swarm-one-node.sh run again, which updates the
# service in place: its task healthy, the runtime's data kept. Then an
# update to a runtime that never answers, gated on health, is rolled
# back: a healthy task as before the update, the data kept.
@test "swarm_rollback: a release by the script run again, then an update to a silent runtime rolled back, the data kept" {
  local before
  healthy_service
  before=$(task)
  first_state "swarm update" "$before"
  printf 'FROM %s\nLABEL release=2\n' "$runtime_image" | quietly docker build -q -t hc-runtime:release2 - ||
    fail "swarm update: docker build of a second release"
  quietly bounded sh /hc/swarm-one-node.sh hc-runtime:release2 ||
    fail "swarm update: deploy/swarm-one-node.sh run again, with a new release"
  expect_within "swarm update: the new release's task, healthy" $((health_bound + emulated)) release_is "$before" 2
  expect_kept "swarm update: the new release" "$first_state" "$(task)"
  # The update's failure action and monitor are the service's own.
  run_engine service update -q --detach --args silent $service
  expect_within "swarm rollback: the update rolled back" $((bound_rollback + emulated)) update_is rollback_completed
  expect_within "swarm rollback: one task, healthy" $((health_bound + emulated)) one_healthy
  # The task's arguments, as before the update.
  assert_equal "$(docker inspect -f '{{json .Args}}' "$(task)")" "[]"
  expect_kept "swarm rollback: the task of the release before" "$first_state" "$(task)"
  expect_reached "swarm rollback"
}

# At the image's own settings (the runtime's image by deploy/Dockerfile
# with no short times on top), for the seconds it prints: a hang to a
# healthy task, and an update to a release that never answers to its
# rollback. Not in the default list: bench/shipped-times-kernel.sh names it.
@test "swarm_shipped: hang and rollback at the image's own settings" {
  benchmark_case
  # (Its calls wait at the image's own times: a unit's start, an update.)
  local bound_call_change=$bound_shipped_heal_emulated bound_engine_call=$bound_shipped_rollback_emulated
  local hung start since
  swarm
  docker service rm $service > /dev/null 2>&1 || true
  wait_until "$bound_reschedule" no_tasks || true
  quietly bounded sh /hc/swarm-one-node.sh hc-runtime:recipe || fail "swarm shipped: deploy/swarm-one-node.sh"
  expect_within "swarm shipped: one task, healthy" "$bound_shipped_healthy_emulated" one_healthy
  hung=$(task)
  start=$SECONDS since=$(date +%s)
  run_engine exec "$hung" /usr/local/bin/stand_in_server hang
  expect_within "swarm shipped: a new task in its place, healthy" "$bound_shipped_heal_emulated" one_healthy "$hung"
  echo "swarm shipped: $((SECONDS - start)) s from the hang to a healthy replacement"
  # Where the time went: the tasks' containers' verdicts, ends and starts.
  docker events --since "$since" --until "$(date +%s)" --filter label=com.docker.swarm.service.name=$service \
    --filter event=health_status --filter event=die --filter event=start --format '{{.Time}} {{.Status}}' 2>&1 |
    event_seconds "$since" "swarm shipped"
  start=$SECONDS
  run_engine service update -q --detach --args silent $service
  expect_within "swarm shipped: the update rolled back" "$bound_shipped_rollback_emulated" update_is rollback_completed
  echo "swarm shipped: $((SECONDS - start)) s from the update to its rollback"
  expect_within "swarm shipped: one task, healthy" "$bound_shipped_change" one_healthy
  echo "swarm shipped: $((SECONDS - start)) s from the update to a healthy task"
}

# The engine ends and starts again (as after a device's reboot, its Swarm
# state kept in /var/lib/docker): the service comes back healthy by itself.
@test "swarm_engine_restart: the service healthy again after the engine's restart, the data kept" {
  local before pid
  healthy_service
  before=$(task)
  first_state "swarm engine restart" "$before"
  pid=$(dockerd_pid)
  kill -TERM "$pid"
  wait_until "$bound_reschedule" dockerd_ended "$pid" || fail "swarm engine restart: dockerd did not end within $bound_reschedule s"
  start_engine || fail "swarm engine restart: the engine did not answer again in $bound_engine_start_emulated s"
  expect_within "swarm engine restart: one task, healthy, with no command" $((bound_engine_start_emulated + emulated)) one_healthy
  echo "swarm engine restart: the task's container before $before, after $(task)"
  expect_kept "swarm engine restart" "$first_state" "$(task)"
  expect_reached "swarm engine restart"
}

# --- a reboot of the device ---------------------------------------------------
# A real reboot, between a case's two halves, on the device with a disk
# (tests/kernel/engine-run.sh gives Debian 12's ARMv7 device one):
# engine-init runs the cases tagged before_reboot after the others, the
# engine ends with them and the system reboots; the device boots again
# with its disk (the engine's state, the Swarm's and the volumes in
# /var/lib), engine-init runs the cases tagged after_reboot, whose
# setup_file starts the engine as a device's init does, and the Swarm
# starts the runtime again by itself, with its application.
# bats test_tags=before_reboot
@test "reboot_swarm: the Swarm's service healthy with its application, before a reboot" {
  mountpoint -q /var/lib || skip "a device without a disk: Debian 12's ARMv7 device reboots"
  healthy_service
  first_state "swarm, before the reboot" "$(task)"
  reboot_after swarm
}
# bats test_tags=after_reboot
@test "reboot_swarm: after a reboot the runtime is back by itself, healthy, with its application" {
  local before
  before=$(kept_before_reboot swarm) || fail "swarm: nothing kept from before the reboot (it did not run, or failed)"
  expect_within "swarm, after the reboot: one task, healthy, with no command" $((bound_engine_start_emulated + emulated)) one_healthy
  expect_kept "swarm, after the reboot" "$before" "$(task)"
  expect_reached "swarm, after the reboot"
}
