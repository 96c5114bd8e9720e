# shellcheck shell=bash
# A device's part in the ARM fleet (tests/kernel/fleet-run.sh), which
# engine-init runs once the device's own cases have run, in its last
# boot: its host name (/hc/fleet/name), its network card on the fleet's
# network at its address (/hc/fleet/address), the site registry's
# certificate trusted (/etc/docker/certs.d), and its engine started
# again, answering on that address too (port 2375, for the host's cases,
# on the fleet's network only), out of any Swarm of its own; the volume
# hc-fleet-ready then tells the host that it is ready. The host's cases
# join it to their Swarm, make it leave at their end and make the volume
# hc-fleet-done; the device then ends its engine. fleet_device returns
# once it has, or after /hc/fleet/bound seconds.
# shellcheck source=tests/lib/checks.sh
source /hc/checks.sh
# shellcheck source=tests/lib/engine.sh
source /hc/engine.sh
swarm_state() { docker info -f '{{.Swarm.LocalNodeState}}' 2>/dev/null; }
fleet_done() { docker volume inspect hc-fleet-done > /dev/null 2>&1; }
fleet_device() {
  local module bound registry address poll_interval=5
  address=$(cat /hc/fleet/address) registry=$(cat /hc/fleet/registry) bound=$(cat /hc/fleet/bound)
  while read -r module; do
    [[ -d /sys/module/$module ]] || insmod "/hc/modules/$module.ko" || { echo "@@ fleet: no module $module"; return 1; }
  done < /hc/modules/net-order
  wait_until "$bound_settle" test -e /sys/class/net/eth0 || { echo "@@ fleet: no network card"; return 1; }
  hostname "$(cat /hc/fleet/name)"
  ip addr add "$address/24" dev eth0 && ip link set eth0 up || { echo "@@ fleet: no address $address"; return 1; }
  mkdir -p "/etc/docker/certs.d/$registry" && cp /hc/fleet/ca.crt "/etc/docker/certs.d/$registry/ca.crt" || return 1
  export DOCKER_HOST=unix:///var/lib/docker/docker.sock
  if ! DOCKER_RAMDISK=true engine_dockerd /var/lib/docker "$bound_engine_start_emulated" \
    --ip6tables=false --bridge=none --storage-driver=vfs --host "tcp://$address:2375" > /run/fleet-engine.log 2>&1; then
    tail -5 /run/fleet-engine.log
    echo "@@ fleet: the engine did not start"
    return 1
  fi
  # (The device's own Swarm of one node, where its cases left one.) Then
  # the device is ready: the volume hc-fleet-ready tells the host.
  [[ $(swarm_state) == inactive ]] || docker swarm leave --force > /dev/null 2>&1
  docker volume create hc-fleet-ready > /dev/null || return 1
  echo "@@ fleet: ready at $address, docker $(docker version -f '{{.Server.Version}}')"
  # (Every 5 s: each look is a start of the engine's client, which costs
  # an emulated device most of a second of its CPU, and the fleet's cases
  # need that CPU.)
  poll_interval=5 wait_until "$bound" fleet_done && echo "@@ fleet: done" || echo "@@ fleet: not done within $bound s"
  stop_process "$(cat /var/lib/docker/dockerd.pid)" "$bound_engine_stop_emulated" || true
}
