#!/bin/sh
# The runtime on a device with one Docker engine, healed by Swarm mode: the
# engine becomes a Swarm of one node whose ports stay on the loopback, and
# the runtime a service of its own image with the check (Dockerfile here).
# Swarm replaces a task whose container turns unhealthy, and an update
# whose task turns unhealthy within the update monitor is rolled back.
#   sh swarm-one-node.sh codesys-runtime:1.0.0
# A later release:  docker service update --image codesys-runtime:1.0.1 codesys-runtime
# Its state:        docker service ps codesys-runtime
set -eu
image=${1:?usage: swarm-one-node.sh IMAGE}

if [ "$(docker info --format '{{.Swarm.LocalNodeState}}')" != active ]; then
  # The manager's ports (2377, and 7946 for the nodes' gossip) on the
  # loopback only: a device is a Swarm of itself.
  docker swarm init --advertise-addr 127.0.0.1 --listen-addr 127.0.0.1:2377
  # The routing mesh's network takes VXLAN packets (UDP 4789) from any
  # address; a service that publishes no port does not use it.
  echo y | docker network rm ingress > /dev/null
fi

# Restart condition any (the default): a runtime that exits 0 when it is
# stopped must still be started again. The update monitor outlasts the
# start period and a hung runtime's time to unhealthy on a busy device
# (scripts/check-timing monitor 30 5 10 60 2 gives 475 s).
docker service create --detach --name codesys-runtime --replicas 1 \
  --update-failure-action rollback --update-monitor 8m "$image"
