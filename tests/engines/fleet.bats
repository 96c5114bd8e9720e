#!/usr/bin/env bats
# The fleet suite's cases (tests/engines/fleet.sh runs them): setup_file
# makes the fleet, three Docker engines, each in a network namespace (and
# mount and host-name namespaces) of its own, on a bridge in a fourth
# namespace that also holds a registry (Debian's docker-registry); node 1
# is the manager and runs no tasks, nodes 2 and 3 are the workers. Every
# address is one of those namespaces' own. The manager's engine builds the
# images (the native image of docker/Dockerfile, the runtime's own image of
# deploy/Dockerfile over the stand-in runtime, with short check times on
# top) and pushes them to the registry, from which every node pulls them,
# and a Podman device too (site_podman). Each case makes a service of its own; teardown removes every service and
# the device's data, and brings a lost worker back; teardown_file takes
# the fleet away.

# shellcheck disable=SC2154  # source_dir, stand_in, work: fleet.sh exports them
# A fleet's case takes longer than other suites' (tests/lib/bounds.sh).
# shellcheck source=tests/lib/bounds.sh
source "$source_dir/tests/lib/bounds.sh"
BATS_TEST_TIMEOUT=${BATS_TEST_TIMEOUT:-$bound_case_fleet}
# shellcheck source=tests/engines/helpers.bash
source "$source_dir/tests/engines/helpers.bash"
# shellcheck source=tests/engines/fleet.bash
source "$source_dir/tests/engines/fleet.bash"
# The fleet's addresses, on the suite's bridge only; each engine's own
# bridge and Swarm's networks take theirs from a pool of the suite's too.
readonly net=10.231.0 registry=10.231.0.1:5000 registry_user=plant pool=10.232.0.0/16
readonly manager=1 workers=(2 3) device=4 device_ip=$net.14

# node N ARGS...: the client of node N's engine, bounded.
node() {
  local n=$1
  shift
  bounded "$docker" -H "unix://$work/node$n/docker.sock" "$@"
}
manager_client() { node "$manager" "$@"; }
# run_node N ARGS...: run_engine on node N's engine (its status checked, a
# failure explained by its containers and its log).
run_node() {
  local -a engine=(node "$1")
  local engine_log=$work/node$1/dockerd.log
  shift
  run_engine "$@"
}

# --- the fleet's network, registry and engines ----------------------------
fleet_network() {
  ip netns add hc-hub && ip -n hc-hub link set lo up &&
    ip -n hc-hub link add hc-br type bridge && ip -n hc-hub addr add "$net.1/24" dev hc-br &&
    ip -n hc-hub link set hc-br up || return 1
  local n
  for n in 1 2 3; do
    ip netns add "hc-node$n" && ip -n "hc-node$n" link set lo up &&
      ip link add "hc-v$n" netns hc-hub type veth peer name eth0 netns "hc-node$n" &&
      ip -n hc-hub link set "hc-v$n" master hc-br up &&
      ip -n "hc-node$n" addr add "$net.1$n/24" dev eth0 && ip -n "hc-node$n" link set eth0 up || return 1
  done
  # The device, on the plant's network (the bridge) at an address of its own.
  ip netns add "hc-node$device" && ip -n "hc-node$device" link set lo up &&
    ip link add "hc-v$device" netns hc-hub type veth peer name eth0 netns "hc-node$device" &&
    ip -n hc-hub link set "hc-v$device" master hc-br up &&
    ip -n "hc-node$device" addr add "$device_ip/24" dev eth0 && ip -n "hc-node$device" link set eth0 up
}

# The site's registry (fleet_registry), in the bridge's namespace, on the
# plant's network, with a certificate for its address; a Podman device's
# /etc/containers, with its trust (certs.d), is a copy of this machine's.
# A client that has not logged in is refused.
site_registry() {
  local address=${registry%:*}
  mkdir -p "$work/registry" && openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=$address" \
    -addext "subjectAltName=IP:$address" -keyout "$work/registry/registry.key" \
    -out "$work/registry/registry.crt" 2> /dev/null &&
    cp -a /etc/containers "$work/etc-containers" && mkdir -p "$work/etc-containers/certs.d/$registry" &&
    cp "$work/registry/registry.crt" "$work/etc-containers/certs.d/$registry/ca.crt" &&
    fleet_registry hc-hub "$work/etc-docker" "$work/registry/registry.crt" "$work/registry/registry.key"
}

# start_node N: node N's engine (fleet_engine) in its network namespace.
start_node() { fleet_engine "$work/node$1" "hc-node$1" "hc-node$1" --bip "10.231.$((100 + $1)).1/24"; }
# node_pid N: the pid of node N's engine, while it runs.
node_pid() {
  local pid
  pid=$(cat "$work/node$1/dockerd.pid" 2>/dev/null) && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# stop_node N: its engine ended (it stops its containers first).
stop_node() {
  local pid
  pid=$(node_pid "$1") || return 0
  stop_process "$pid" "$bound_engine_stop"
}

teardown_file() {
  local n m
  [[ -n $work && -d $work ]] || return 0
  node "$manager" service ls -q 2>/dev/null | bounded xargs -r "$docker" -H "unix://$work/node$manager/docker.sock" service rm > /dev/null 2>&1
  for n in $device 3 2 1; do
    node_pid "$n" > /dev/null && node "$n" ps -aq 2>/dev/null | bounded xargs -r "$docker" -H "unix://$work/node$n/docker.sock" rm -f > /dev/null 2>&1
    stop_node "$n"
  done
  engine_stop_registry
  umount -n /var/lib/docker-registry /etc/docker 2> /dev/null
  for n in hc-node1 hc-node2 hc-node3 hc-node$device hc-hub; do ip netns del "$n" 2>/dev/null; done
  awk -v w="$work" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r m; do umount -n -l "$m"; done
  rm -rf "$work"
  return 0
}

# --- what the cases ask of the fleet ---------------------------------------
# The replicas of a service on one node: "CONTAINER HEALTH IMAGE" lines.
replicas_on() {
  local c
  for c in $(node "$1" ps -q --filter "label=com.docker.swarm.service.name=$2" 2>/dev/null); do
    node "$1" inspect -f '{{.ID}} {{.State.Health.Status}} {{.Config.Image}}' "$c" 2>/dev/null
  done
}
# Every worker's replicas of a service, each line led by its node.
replicas() {
  local n
  for n in "${workers[@]}"; do
    node_pid "$n" > /dev/null || continue
    replicas_on "$n" "$1" | sed "s/^/$n /"
  done
}
no_replicas() { [[ -z $(replicas "$1") ]]; }
# healthy_replicas SERVICE COUNT [IMAGE]: COUNT replicas run, all healthy
# (and of IMAGE).
healthy_replicas() {
  local lines
  lines=$(replicas "$1")
  [[ $(grep -c . <<< "$lines") == "$2" ]] || return 1
  ! grep -qv " healthy ${3:-}" <<< "$lines"
}
# What a failed wait shows: the service's tasks, and each replica's state,
# last health-log entry and last lines of output.
explain_service() {
  local n c
  node "$manager" service ps --no-trunc --format \
    '{{.Name}} {{.Node}} {{.Image}} {{.DesiredState}} {{.CurrentState}} {{.Error}}' "$1" 2>&1 | head -12
  for n in "${workers[@]}"; do
    node_pid "$n" > /dev/null || continue
    for c in $(node "$n" ps -aq --filter "label=com.docker.swarm.service.name=$1" 2>/dev/null | head -4); do
      echo "  node $n, container $c: $(node "$n" inspect "$c" | jq -c '.[0].State | [.Status, .ExitCode, .Health.Log[-1]]')"
      node "$n" logs --tail 3 "$c" 2>&1 | sed 's/^/    /'
    done
  done
}
# create SERVICE REPLICAS IMAGE OPTIONS...: the service, its replicas healthy.
create() {
  local service=$1 count=$2 image=$3
  shift 3
  run_node "$manager" service create -q --detach --with-registry-auth --name "$service" --replicas "$count" "$@" "$image"
  expect_within "replicas: $count, all healthy" "$bound_replicas" healthy_replicas "$service" "$count" "$image" ||
    { explain_service "$service"; return 1; }
}

# The check's timing of the fleet's images (the layer over the runtime's
# image): a run every 2 s, unhealthy after one failed run, a probe bounded
# by 1 s. The timeout, 30 s, only ends a run that overruns: a hang is seen
# within the probe's own bound, and on a loaded machine the engine's exec
# of a run alone can take seconds. Swarm restarts a task 5 s after it
# ended (its default delay).
readonly interval=2 check_timeout=30 restart_delay=5 margin=30

# --- what the cases ask of a container, a node and the device ---------------
# A container's health on a node, and a wait's condition on it.
health_on() { node "$1" inspect -f '{{.State.Health.Status}}' "$2" 2>/dev/null; }
not_healthy() { [[ $(health_on "$1" "$2") != healthy ]]; }
# replaced SERVICE CONTAINER COUNT: COUNT healthy replicas, and CONTAINER
# no longer among them.
replaced() { healthy_replicas "$1" "$3" && ! replicas "$1" | grep -q " $2 "; }
# The container of a task that Swarm ended: "STATE EXIT-CODE".
ended_as() { node "$1" inspect -f '{{.State.Status}} {{.State.ExitCode}}' "$2" 2>/dev/null; }
ended_with_0() { [[ $(ended_as "$1" "$2") == "exited 0" ]]; }
node_is() { [[ $(node "$manager" node inspect -f '{{.Status.State}}' "$1" 2>/dev/null) == "$2" ]]; }

# A device with one engine, its Swarm of one node made by
# deploy/swarm-one-node.sh as it stands.
# (The service names its image by digest where the device reaches the registry.)
# (By the image's ID: the script names a loaded image by its ID, one of a
# registry by its digest.)
device_healthy() {
  local want c
  want=$(node $device image inspect -f '{{.Id}}' "${1:-$image_good}" 2> /dev/null) || return 1
  c=$(device_task) && [[ -n $c && $(node $device inspect -f '{{.State.Health.Status}} {{.Image}}' "$c" 2> /dev/null) == "healthy $want" ]]
}
device_task() { replicas_on $device codesys-runtime | cut -d' ' -f1; }
device_replaced() { device_healthy "$2" && [[ $(device_task) != "$1" ]]; }
no_device_task() { [[ -z $(device_task) ]]; }
# The site's registry down for the device (its port refuses the device's
# connections, as a registry that is not running does), and up again.
device_registry() {
  if [[ $1 == down ]]; then
    nsenter --net="/run/netns/hc-node$device" nft -f - <<EOF
table inet hc-registry-down {
  chain out { type filter hook output priority 0; ip daddr ${registry%:*} tcp dport ${registry#*:} reject with tcp reset; }
}
EOF
  else
    nsenter --net="/run/netns/hc-node$device" nft delete table inet hc-registry-down 2> /dev/null || true
  fi
}
device_reaches_registry() {
  bounded nsenter --net="/run/netns/hc-node$device" curl -s -o /dev/null --max-time 10 \
    --cacert "$work/etc-docker/registry/registry.crt" "https://$registry/v2/"
}
device_rolled_back() { [[ $(node $device service inspect -f "{{.UpdateStatus.State}}" codesys-runtime) == rollback_completed ]]; }
plant_reaches() { answers_from hc-hub "$device_ip"; }
# device_run ARG...: deploy/swarm-one-node.sh as it stands, on the device,
# bounded; device_script ARG...: the same, its output shown only when it
# fails.
device_run() { DOCKER_HOST=unix://$work/node$device/docker.sock bounded sh deploy/swarm-one-node.sh "$@"; }
device_script() { quietly device_run "$@"; }
device_tasks() { node $device service ps --no-trunc codesys-runtime; }
# The device's engine and its images; the service by the script, healthy.
device_service() {
  local image
  node_pid $device > /dev/null || start_node $device > "$work/start-device.log" 2>&1 ||
    fail "the device's engine did not start: $(cat "$work/start-device.log")"
  for image in "$image_good" "$image_next" "$image_silent"; do
    node "$manager" save "$image" | node $device load -q > /dev/null || fail "the image $image on the device"
  done
  device_script "$image_good" || fail "deploy/swarm-one-node.sh"
  expect_within "the runtime's task, healthy" "$bound_replicas" device_healthy || { device_tasks; return 1; }
}

# update SERVICE IMAGE MONITOR STATE: a rolling update of SERVICE to IMAGE,
# one task at a time, rolled back on failure within MONITOR; its state
# comes to STATE.
update() {
  run_node "$manager" service update -q --detach --with-registry-auth --image "$2" --update-parallelism 1 \
    --update-monitor "$3" --update-failure-action rollback "$1"
  expect_within "the update: $4" "$bound_update" update_is "$1" "$4" ||
    { echo "update state: $(update_state "$1")"; explain_service "$1"; return 1; }
}

# site_podman ARG...: Podman on the device's network, bounded, with the
# device's /etc/containers (the registry's certificate in certs.d, as the
# manual puts it there) and its storage in the suite's folder, in a mount
# namespace of its own (Podman's fixed places on tmpfs); none of the
# logins of the suite's own Docker clients (which Podman would read too).
# The signatures that it pushes go to the suite's folder
# $work/podman/sigstore, bound over Podman's /var/lib/containers/sigstore;
# a case may give a folder of its own for /etc/containers (site_etc).
site_podman() {
  mkdir -p "$work/podman/home" "$work/podman/sigstore"
  HOME=$work/podman/home bounded env -u DOCKER_CONFIG \
    nsenter --net="/run/netns/hc-node$device" \
    unshare --mount --propagation private bash -c \
    'source "$0" && engine_private_mounts podman && mount -n --bind "$1" /etc/containers &&
     mkdir -p /var/lib/containers/sigstore && mount -n --bind "$2" /var/lib/containers/sigstore &&
     shift 2 && exec "$@"' \
    "$source_dir/tests/lib/engine.sh" "${site_etc:-$work/etc-containers}" "$work/podman/sigstore" \
    podman --root "$work/podman/root" --runroot "$work/podman/runroot" --tmpdir "$work/podman/tmp" "$@"
}

# --- after each case -----------------------------------------------------------
# Every service gone with its replicas, the device's service and data too,
# and a worker that a case stopped back, ready.
no_services() {
  local service
  for service in $(node "$manager" service ls -q 2>/dev/null); do node "$manager" service rm "$service" > /dev/null 2>&1; done
  none node "$manager" service ls -q 2> /dev/null && [[ -z $(replicas_all) ]]
}
replicas_all() {
  local n
  for n in "${workers[@]}"; do
    node_pid "$n" > /dev/null || continue
    node "$n" ps -q --filter label=com.docker.swarm.service.name 2>/dev/null
  done
}
no_device_data() {
  node $device service rm codesys-runtime > /dev/null 2>&1
  no_device_task && node $device volume rm -f codesys-data codesys-config > /dev/null 2>&1
}
case_cleanup() {
  local n left=0
  # (What it finds left fails the case, once the rest is cleaned up.)
  [[ ! -e /run/netns/hc-node$device ]] || device_registry up
  # A worker that a case cut off from the manager, back and ready.
  reconnect 2
  wait_until "$bound_reschedule" node_is hc-node2 ready || { echo "node 2 not back, ready" >&2; left=1; }
  # The signed releases' case: its web server, its key's agent, its images.
  if [[ -n ${site_web_pid:-} ]]; then
    stop_process "$site_web_pid" "$bound_moment"
    GNUPGHOME=$site_gnupg gpgconf --kill gpg-agent 2>/dev/null
    site_podman rmi -f "$registry/codesys-runtime:1" "$registry/codesys-runtime:2" > /dev/null 2>&1
  fi
  wait_until "$bound_engine_change" no_services || { echo "services left: $(node "$manager" service ls 2>&1)" >&2; left=1; }
  for n in "${workers[@]}"; do
    node_pid "$n" > /dev/null && node "$n" volume rm -f codesys-data codesys-config > /dev/null 2>&1
  done
  if node_pid $device > /dev/null; then
    wait_until "$bound_engine_change" no_device_data ||
      { echo "the device's service or data left: $(node $device volume ls 2>&1)" >&2; left=1; }
  fi
  if ! node_pid 3 > /dev/null; then
    # (Its Swarm state kept in its data root.)
    start_node 3 > "$work/restart-node3.log" 2>&1 && wait_until "$bound_reschedule" node_is hc-node3 ready ||
      { echo "node 3 not back, ready: $(cat "$work/restart-node3.log")" >&2; return 1; }
  fi
  return "$left"
}

# --- the fleet, once for all the cases --------------------------------------

# The Swarm: node 1 the manager (drained: it runs no tasks), 2 and 3 workers.
ready_workers() { [[ $(node "$manager" node ls --filter role=worker --format '{{.Status}}' | grep -c Ready) == 2 ]]; }
swarm() {
  node "$manager" swarm init --advertise-addr "$net.1$manager" --default-addr-pool "$pool" > /dev/null || return 1
  local token n
  token=$(node "$manager" swarm join-token -q worker) || return 1
  for n in "${workers[@]}"; do
    node "$n" swarm join --advertise-addr "$net.1$n" --token "$token" "$net.1$manager:2377" > /dev/null || return 1
  done
  node "$manager" node update --availability drain "hc-node$manager" > /dev/null && wait_until "$bound_engine_change" ready_workers
}

# The images, built on the manager and pushed to the registry: the runtime
# image of the recipe with short check times on top, a second version of
# it, and a broken release, which never answers.
readonly image_good=$registry/hc-runtime:1 image_next=$registry/hc-runtime:2 image_silent=$registry/hc-runtime:broken
images() {
  cd "$source_dir" || return 1
  [[ -x build/default/cmd/healthcheck/healthcheck ]] || { echo "no native build in build/default"; return 1; }
  # tests/lib/engine.sh's helpers build with the manager's engine.
  engine=(node "$manager") engine_kind=docker
  export DOCKER_BUILDKIT=1
  engine_build_image linux/amd64 build/default hc-suite:amd64 || return 1
  local context=$work/context image
  mkdir -p "$context" && cp "$stand_in" "$context/stand_in_server" &&
    cp deploy/Dockerfile tests/engines/stand-in-runtime.Dockerfile "$context/" || return 1
  runtime_image_build hc-suite:amd64 hc-suite-runtime:amd64 "$context" 0:0 engine_build || return 1
  # (A CMD takes no build arguments: the broken release is a layer of its own.)
  cat > "$context/Dockerfile.fast" <<'EOF'
ARG IMAGE
FROM ${IMAGE}
HEALTHCHECK --interval=2s --timeout=30s --retries=1 \
  CMD ["/usr/local/bin/healthcheck", "--period=1s", "--duration=3s"]
ARG VERSION=1
LABEL version=${VERSION}
EOF
  printf 'ARG IMAGE\nFROM ${IMAGE}\nCMD ["silent"]\n' > "$context/Dockerfile.broken"
  engine_build --build-arg IMAGE=hc-suite-runtime:amd64 -f "$context/Dockerfile.fast" \
    -t "$image_good" "$context" &&
    engine_build --build-arg IMAGE=hc-suite-runtime:amd64 --build-arg VERSION=2 \
      -f "$context/Dockerfile.fast" -t "$image_next" "$context" &&
    engine_build --build-arg IMAGE="$image_good" -f "$context/Dockerfile.broken" \
      -t "$image_silent" "$context" || return 1
  for image in "$image_good" "$image_next" "$image_silent"; do
    quietly node "$manager" push -q "$image" || return 1
  done
}

# The fleet's network and registry, its engines, the Swarm, and the images
# in the registry; a step that fails, with its log.
setup_file() {
  local n
  fleet_network || fail "no network namespaces and bridge of its own" || return
  site_registry > "$work/registry.out" 2>&1 || fail "the site's registry did not start: $(cat "$work/registry.out")" || return
  for n in 1 2 3; do
    start_node $n > "$work/start.log" 2>&1 || fail "node $n's engine did not start: $(cat "$work/start.log")" || return
  done
  node "$manager" login -u "$registry_user" --password-stdin "$registry" < "$work/registry-password" > "$work/login.log" 2>&1 ||
    fail "the manager's client could not log in to the site's registry: $(cat "$work/login.log")" || return
  echo "# engine: $(node 1 version -f '{{.Server.Version}}'), 3 nodes in $work" >&3
  swarm || fail "no Swarm of a manager and two workers" || return
  images > "$work/images.log" 2>&1 ||
    fail "the images, built on the manager and pushed to the registry, failed: $(cat "$work/images.log")"
}

# --- the cases ---------------------------------------------------------------
@test "spread: two replicas, one on each worker, none on the manager" {
  create hc-spread 2 "$image_good"
  # One replica on each worker; the manager runs none.
  assert_equal "$(replicas hc-spread | cut -d' ' -f1 | sort | tr '\n' ' ')" "2 3 "
  assert_equal "$(replicas_on "$manager" hc-spread)" ""
}

# One replica's runtime hangs: Swarm stops that container, its runtime
# exits 0 on SIGTERM (the task is complete), and the restart condition
# `any` puts a new task in its place, healthy; the other replica is not
# touched.
@test "a hung runtime: its replica replaced by a healthy one, the other replica untouched" {
  local hung other started to_unhealthy
  create hc-hang 2 "$image_good"
  hung=$(replicas_on 2 hc-hang | cut -d' ' -f1)
  other=$(replicas_on 3 hc-hang | cut -d' ' -f1)
  started=$(node 3 inspect -f '{{.State.StartedAt}}' "$other")
  run_node 2 exec "$hung" /usr/local/bin/stand_in_server hang
  # Bounds: the next run starts within the interval and fails within its
  # timeout; a new task starts after the restart delay and is healthy after
  # its first run; each with a margin for a loaded machine.
  expect_within "the hung replica: unhealthy" $((interval + check_timeout + margin)) not_healthy 2 "$hung" ||
    { explain_service hc-hang; return 1; }
  to_unhealthy=$took
  expect_within "a new replica in its place, healthy" \
    $((restart_delay + 2 * (interval + check_timeout) + margin)) replaced hc-hang "$hung" 2 ||
    { explain_service hc-hang; return 1; }
  echo "seconds from the hang: $to_unhealthy to unhealthy," \
    "$(awk -v a="$to_unhealthy" -v b="$took" 'BEGIN { printf "%.1f", a + b }') to a healthy replacement"
  # The hung replica's container ended by SIGTERM; the other is the same
  # container, not restarted.
  assert_equal "$(ended_as 2 "$hung")" "exited 0"
  assert_equal "$(node 3 inspect -f '{{.State.Status}} {{.State.StartedAt}}' "$other")" "running $started"
}

# Restart condition on-failure: the hung runtime's task ends with exit code
# 0, complete, and is never started again. A fleet needs `any`.
@test "restart condition on-failure: a hung runtime's task ends complete and is never replaced" {
  local n hung
  create hc-on-failure 1 "$image_good" --restart-condition on-failure
  for n in "${workers[@]}"; do
    hung=$(replicas_on "$n" hc-on-failure | cut -d' ' -f1)
    [[ -z $hung ]] || break
  done
  run_node "$n" exec "$hung" /usr/local/bin/stand_in_server hang
  expect_within "the hung replica: ended with exit code 0" $((interval + check_timeout + margin)) \
    ended_with_0 "$n" "$hung" || { explain_service hc-on-failure; return 1; }
  # Longer than the restart delay, with a margin: no new task comes. Its
  # task is complete, and the only one; no replica runs.
  sleep $((restart_delay + 5))
  assert_equal "$(node "$manager" service ps --format '{{.DesiredState}} {{.CurrentState}}' hc-on-failure | cut -d' ' -f1,2)" \
    "Shutdown Complete"
  assert_equal "$(replicas hc-on-failure)" ""
}

# An update to a runtime that never answers, gated by health: its tasks
# never turn healthy, the update fails within its monitor and is rolled
# back; every replica runs the old image again, healthy, and no container
# of the new one is left running.
@test "a rolling update to a runtime that never answers: rolled back, every replica healthy on the old image" {
  create hc-rollback 2 "$image_good"
  update hc-rollback "$image_silent" 15s rollback_completed
  expect_within "2 replicas of the old image, healthy" "$bound_replicas" healthy_replicas hc-rollback 2 "$image_good" ||
    { explain_service hc-rollback; return 1; }
  # The update had started tasks of the new image; none of them runs.
  run_node "$manager" service ps --format '{{.Image}}' hc-rollback
  assert_output --partial "$image_silent"
  assert_equal "$(replicas hc-rollback | grep -F "$image_silent")" ""
}

# An update to a good image completes, every replica healthy on it.
@test "a rolling update to a good image: completed, every replica healthy on it" {
  create hc-update 2 "$image_good"
  update hc-update "$image_next" 5s completed
  expect_within "2 replicas of the new image, healthy" "$bound_replicas" healthy_replicas hc-update 2 "$image_next" ||
    { explain_service hc-update; return 1; }
}

# A worker is lost (its engine ended): the manager finds it down and puts
# its replicas on the other worker, healthy. (teardown brings it back.)
@test "a lost worker: found down, its replicas moved to the other worker, healthy" {
  create hc-lost 2 "$image_good"
  stop_node 3
  expect_within "node 3: down" "$bound_reschedule" node_is hc-node3 down || { node "$manager" node ls; return 1; }
  expect_within "both replicas on node 2, healthy" "$bound_reschedule" healthy_replicas hc-lost 2 "$image_good" ||
    { explain_service hc-lost; return 1; }
}

# cut_off N / reconnect N: node N's traffic with the manager dropped (a
# device whose link to the manager is lost), and let through again.
cut_off() {
  nsenter --net="/run/netns/hc-node$1" nft -f - <<EOF
table inet hc-cut-off {
  chain in { type filter hook input priority 0; ip saddr $net.1$manager drop; }
  chain out { type filter hook output priority 0; ip daddr $net.1$manager drop; }
}
EOF
}
reconnect() { nsenter --net="/run/netns/hc-node$1" nft delete table inet hc-cut-off 2> /dev/null || true; }
# healthy_on N SERVICE: a replica of SERVICE on node N, healthy.
healthy_on() { replicas_on "$1" "$2" | grep -q ' healthy '; }

# The manager gone (a worker cut off from it): the runtime on the worker
# goes on, but a hang there is not healed, since a task's replacement is
# the manager's to make. A runtime of one per device (a global service)
# is left without a healthy task for as long as the worker is cut off,
# longer than a heal takes with the manager there; once the worker is
# back, the manager replaces the task. A plant that must heal without
# its manager runs the runtime under each device's own engine (the fleet
# page of the manual).
@test "the manager gone: a worker cut off from it does not heal a hung runtime; back, it does" {
  local hung heal=$((restart_delay + 2 * (interval + check_timeout) + margin))
  # The service of the manual's fleet page.
  run_node "$manager" service create -q --detach --with-registry-auth --name hc-cut-off \
    "${fleet_page_service[@]}" --update-monitor 8m "$image_good"
  expect_within "replicas: one a worker, all healthy" "$bound_replicas" healthy_replicas hc-cut-off 2 "$image_good" ||
    { explain_service hc-cut-off; return 1; }
  cut_off 2
  expect_within "node 2: down, as the manager sees it" "$bound_reschedule" node_is hc-node2 down || { node "$manager" node ls; return 1; }
  hung=$(replicas_on 2 hc-cut-off | cut -d' ' -f1)
  assert_equal "$(health_on 2 "$hung")" healthy
  run_node 2 exec "$hung" /usr/local/bin/stand_in_server hang
  expect_within "the hung replica: unhealthy" $((interval + check_timeout + margin)) not_healthy 2 "$hung" ||
    { explain_service hc-cut-off; return 1; }
  # For longer than a heal takes with the manager there: no healthy
  # runtime on node 2.
  if wait_until "$heal" healthy_on 2 hc-cut-off; then
    replicas_on 2 hc-cut-off
    fail "node 2, cut off from its manager, healed the hang"
  fi
  echo "node 2, cut off for $heal s after the hang: $(node 2 ps -a --filter label=com.docker.swarm.service.name=hc-cut-off \
    --format '{{.Status}}' | paste -sd ';')"
  reconnect 2
  expect_within "back: a new replica on node 2, healthy" "$((bound_reschedule + heal))" replaced hc-cut-off "$hung" 2 ||
    { explain_service hc-cut-off; return 1; }
}

# The device's Swarm of one node, none of whose ports (2377, 7946, 4789)
# listens on another address than the loopback, and the runtime its
# service, healthy, on the device's network: a client on the plant's
# network (the bridge's namespace) reaches it at the device's address.
@test "one device, by deploy/swarm-one-node.sh, reached on the device's address" {
  device_service
  # The update monitor and its failure action; restarts, at a stated pace
  # and with no limit of attempts.
  assert_equal "$(node $device service inspect -f '{{.Spec.UpdateConfig.Monitor}} {{.Spec.UpdateConfig.FailureAction}}' codesys-runtime)" \
    "8m0s rollback"
  assert_equal "$(node $device service inspect -f '{{with .Spec.TaskTemplate.RestartPolicy}}{{.Condition}} {{.Delay}} {{.MaxAttempts}}{{end}}' codesys-runtime)" \
    "any 5s 0"
  # The routing mesh's port closes a few seconds after its network went.
  expect_within "the Swarm's ports open on the loopback only" "$bound_ports_close" no_open_ports "$(node_pid $device)" ||
    fail "open: $(swarm_open_ports "$(node_pid $device)")"
  assert plant_reaches
}

# The runtime's data through a heal, an update and a rollback: each new
# task's runtime finds the application and configuration that the first
# one wrote, in the service's volumes, and counts on from its starts; and
# it answers at the device's address after each. The script run again with
# a new image updates the service in place. Its real-time grants: locked
# memory, and SCHED_FIFO where the kernel keeps no real-time budget per
# cgroup (a service's container gets none from Docker).
@test "one device: the runtime's data kept after a heal with the registry down, an update and a rollback" {
  local -a engine=(node "$device")
  local task no_budget="Docker gives a service's container none"
  device_service
  task=$(device_task)
  first_state "the first task" "$task"
  expect_realtime "the first task" "$task"
  # The heal with the site's registry down: the new task's container is
  # made from the image on the device.
  device_registry down || fail "the registry not down for the device"
  refute device_reaches_registry
  run_node $device exec "$task" /usr/local/bin/stand_in_server hang
  expect_within "after a hang, with the registry down, a new task, healthy" \
    $((restart_delay + 3 * (interval + check_timeout) + margin)) device_replaced "$task" "$image_good" || { device_tasks; return 1; }
  expect_kept "after the heal" "$first_state" "$(device_task)"
  assert plant_reaches
  device_registry up || fail "the registry not up again for the device"
  assert device_reaches_registry
  task=$(device_task)
  device_script "$image_next" || fail "deploy/swarm-one-node.sh run again, with a new release"
  expect_within "the new release, healthy" "$bound_update" device_replaced "$task" "$image_next" || { device_tasks; return 1; }
  expect_kept "after the update" "$first_state" "$(device_task)"
  assert plant_reaches
  task=$(device_task)
  device_script "$image_silent" || fail "deploy/swarm-one-node.sh, with a release that never answers"
  expect_within "the release that never answers, rolled back" "$bound_rollback" device_rolled_back || { device_tasks; return 1; }
  expect_within "... a task of the release before, healthy" "$bound_reschedule" device_replaced "$task" "$image_next" ||
    { device_tasks; return 1; }
  expect_kept "after the rollback" "$first_state" "$(device_task)"
  assert plant_reaches
  # Going back once more after Swarm's own rollback would swap back to the
  # release that never answers: refused, and said why.
  task=$(device_task)
  run device_run --rollback
  assert_failure 1
  assert_output --partial "rolled back already (rollback_completed), to $image_next"
  assert_equal "$(device_task)" "$task"
}

# release_and_back: a new release by the script, healthy, then --rollback
# to the release before, healthy.
release_and_back() {
  local task
  task=$(device_task)
  device_script "$image_next" || fail "a new release"
  wait_until "$bound_update" device_replaced "$task" "$image_next" || { device_tasks; fail "a new release, not healthy"; }
  task=$(device_task)
  device_script --rollback
  wait_until "$bound_update" device_replaced "$task" "$image_good" ||
    { device_tasks; fail "--rollback: the release before, not healthy within $bound_update s"; }
}
# The operator's day, each task one command of the script: the state (the
# tasks, and the check's last results), the runtime's output, a new
# release, going back to the one before, and removing it all, the data
# kept (a service made anew finds it) unless asked.
@test "one device: the operator's day, each task one command of deploy/swarm-one-node.sh" {
  local -a engine=(node "$device")
  local task
  device_service
  first_state "the first task" "$(device_task)"
  # --status: the tasks, and the check's last results.
  run device_run --status
  assert_success
  assert_line healthy
  assert_line "release: $image_good"
  assert_output --partial " exit 0: "
  # --logs: the runtime's output.
  run device_run --logs
  assert_success
  assert_output --partial "data: start 1, application"
  release_and_back
  expect_kept "after the rollback" "$first_state" "$(device_task)"
  device_script --remove
  expect_within "--remove: the service and its task gone" "$bound_engine_change" none node $device ps -aq
  # The Swarm of one node went with its only service.
  assert_equal "$(node $device info -f '{{.Swarm.LocalNodeState}}')" inactive
  # Its data kept: the service made anew finds it.
  assert_equal "$(node $device volume ls -q | sort | paste -sd ' ')" "codesys-config codesys-data"
  device_script "$image_good"
  wait_until "$bound_replicas" device_healthy || { device_tasks; fail "the service made anew, not healthy"; }
  expect_kept "the service made anew" "$first_state" "$(device_task)"
  # --rollback twice: the release before, then a clear refusal.
  release_and_back
  run device_run --rollback
  assert_failure 1
  assert_output --partial "rolled back already"
  # --remove --data: the data gone too.
  device_script --remove --data
  assert_equal "$(node $device volume ls -q)" ""
}

# One step off the script's path: a release that is not there (a name
# that does not exist, a registry that does not answer) fails at once
# and says why, the running task untouched; the data settings given once
# stay the service's when the script is run again from a plain shell, and
# given anew they move the runtime's data in the same update (a host
# folder that is not there is refused first).
@test "one device: an update to a missing image keeps the runtime running, its data settings kept from another shell" {
  local -a engine=(node "$device")
  local task folder=$BATS_TEST_TMPDIR/plc-data
  device_service
  task=$(device_task)
  first_state "the first task" "$task"
  run device_run localhost/hc-runtime:no-such-release
  assert_failure 1
  assert_output --partial "not on the engine and was not pulled"
  run device_run "$net.99:5000/codesys-runtime:1"
  assert_failure 1
  assert_output --partial "the runtime runs on as it was"
  assert_equal "$(device_task)" "$task"
  expect_health "after the updates that failed" "$task" healthy
  # A host folder that is not there: refused before anything changes.
  run bounded env CODESYS_DATA="$folder" DOCKER_HOST="unix://$work/node$device/docker.sock" \
    sh deploy/swarm-one-node.sh "$image_next"
  assert_failure 2
  assert_output --partial "no folder $folder on the device"
  assert_equal "$(device_task)" "$task"
  # The data moved to a host folder, given once.
  mkdir -p "$folder"
  quietly bounded env CODESYS_DATA="$folder" DOCKER_HOST="unix://$work/node$device/docker.sock" \
    sh deploy/swarm-one-node.sh "$image_next" || fail "the script with CODESYS_DATA=$folder"
  wait_until "$bound_update" device_replaced "$task" "$image_next" ||
    { device_tasks; fail "the new release on the host folder, not healthy within $bound_update s"; }
  task=$(device_task)
  first_state "the task on the host folder" "$task"
  assert_equal "$(node $device inspect -f '{{range .Mounts}}{{if eq .Destination "/var/opt/codesys"}}{{.Source}}{{end}}{{end}}' "$task")" "$folder"
  # From a plain shell, a release again: the same folder.
  device_script "$image_good" || fail "the script run again with no settings"
  wait_until "$bound_update" device_replaced "$task" "$image_good" ||
    { device_tasks; fail "the release again, not healthy within $bound_update s"; }
  assert_equal "$(node $device inspect -f '{{range .Mounts}}{{if eq .Destination "/var/opt/codesys"}}{{.Source}}{{end}}{{end}}' "$(device_task)")" "$folder"
  expect_kept "run again from a plain shell" "$first_state" "$(device_task)"
}

# A new release by its digest, as Docker's safe update goes: the operator
# pushes the release it checked, and the device's service takes those
# bytes, even where someone pushed another image under the same tag
# since. The device pulls it from the site's registry, over TLS, with the
# client's login.
on_device_digest() { [[ $(replicas_on $device codesys-runtime) == *" healthy $1" ]]; }
@test "one device: a new release by its digest from the site's registry, not its tag's image" {
  local tag=$registry/hc-runtime:release digest
  device_service
  run_node "$manager" tag "$image_next" "$tag"
  run_node "$manager" push -q "$tag"
  digest=$(node "$manager" image inspect -f '{{index .RepoDigests 0}}' "$image_next")
  # Another image pushed under its tag.
  run_node "$manager" tag "$image_silent" "$tag"
  run_node "$manager" push -q "$tag"
  device_script "$digest" || fail "deploy/swarm-one-node.sh with the release's digest ($digest)"
  expect_within "the device runs that digest, healthy, not the tag's image" "$bound_update" on_device_digest "$digest" ||
    { device_tasks; return 1; }
  # Its release, reached at the device's address.
  assert_equal "$(node $device inspect -f '{{index .Config.Labels "version"}}' "$(device_task)")" 2
  assert plant_reaches
}

# A heal that could be an update: the service made by the script while
# the registry was down (so the engine could not resolve the tag), then
# the tag pushed again with another image, then a hang. The service names what was on
# the device (its digest), so the heal starts the release the device had,
# not the tag's new image.
@test "one device: a heal with the registry back and the tag pushed again starts the release the device had" {
  local -a engine=(node "$device")
  local tag=$registry/hc-runtime:pinned task
  device_service
  run_node "$manager" tag "$image_next" "$tag"
  run_node "$manager" push -q "$tag"
  run_node $device pull -q "$tag"
  # The service made anew (an update's hang within its monitor would be
  # rolled back, as a release that fails).
  device_script --remove || fail "deploy/swarm-one-node.sh --remove"
  device_registry down || fail "the registry not down for the device"
  refute device_reaches_registry
  device_script "$tag" || fail "deploy/swarm-one-node.sh with $tag, the registry down"
  expect_within "the tag's release, healthy" "$bound_replicas" device_healthy "$image_next" || { device_tasks; return 1; }
  assert_equal "$(node $device service inspect -f '{{.Spec.TaskTemplate.ContainerSpec.Image}}' codesys-runtime | sed 's/@sha256:[0-9a-f]*$/@DIGEST/')" \
    "$tag@DIGEST"
  device_registry up || fail "the registry not up again for the device"
  assert device_reaches_registry
  run_node "$manager" tag "$image_silent" "$tag"
  run_node "$manager" push -q "$tag"
  task=$(device_task)
  run_node $device exec "$task" /usr/local/bin/stand_in_server hang
  expect_within "after a hang, a new task of the release the device had, healthy" \
    $((restart_delay + 3 * (interval + check_timeout) + margin)) device_replaced "$task" "$image_next" || { device_tasks; return 1; }
}

# A Podman device and the site's registry, as the manual sets it: the
# registry's certificate in /etc/containers/certs.d, and a login kept in a
# file of its own (REGISTRY_AUTH_FILE, which the unit and auto-update
# read). Without the login, or without the certificate's trust, the pull
# is refused.
@test "a Podman device: the runtime's image from the site's registry, its certificate checked, with its login" {
  local auth=$BATS_TEST_TMPDIR/auth.json
  run site_podman pull -q "$image_good"
  assert_failure
  assert_output --regexp 'unauthorized|authentication required'
  run site_podman login --authfile "$auth" -u "$registry_user" --password-stdin "$registry" < "$work/registry-password"
  assert_success
  REGISTRY_AUTH_FILE=$auth run site_podman pull -q "$image_good"
  assert_success
  run site_podman image inspect -f '{{index .Config.Labels "version"}}' "$image_good"
  assert_output 1
  # No trust of the certificate (an empty certs.d of its own): refused.
  REGISTRY_AUTH_FILE=$auth run site_podman pull -q --cert-dir "$BATS_TEST_TMPDIR" "$image_next"
  assert_failure
  assert_output --partial certificate
}

# Signed releases from the site's registry, as the manual sets a site up:
# the machine that pushes signs each release with the operator's key
# (podman push --sign-by), its signatures served over HTTPS from that
# machine's folder (here a web server of Python's, with the registry's
# certificate), and a device whose policy.json requires that key for the
# runtime's repository, its registries.d entry
# deploy/codesys-runtime-signatures-site.yaml, takes the signed release
# and refuses an unsigned one.
@test "a Podman device: a signed release from the site's registry taken, its signatures over HTTPS; an unsigned one refused" {
  local auth=$BATS_TEST_TMPDIR/auth.json address=${registry%:*} repository=$registry/codesys-runtime
  local lookaside=https://${registry%:*}:8443
  site_etc=$BATS_TEST_TMPDIR/etc-containers site_gnupg=$BATS_TEST_TMPDIR/gnupg
  cp -a "$work/etc-containers" "$site_etc" && mkdir -p "$site_etc/registries.d" "$site_etc/pki" &&
    sed -e "s|https://registry.plant:8443|$lookaside|" -e "s|registry.plant:5000|$registry|" \
      "$source_dir/deploy/codesys-runtime-signatures-site.yaml" > "$site_etc/registries.d/codesys-runtime.yaml" &&
    mkdir -m 0700 "$site_gnupg" || fail "the device's /etc/containers"
  GNUPGHOME=$site_gnupg run gpg --batch --quiet --passphrase '' \
    --quick-gen-key "CODESYS runtime releases <releases@plant.example>" ed25519 sign never
  assert_success
  GNUPGHOME=$site_gnupg gpg --export releases@plant.example > "$site_etc/pki/codesys-runtime.gpg"
  # The machine that pushes: the site's web server over its folder of
  # signatures, /sigstore, with the registry's certificate.
  mkdir -p "$work/podman/sigstore" "$BATS_TEST_TMPDIR/web" && ln -s "$work/podman/sigstore" "$BATS_TEST_TMPDIR/web/sigstore"
  nsenter --net=/run/netns/hc-hub /usr/bin/python3 -c '
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer((sys.argv[2], 8443), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()' "$BATS_TEST_TMPDIR/web" "$address" "$work/etc-docker/registry/registry.crt" \
    "$work/etc-docker/registry/registry.key" > "$BATS_TEST_TMPDIR/web.log" 2>&1 3>&- &
  site_web_pid=$!
  wait_until "$bound_moment" bounded nsenter --net=/run/netns/hc-hub curl -fs -o /dev/null \
    --cacert "$work/etc-docker/registry/registry.crt" "$lookaside/sigstore/" ||
    { cat "$BATS_TEST_TMPDIR/web.log"; fail "the site's web server did not answer"; }
  run site_podman login --authfile "$auth" -u "$registry_user" --password-stdin "$registry" < "$work/registry-password"
  assert_success
  REGISTRY_AUTH_FILE=$auth run site_podman pull -q "$image_good"
  assert_success
  REGISTRY_AUTH_FILE=$auth run site_podman pull -q "$image_next"
  assert_success
  run site_podman tag "$image_good" "$repository:1"
  assert_success
  run site_podman tag "$image_next" "$repository:2"
  assert_success
  GNUPGHOME=$site_gnupg REGISTRY_AUTH_FILE=$auth run site_podman push -q --sign-by releases@plant.example "$repository:1"
  assert_success
  REGISTRY_AUTH_FILE=$auth run site_podman push -q "$repository:2"
  assert_success
  run compgen -G "$work/podman/sigstore/codesys-runtime@sha256=*/signature-1"
  assert_success
  # The device: deploy/policy-site.json with the site's names (the key in
  # the device's folder of this case), then the releases pulled again,
  # through it.
  sed -e "s|registry.plant:5000|$registry|" -e "s|/etc/pki/containers/|/etc/containers/pki/|" \
    "$source_dir/deploy/policy-site.json" > "$site_etc/policy.json"
  run grep -c "\"$repository\"" "$site_etc/policy.json"
  assert_output 1
  run site_podman rmi "$repository:1" "$repository:2"
  assert_success
  REGISTRY_AUTH_FILE=$auth run site_podman pull -q "$repository:1"
  assert_success
  REGISTRY_AUTH_FILE=$auth run site_podman pull -q "$repository:2"
  assert_failure
  assert_output --partial "A signature was required, but no signature exists"
  # The signature was read from the site's web server.
  run grep -F '"GET /sigstore/codesys-runtime@sha256=' "$BATS_TEST_TMPDIR/web.log"
  assert_success
  # What the policy does not name is refused, signed or not.
  REGISTRY_AUTH_FILE=$auth run site_podman pull -q "$image_next"
  assert_failure
  assert_output --partial "rejected by policy"
}
