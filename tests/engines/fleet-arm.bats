#!/usr/bin/env bats
# The ARM fleet's cases (tests/kernel/fleet-run.sh runs them, on this
# machine): the emulated devices, each reached on the fleet's bridge
# (its engine on port 2375 there), join one Swarm whose manager is an
# engine of this run's, in the bridge's namespace beside the site's
# registry (deploy/registry-site.yml: TLS and a login). setup_file builds
# the runtime's image for ARMv7 and arm64 on the manager, over each
# release image and the stand-in runtime of each build, pushes it as one
# tag of both platforms (and a second release, and one that never
# answers), waits until every device is ready and makes the Swarm. Each
# case runs the runtime as the manual's fleet page does, a global service
# of one task a device, by digest; teardown removes it, and its data on
# every device. teardown_file makes every device leave, and tells it that
# the fleet is done (a volume hc-fleet-done on its engine).

# shellcheck disable=SC2154  # source_dir, work, manager_dir, registry, net, netns: fleet-run.sh exports them
# A fleet's case takes longer than other suites' (tests/lib/bounds.sh).
# shellcheck source=tests/lib/bounds.sh
source "$source_dir/tests/lib/bounds.sh"
BATS_TEST_TIMEOUT=${BATS_TEST_TIMEOUT:-$bound_case_fleet_emulated}
# shellcheck source=tests/lib/bats.bash
source "$source_dir/tests/lib/bats.bash"
# shellcheck source=tests/lib/engine.sh
source "$source_dir/tests/lib/engine.sh"
# shellcheck source=tests/engines/fleet.bash
source "$source_dir/tests/engines/fleet.bash"
kind=docker
readonly registry_user=plant repository=$registry/codesys-runtime
mapfile -t devices < "$work/devices"  # "NAME TARGET RELEASE ADDRESS ORDER"
fleet_size=${#devices[@]}
# Emulated engines: a poll every 2 s, each start of their client costs.
poll_interval=2

field_of() { local f; read -r -a f <<< "${devices[$1]}"; echo "${f[$2]}"; }
address_of() { field_of "$1" 3; }
name_of() { field_of "$1" 0; }
# The platform of a device's images: arm/v7 or arm64.
platform_of() { if [[ $(field_of "$1" 1) == armv7 ]]; then echo arm/v7; else echo arm64; fi; }
# dev I ARGS...: the client of device I's engine (0 the first), bounded;
# mgr ARGS...: the manager's.
dev() {
  local address
  address=$(address_of "$1")
  shift
  bounded nsenter --net="/run/netns/$netns" "$docker" -H "tcp://$address:2375" "$@"
}
# manifest ARGS...: the client's manifest command, which talks to the
# registry itself, on the bridge.
manifest() { bounded nsenter --net="/run/netns/$netns" "$docker" manifest "$@"; }
mgr() { bounded "$docker" -H "unix://$manager_dir/docker.sock" "$@"; }
manager_client() { mgr "$@"; }
# run_mgr ARGS...: run_engine on the manager (its status checked, a
# failure explained by its log).
run_mgr() {
  local -a engine=(mgr)
  local engine_log=$manager_dir/dockerd.log
  run_engine "$@"
}

# --- the registry, the manager and the images ---------------------------------
# The site's registry (fleet_registry) and the manager, this machine's
# dockerd (fleet_engine), in the bridge's namespace.
site_registry() {
  fleet_registry "$netns" "$work/etc-docker" "$work/registry/registry.crt" "$work/registry/registry.key"
}
start_manager() { fleet_engine "$manager_dir" "$netns" hc-manager --bridge=none 3>&-; }

# The runtime's image of each platform, built on the manager by
# deploy/Dockerfile over the release's image and the stand-in runtime of
# that target's build, with the short check times on top; each release
# pushed as one tag of both platforms, whose digest it prints
# (digest_of): 1 and 2 (a label of its own), and "silent", which never
# answers; 1-arm64 is the arm64 image alone.
digests=$work/digests
images() {
  local target platform context tag
  export DOCKER_BUILDKIT=1
  for target in armv7 arm64; do
    if [[ $target == armv7 ]]; then platform=linux/arm/v7; else platform=linux/arm64; fi
    context=$work/context-$target
    mkdir -p "$context" && cp "$source_dir/build/$target/tests/kernel/stand_in_server" \
      "$source_dir/tests/engines/stand-in-runtime.Dockerfile" "$source_dir/tests/kernel/runtime-fast.Dockerfile" \
      "$source_dir/deploy/Dockerfile" "$context/" || return 1
    tag=$(mgr load -i "$source_dir"/dist/codesys-healthcheck-*-linux-$target.image.tar | sed -n 's/^Loaded image: //p') &&
      mgr tag "$tag" "hc-healthcheck:$target" && mgr rmi "$tag" > /dev/null || return 1
    printf 'FROM %s\nLABEL release=2\n' "$repository:1-$target" > "$context/Dockerfile.2"
    printf 'FROM %s\nCMD ["silent"]\n' "$repository:1-$target" > "$context/Dockerfile.silent"
    quietly mgr build -q --platform $platform -f "$context/stand-in-runtime.Dockerfile" -t "hc-stand-in:$target" "$context" &&
      quietly mgr build -q --platform $platform --build-arg "HEALTHCHECK_IMAGE=hc-healthcheck:$target" \
        --build-arg "RUNTIME_IMAGE=hc-stand-in:$target" -f "$context/Dockerfile" -t "hc-recipe:$target" "$context" &&
      quietly mgr build -q --platform $platform --build-arg "IMAGE=hc-recipe:$target" \
        -f "$context/runtime-fast.Dockerfile" -t "$repository:1-$target" "$context" &&
      quietly mgr build -q --platform $platform -f "$context/Dockerfile.2" -t "$repository:2-$target" "$context" &&
      quietly mgr build -q --platform $platform -f "$context/Dockerfile.silent" -t "$repository:silent-$target" "$context" ||
      return 1
    for tag in 1 2 silent; do quietly mgr push "$repository:$tag-$target" || return 1; done
  done
  : > "$digests"
  for tag in 1 2 silent; do
    quietly manifest create "$repository:$tag" "$repository:$tag-armv7" "$repository:$tag-arm64" &&
      manifest annotate --os linux --arch arm --variant v7 "$repository:$tag" "$repository:$tag-armv7" &&
      manifest annotate --os linux --arch arm64 "$repository:$tag" "$repository:$tag-arm64" &&
      echo "$tag $(manifest push --purge "$repository:$tag" | grep -o 'sha256:[0-9a-f]*' | tail -1)" >> "$digests" ||
      return 1
  done
  echo "1-arm64 $(mgr inspect -f '{{index .RepoDigests 0}}' "$repository:1-arm64" | grep -o 'sha256:[0-9a-f]*')" >> "$digests"
}
# digest_of RELEASE: the release's name by digest.
digest_of() { echo "$repository@$(awk -v r="$1" '$1 == r { print $2 }' "$digests")"; }

# The Swarm: the manager, on the bridge's address; every device a worker.
device_ready() { dev "$1" volume inspect hc-fleet-ready > /dev/null 2>&1; }
# node_id I: device I's node in the Swarm; node_state ID: the manager's
# view of a node (ready, down).
node_id() { dev "$1" info -f '{{.Swarm.NodeID}}' 2>/dev/null; }
node_state() { mgr node inspect -f '{{.Status.State}}' "$1" 2>/dev/null; }
workers_ready() {
  local i id
  for ((i = 0; i < fleet_size; i++)); do
    id=$(node_id $i) && [[ -n $id && $(node_state "$id") == ready ]] || return 1
  done
}
swarm() {
  local token i
  mgr swarm init --advertise-addr "$net.1" --listen-addr "$net.1:2377" --default-addr-pool 10.234.0.0/16 > /dev/null &&
    token=$(mgr swarm join-token -q worker) || return 1
  for ((i = 0; i < fleet_size; i++)); do
    dev $i swarm join --advertise-addr "$(address_of $i)" --listen-addr "$(address_of $i):2377" \
      --token "$token" "$net.1:2377" > /dev/null || { echo "device $(name_of $i) did not join"; return 1; }
  done
  wait_until "$bound_reschedule" workers_ready || { mgr node ls; return 1; }
}

# rejoin: every device that is out of the Swarm joins it again, and the
# nodes it was before (down) are taken away.
rejoin() {
  local token i old
  token=$(mgr swarm join-token -q worker) || return 1
  for ((i = 0; i < fleet_size; i++)); do
    [[ $(dev $i info -f '{{.Swarm.LocalNodeState}}' 2>/dev/null) == inactive ]] || continue
    dev $i swarm join --advertise-addr "$(address_of $i)" --listen-addr "$(address_of $i):2377" \
      --token "$token" "$net.1:2377" > /dev/null || return 1
  done
  wait_until "$bound_reschedule" workers_ready || return 1
  # The nodes that the devices were before they left.
  local current=" "
  for ((i = 0; i < fleet_size; i++)); do current+="$(node_id $i) "; done
  for old in $(mgr node ls -q --filter role=worker); do
    [[ $current == *" $old "* ]] || mgr node rm --force "$old" > /dev/null || return 1
  done
}
setup_file() {
  local i
  site_registry > "$work/registry.out" 2>&1 || fail "the site's registry did not start: $(cat "$work/registry.out")" || return
  start_manager > "$work/manager.out" 2>&1 || fail "the manager's engine did not start: $(cat "$work/manager.out")" || return
  mgr login -u "$registry_user" --password-stdin "$registry" < "$work/registry-password" > "$work/login.log" 2>&1 ||
    fail "the manager's client could not log in: $(cat "$work/login.log")" || return
  images > "$work/images.log" 2>&1 || fail "the images, built on the manager and pushed, failed: $(cat "$work/images.log")" || return
  # The devices run their own cases first.
  for ((i = 0; i < fleet_size; i++)); do
    wait_until "$bound_boot_engines" device_ready $i ||
      fail "device $(name_of $i) not ready within $bound_boot_engines s (its console: $work/$(name_of $i)/run/console.log)" || return
    echo "# device $(name_of $i): docker $(dev $i version -f '{{.Server.Version}}'), $(dev $i info -f '{{.Architecture}}')" >&3
  done
  swarm > "$work/swarm.log" 2>&1 || fail "no Swarm of the manager and the devices: $(cat "$work/swarm.log")"
}
teardown_file() {
  local i
  for ((i = 0; i < fleet_size; i++)); do
    dev $i swarm leave --force > /dev/null 2>&1
    dev $i volume create hc-fleet-done > /dev/null 2>&1
  done
  local pid
  pid=$(cat "$manager_dir/dockerd.pid" 2>/dev/null) && stop_process "$pid" "$bound_engine_stop"
  engine_stop_registry
  umount -n /var/lib/docker-registry /etc/docker 2> /dev/null
  return 0
}

# --- the runtime as a global service -----------------------------------------
readonly service=codesys-runtime
# The update monitor for the images' check times (start period 5 s, a run
# every 4 s of period 1 s and duration 3 s, one retry).
monitor=$("$source_dir/scripts/check-timing" monitor 5 4 1 3 1)
# create IMAGE: the service of the manual's fleet page, of IMAGE.
create() {
  run_mgr service create -q --detach --with-registry-auth --name $service "${fleet_page_service[@]}" \
    --update-monitor "${monitor}s" "$1"
}
# task_on I: device I's running task's container, "ID HEALTH IMAGE".
task_on() {
  local c
  for c in $(dev "$1" ps -q --filter "label=com.docker.swarm.service.name=$service" 2>/dev/null); do
    dev "$1" inspect -f '{{.ID}} {{.State.Health.Status}} {{.Config.Image}}' "$c" 2>/dev/null
  done
}
container_on() { task_on "$1" | cut -d' ' -f1; }
# replaced_on I CONTAINER: device I's task healthy, in a container other
# than CONTAINER.
replaced_on() { healthy_on "$1" && [[ $(container_on "$1") != "$2" ]]; }
healthy_on() { [[ $(task_on "$1") == *" healthy ${2:-}"* ]]; }
release_on() { dev "$1" inspect -f '{{index .Config.Labels "release"}}' "$(container_on "$1")" 2>/dev/null; }
healthy_release() { healthy_on "$1" && [[ $(release_on "$1") == "$2" ]]; }
all_released() {
  local i
  for ((i = 0; i < fleet_size; i++)); do healthy_release $i "$1" || return 1; done
}
# released_but I RELEASE: every device but I healthy on RELEASE.
released_but() {
  local i
  for ((i = 0; i < fleet_size; i++)); do ((i == $1)) || healthy_release $i "$2" || return 1; done
}
# every_device COMMAND ARG...: COMMAND I ARG... true for each device I.
every_device() {
  local i
  for ((i = 0; i < fleet_size; i++)); do "$1" $i "${@:2}" || return 1; done
}
# rollout_bound N: a rollout a device at a time over N devices: Swarm
# starts the next device's task once the last one's is running and
# healthy, each within an emulated engine's start, and a failure counts
# within the monitor after the last.
rollout_bound() { echo $((monitor + $1 * bound_engine_start_emulated)); }
all_healthy() {
  local i
  for ((i = 0; i < fleet_size; i++)); do healthy_on $i "$1" || return 1; done
}
explain_fleet() {
  mgr service ps --no-trunc --format '{{.Node}} {{.Image}} {{.DesiredState}} {{.CurrentState}} {{.Error}}' $service 2>&1 |
    head -20 | sed 's/^/  task: /'
  local i
  for ((i = 0; i < fleet_size; i++)); do echo "  device $(name_of $i): $(task_on $i)"; done
}
# The service, healthy on every device, and what each runtime said at its
# start (states).
fleet_up() {
  local i
  create "$1"
  expect_within "every device: its task healthy" "$bound_engine_start_emulated" all_healthy "${1%@*}" ||
    { explain_fleet; return 1; }
  states=()
  for ((i = 0; i < fleet_size; i++)); do
    local -a engine=(dev "$i")
    first_state "device $(name_of $i)" "$(container_on $i)"
    states[i]=$first_state
  done
}
# kept I LABEL: device I's runtime found what its first one wrote.
kept() {
  local -a engine=(dev "$1")
  expect_kept "device $(name_of "$1"): $2" "${states[$1]}" "$(container_on "$1")"
}
plant_reaches() { answers_from "$netns" "$(address_of "$1")"; }
no_tasks() {
  local i
  for ((i = 0; i < fleet_size; i++)); do [[ -z $(container_on $i) ]] || return 1; done
}
# No container of the service left on any device, running or ended, nor
# its volumes.
no_containers() {
  local i
  for ((i = 0; i < fleet_size; i++)); do
    none dev $i ps -aq --filter "label=com.docker.swarm.service.name=$service" 2> /dev/null || return 1
  done
}
# No running container of the service on any device: its tasks ended.
no_running() {
  local i
  for ((i = 0; i < fleet_size; i++)); do
    none dev $i ps -q --filter "label=com.docker.swarm.service.name=$service" 2> /dev/null || return 1
  done
}
# clear_left: the ended containers of a removed service that a device's
# engine kept past its own removal of them (a loaded device's Swarm
# agent, seen on two cores, left a task's exited container for minutes,
# and with it the volumes it holds), removed, each said.
clear_left() {
  local i c
  for ((i = 0; i < fleet_size; i++)); do
    for c in $(dev $i ps -aq --filter "label=com.docker.swarm.service.name=$service" 2>/dev/null); do
      echo "device $(name_of $i): a container of the removed service that its engine kept, removed: $(dev $i ps -a --filter "id=$c" --format '{{.ID}} {{.Status}}' 2>&1)"
      dev $i rm -f "$c" > /dev/null 2>&1 || true
    done
  done
}
# service_gone: after the service's removal, its tasks ended on every
# device, then their containers removed by the engines, or else by
# clear_left; none left.
service_gone() {
  wait_until "$bound_removed_emulated" no_running || { echo "the service's tasks still running:"; explain_left; return 1; }
  wait_until "$bound_engine_change" no_containers && return 0
  clear_left
  wait_until "$bound_engine_change" no_containers || { echo "the service's containers left:"; explain_left; return 1; }
}
# The service's containers left on each device, running or ended.
explain_left() {
  local i
  for ((i = 0; i < fleet_size; i++)); do
    echo "  device $(name_of $i):"
    dev $i ps -a --filter "label=com.docker.swarm.service.name=$service" --format '    {{.ID}} {{.Status}}' 2>&1
  done
}
no_data() {
  local i
  for ((i = 0; i < fleet_size; i++)); do
    dev $i volume rm -f codesys-data codesys-config > /dev/null 2>&1
    none dev $i volume ls -q --filter name=codesys- 2> /dev/null || return 1
  done
}
case_cleanup() {
  local pid i rejoin=
  # The manager back, where a case stopped it.
  if ! pid=$(cat "$manager_dir/dockerd.pid" 2>/dev/null) || ! kill -0 "$pid" 2>/dev/null; then
    start_manager > "$work/manager-again.out" 2>&1 ||
      { echo "the manager not back: $(cat "$work/manager-again.out")" >&2; return 1; }
  fi
  # A device cut off, back; one in a Swarm of its own, back in the fleet.
  for ((i = 0; i < fleet_size; i++)); do
    back $i
    if [[ $(dev $i info -f '{{.Swarm.NodeAddr}}' 2>/dev/null) == 127.0.0.1 ]]; then
      one_node $i --remove --data > /dev/null 2>&1 || echo "device $(name_of $i): its Swarm of one node not removed" >&2
      rejoin=1
    fi
  done
  [[ -z ${rejoin:-} ]] || rejoin > "$work/rejoin.log" 2>&1 || { cat "$work/rejoin.log" >&2; return 1; }
  wait_until "$bound_reschedule" workers_ready || { echo "the devices not ready in the Swarm:" >&2; mgr node ls >&2; return 1; }
  mgr service rm $service > /dev/null 2>&1 || true
  service_gone >&2 || return 1
  wait_until "$bound_engine_change" no_data || { echo "the runtime's data left on a device" >&2; return 1; }
}

# --- the cases -------------------------------------------------------------------
@test "placed by platform: each device runs its own architecture's image of the one tag; a release without its platform is not run there, and the service says why" {
  local i
  fleet_up "$(digest_of 1)"
  for ((i = 0; i < fleet_size; i++)); do
    local image
    image=$(dev $i inspect -f '{{.Image}}' "$(container_on $i)")
    assert_equal "device $(name_of $i): $(dev $i image inspect -f '{{.Architecture}}{{if .Variant}}/{{.Variant}}{{end}}' "$image")" \
      "device $(name_of $i): $(platform_of $i)"
    assert plant_reaches $i
  done
  run_mgr service rm $service
  service_gone || fail "the service's containers not gone"
  # The arm64 image alone: run on the arm64 device only; the service's
  # tasks say why the others run none.
  create "$(digest_of 1-arm64)"
  expect_within "the arm64 device: its task healthy" "$bound_engine_start_emulated" healthy_on 1 ||
    { explain_fleet; return 1; }
  for ((i = 0; i < fleet_size; i++)); do
    [[ $(platform_of $i) == arm64 ]] || assert_equal "device $(name_of $i): $(container_on $i)" "device $(name_of $i): "
  done
  run_mgr service ps --no-trunc $service
  assert_output --partial "platform"
}

@test "a rollout device by device: a good release reaches every device, each device's data kept" {
  local i
  fleet_up "$(digest_of 1)"
  run_mgr service update -q --detach --with-registry-auth --image "$(digest_of 2)" $service
  # (Swarm calls the update completed only once the monitor has run out
  # after the last device: that is not waited for.)
  expect_within "every device: release 2, healthy" "$(rollout_bound "$fleet_size")" \
    all_released 2 || { echo "update state: $(update_state $service)"; explain_fleet; return 1; }
  for ((i = 0; i < fleet_size; i++)); do kept $i "release 2"; done
  # One device at a time, rolled back at a failure; still updating, or
  # done.
  run_mgr service inspect -f '{{.Spec.UpdateConfig.Parallelism}} {{.Spec.UpdateConfig.FailureAction}}' $service
  assert_output --partial "1 rollback"
  assert_equal "the update: $(update_state $service)" "the update: $(update_state $service | grep -E '^(updating|completed)$')"
}

@test "a rollout of a release that never answers stops at the first device that fails and is rolled back, the devices it did not reach untouched" {
  local i before=() silent_nodes
  fleet_up "$(digest_of 1)"
  for ((i = 0; i < fleet_size; i++)); do before[i]=$(container_on $i); done
  run_mgr service update -q --detach --with-registry-auth --image "$(digest_of silent)" $service
  expect_within "the update: rolled back" $((2 * (monitor + bound_engine_start_emulated))) update_is $service rollback_completed ||
    { echo "update state: $(update_state $service)"; explain_fleet; return 1; }
  expect_within "every device: release 1, healthy" "$bound_engine_start_emulated" all_healthy "$repository" ||
    { explain_fleet; return 1; }
  # The first device failed; Swarm may have started the next one's task
  # in the moment before it rolled back (seen once: two of three), never
  # every device's. Those it did not reach run the containers they ran
  # before.
  silent_nodes=$(mgr service ps --no-trunc --format '{{.Node}} {{.Image}}' $service | grep -F "$(digest_of silent | cut -d@ -f2)" |
    cut -d' ' -f1 | sort -u | grep -c .)
  echo "devices that had the release: $silent_nodes of $fleet_size"
  assert [ "$silent_nodes" -ge 1 ]
  assert [ "$silent_nodes" -lt "$fleet_size" ]
  local untouched=0
  for ((i = 0; i < fleet_size; i++)); do [[ $(container_on $i) != "${before[i]}" ]] || untouched=$((untouched + 1)); done
  assert_equal "devices untouched: $untouched" "devices untouched: $((fleet_size - silent_nodes))"
}

@test "a hung runtime on one device healed there, the others untouched, each device's data kept" {
  local i before=() hung
  fleet_up "$(digest_of 1)"
  for ((i = 0; i < fleet_size; i++)); do before[i]=$(container_on $i); done
  hung=${before[0]}
  dev 0 exec "$hung" /usr/local/bin/stand_in_server hang > /dev/null || fail "no hang on device $(name_of 0)"
  expect_within "device $(name_of 0): a new task, healthy" $((bound_health_emulated + bound_engine_start_emulated)) replaced_on 0 "$hung" ||
    { explain_fleet; return 1; }
  kept 0 "after the heal"
  assert plant_reaches 0
  for ((i = 1; i < fleet_size; i++)); do
    assert_equal "device $(name_of $i): $(container_on $i)" "device $(name_of $i): ${before[i]}"
  done
}

@test "the manager gone: a device's hung runtime is not healed until the manager is back; the other devices' runtimes run on" {
  local i before=() hung pid heal
  fleet_up "$(digest_of 1)"
  for ((i = 0; i < fleet_size; i++)); do before[i]=$(container_on $i); done
  hung=${before[0]}
  pid=$(cat "$manager_dir/dockerd.pid") && stop_process "$pid" "$bound_engine_stop" || fail "the manager's engine did not end"
  dev 0 exec "$hung" /usr/local/bin/stand_in_server hang > /dev/null || fail "no hang on device $(name_of 0)"
  expect_within "device $(name_of 0): the hung runtime unhealthy" "$bound_health_emulated" \
    eval '[[ $(dev 0 inspect -f "{{.State.Health.Status}}" '"$hung"' 2>/dev/null) != healthy ]]' || { explain_fleet; return 1; }
  # For longer than a heal takes with the manager there: no healthy
  # runtime on that device.
  heal=$((bound_health_emulated / 3))
  if wait_until "$heal" healthy_on 0; then
    explain_fleet
    fail "device $(name_of 0) healed the hang with no manager"
  fi
  echo "device $(name_of 0), $heal s with no manager after the hang: $(dev 0 ps -a --filter "label=com.docker.swarm.service.name=$service" \
    --format '{{.Status}}' | paste -sd ';')"
  for ((i = 1; i < fleet_size; i++)); do healthy_on $i || { explain_fleet; fail "device $(name_of $i): its runtime not healthy"; }; done
  start_manager > "$work/manager-again.out" 2>&1 || fail "the manager did not start again: $(cat "$work/manager-again.out")"
  expect_within "the manager back: device $(name_of 0)'s new task, healthy" $((bound_reschedule + bound_engine_start_emulated)) replaced_on 0 "$hung" ||
    { explain_fleet; return 1; }
  kept 0 "after the manager came back"
}

# lose I / back I: device I's link to the fleet's network down (its tap
# device on the bridge), and up again.
lose() { ip -n "$netns" link set "hc-tap$(($1 + 1))" down; }
back() { ip -n "$netns" link set "hc-tap$(($1 + 1))" up; }

@test "a device lost during a rollout and back: the rollout goes on without it, and it catches up with the release" {
  local lost=$((fleet_size - 1)) i id
  fleet_up "$(digest_of 1)"
  id=$(node_id $lost)
  lose $lost
  expect_within "device $(name_of $lost): down" "$bound_reschedule" eval '[[ $(node_state '"$id"') == down ]]' ||
    { mgr node ls; return 1; }
  run_mgr service update -q --detach --with-registry-auth --image "$(digest_of 2)" $service
  expect_within "every device but $(name_of $lost): release 2, healthy" "$(rollout_bound $lost)" \
    released_but $lost 2 || { explain_fleet; return 1; }
  echo "the update, device $(name_of $lost) lost: $(update_state $service)"
  back $lost
  expect_within "device $(name_of $lost) back: release 2, healthy" $((bound_reschedule + bound_engine_start_emulated)) \
    healthy_release $lost 2 || { explain_fleet; return 1; }
  kept $lost "after it caught up"
}

# The arrangement that heals with no manager: each device's runtime under
# its own engine, a Swarm of one node by deploy/swarm-one-node.sh, run on
# each device (here through its engine's address). With the fleet's
# manager gone, a hang is healed by the device itself; a rollout from one
# place runs the script device by device, waiting for each to be healthy
# on the new release before the next. (A hang within the update monitor
# after an update would be taken for the release's failure, and rolled
# back: the heal comes first.) teardown joins the devices to the fleet
# again.
one_node() { DOCKER_HOST=tcp://$(address_of "$1"):2375 bounded nsenter --net="/run/netns/$netns" sh "$source_dir/deploy/swarm-one-node.sh" "${@:2}"; }
# rollout IMAGE: deploy/fleet-rollout.sh as it stands, from the fleet's
# network, to every device in order, each within an emulated engine's
# start.
rollout() {
  local i engines=()  # (not devices, the fleet's list that address_of reads)
  for ((i = 0; i < fleet_size; i++)); do engines+=("tcp://$(address_of $i):2375"); done
  ROLLOUT_WAIT=$bound_engine_start_emulated bounded nsenter --net="/run/netns/$netns" \
    sh "$source_dir/deploy/fleet-rollout.sh" "$1" "${engines[@]}"
}
# same_containers ID...: each device's task container the one it had (its
# ID, in the devices' order), none restarted.
same_containers() {
  local i ids=("$@")
  for ((i = 0; i < fleet_size; i++)); do
    assert_equal "device $(name_of $i): $(container_on $i)" "device $(name_of $i): ${ids[$i]}"
  done
}
@test "the manager gone, each device its own Swarm of one node: a hang healed by the device itself; rollouts by deploy/fleet-rollout.sh device by device, a bad or missing release refused before any device stops" {
  local i hung pid ids=()
  for ((i = 0; i < fleet_size; i++)); do
    quietly dev $i swarm leave --force && quietly one_node $i "$(digest_of 1)" || fail "deploy/swarm-one-node.sh on device $(name_of $i)"
  done
  expect_within "every device: its task healthy" "$bound_engine_start_emulated" every_device healthy_on || { explain_fleet; return 1; }
  pid=$(cat "$manager_dir/dockerd.pid") && stop_process "$pid" "$bound_engine_stop" || fail "the manager's engine did not end"
  local -a engine=(dev 0)
  hung=$(container_on 0)
  first_state "device $(name_of 0)" "$hung"
  dev 0 exec "$hung" /usr/local/bin/stand_in_server hang > /dev/null || fail "no hang on device $(name_of 0)"
  expect_within "device $(name_of 0), no manager: a new task, healthy" $((bound_health_emulated + bound_engine_start_emulated)) replaced_on 0 "$hung" ||
    { explain_fleet; return 1; }
  expect_kept "device $(name_of 0): after the heal" "$first_state" "$(container_on 0)"
  assert plant_reaches 0
  # Rollouts refused before any device is touched: a tag, a digest the
  # registry has not, a release without the ARMv7 devices' platform.
  for ((i = 0; i < fleet_size; i++)); do ids[i]=$(container_on $i); done
  run rollout "$repository:2"
  assert_failure 2
  assert_output --partial "name the release by its digest"
  run rollout "$repository@sha256:$(printf '%064d' 0)"
  assert_failure 1
  assert_output --partial "is not in its registry"
  run rollout "$(digest_of 1-arm64)"
  assert_failure 1
  assert_output --partial "has no image for device"
  same_containers "${ids[@]}"
  # The rollout: each device on the new release, healthy, before the next.
  run rollout "$(digest_of 2)"
  assert_success
  grep '^device ' <<< "$output" | sed 's/^/rollout: /'
  for ((i = 0; i < fleet_size; i++)); do
    assert_output --regexp "device $((i + 1)) of $fleet_size, tcp://$(address_of $i):2375: healthy on the release in [0-9]+ s"
    healthy_release $i 2 || { explain_fleet; fail "device $(name_of $i): not healthy on release 2 after the rollout"; }
  done
  expect_kept "device $(name_of 0): on release 2" "$first_state" "$(container_on 0)"
  # A release that never answers: the first device rolls it back by
  # itself, and the rollout stops there; the others keep their runtime.
  for ((i = 0; i < fleet_size; i++)); do ids[i]=$(container_on $i); done
  run rollout "$(digest_of silent)"
  assert_failure 1
  assert_output --partial "rolled the release back"
  expect_within "device $(name_of 0): back on release 2, healthy" "$bound_engine_start_emulated" healthy_release 0 2 ||
    { explain_fleet; return 1; }
  for ((i = 1; i < fleet_size; i++)); do
    assert_equal "device $(name_of $i): $(container_on $i)" "device $(name_of $i): ${ids[$i]}"
  done
}
