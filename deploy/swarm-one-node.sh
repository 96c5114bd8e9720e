#!/bin/sh
# The runtime on a device with one Docker engine, healed by Swarm mode: the
# engine becomes a Swarm of one node whose ports stay on the loopback, and
# the runtime a service of its own image with the check (Dockerfile here),
# on the device's network, its data and configuration in volumes that
# outlive its containers. Swarm replaces a task whose container turns
# unhealthy, and an update whose task turns unhealthy within the update
# monitor is rolled back. Run again with a new image, it updates the
# service in place.
#   sh swarm-one-node.sh codesys-runtime:1.0.0   the service, or a new release
#   sh swarm-one-node.sh --status        its tasks, and the check's last results
#   sh swarm-one-node.sh --logs [OPTION...]   the runtime's output (docker service logs)
#   sh swarm-one-node.sh --rollback      back to the release before
#   sh swarm-one-node.sh --remove [--data]    the service gone; the data kept, unless --data
# The runtime's folders, and where each lives (a volume's name, or a host
# folder's absolute path): CODESYS_DATA_DIR (/var/opt/codesys) in
# CODESYS_DATA (codesys-data), CODESYS_CONFIG_DIR (/etc/codesyscontrol) in
# CODESYS_CONFIG (codesys-config).
set -eu
image=${1:?usage: swarm-one-node.sh IMAGE | --status | --logs | --rollback | --remove [--data]}
shift
data_dir=${CODESYS_DATA_DIR:-/var/opt/codesys} data=${CODESYS_DATA:-codesys-data}
config_dir=${CODESYS_CONFIG_DIR:-/etc/codesyscontrol} config=${CODESYS_CONFIG:-codesys-config}

case $image in
  --status)
    docker service ps codesys-runtime
    # The container of the service's running task, if there is one.
    running=$(docker ps -q --filter label=com.docker.swarm.service.name=codesys-runtime | head -n 1)
    [ -z "$running" ] || docker inspect -f '{{.State.Health.Status}}{{range .State.Health.Log}}
{{.End}} exit {{.ExitCode}}: {{.Output}}{{end}}' "$running"
    exit ;;
  --logs) exec docker service logs "$@" codesys-runtime ;;
  --rollback) exec docker service rollback --detach codesys-runtime ;;
  --remove)
    docker service rm codesys-runtime
    [ "${1:-}" = --data ] || exit 0
    # A volume goes once the task's container has (Swarm removes it after the service).
    for source in "$data" "$config"; do
      case $source in
        /*) echo "kept: $source (a host folder)" ;;
        *) n=0
          docker volume inspect "$source" > /dev/null 2>&1 || continue
          until docker volume rm "$source" > /dev/null 2>&1; do
            n=$((n + 1))
            [ "$n" -lt 60 ] || { echo "swarm-one-node.sh: the volume $source is still in use" >&2; exit 1; }
            sleep 1
          done ;;
      esac
    done
    exit ;;
  -*) echo "swarm-one-node.sh: unknown option $image" >&2; exit 2 ;;
esac

# mount_of SOURCE TARGET: a host folder by its path, otherwise a named volume.
mount_of() {
  case $1 in
    /*) echo "type=bind,source=$1,target=$2" ;;
    *) echo "type=volume,source=$1,target=$2" ;;
  esac
}

if [ "$(docker info --format '{{.Swarm.LocalNodeState}}')" != active ]; then
  # The manager's ports (2377, and 7946 for the nodes' gossip) on the
  # loopback only: a device is a Swarm of itself.
  docker swarm init --advertise-addr 127.0.0.1 --listen-addr 127.0.0.1:2377
  # The routing mesh's network takes VXLAN packets (UDP 4789) from any
  # address; a service that publishes no port does not use it.
  echo y | docker network rm ingress > /dev/null
fi

# --with-registry-auth: the engine pulls with this client's login to the
# registry (docker login), where it asks for one.
if docker service inspect codesys-runtime > /dev/null 2>&1; then
  # A new release: the update monitor watches it, and rolls it back.
  docker service update --detach --with-registry-auth --image "$image" codesys-runtime
  exit
fi
# Restart condition any (the default): a runtime that exits 0 when it is
# stopped must still be started again. The update monitor outlasts the
# start period and a hung runtime's time to unhealthy on a busy device
# (scripts/check-timing monitor 30 5 10 60 2 gives 475 s). The host's
# network, where the plant's clients reach the runtime; SYS_NICE and
# IPC_LOCK for its real-time tasks and locked memory.
docker service create --detach --with-registry-auth --name codesys-runtime --replicas 1 --network host \
  --mount "$(mount_of "$data" "$data_dir")" --mount "$(mount_of "$config" "$config_dir")" \
  --cap-add CAP_SYS_NICE --cap-add CAP_IPC_LOCK \
  --update-failure-action rollback --update-monitor 8m "$image"
