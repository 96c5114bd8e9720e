#!/bin/sh
# The runtime on a device with one Docker engine, healed by Swarm mode: the
# engine becomes a Swarm of one node whose ports stay on the loopback, and
# the runtime a service of its own image with the check (Dockerfile here),
# on the device's network, its data and configuration in volumes that
# outlive its containers. Swarm replaces a task whose container turns
# unhealthy, and an update whose task turns unhealthy within the update
# monitor is rolled back. Run again with a new image, it updates the
# service in place; the image is on the engine first (pulled where it is
# missing), so that a name that does not exist or a registry that does
# not answer leaves the running runtime as it was.
#   sh swarm-one-node.sh codesys-runtime:1.0.0   the service, or a new release
#   sh swarm-one-node.sh --status        its tasks, and the check's last results
#   sh swarm-one-node.sh --logs [OPTION...]   the runtime's output (docker service logs)
#   sh swarm-one-node.sh --rollback      back to the release before
#   sh swarm-one-node.sh --remove [--data]    the service gone, and the Swarm of
#                                    one node if it runs no other; the data kept, unless --data
# The runtime's folders, and where each lives (a volume's name, or a host
# folder's absolute path): CODESYS_DATA_DIR (/var/opt/codesys) in
# CODESYS_DATA (codesys-data), CODESYS_CONFIG_DIR (/etc/codesyscontrol) in
# CODESYS_CONFIG (codesys-config). The service keeps them: a later run
# changes the service's mounts only where one is given again.
set -eu
image=${1:?usage: swarm-one-node.sh IMAGE | --status | --logs | --rollback | --remove [--data]}
shift
say() { echo "swarm-one-node.sh: $*" >&2; }
# kept NAME N: what the service keeps of a folder (NAME data or config),
# SOURCE:TARGET, in its label codesys-runtime.NAME; for a service made
# before it kept them, its Nth mount (1 the data's, 2 the configuration's).
kept() {
  docker service inspect -f "{{index .Spec.Labels \"codesys-runtime.$1\"}}
{{range .Spec.TaskTemplate.ContainerSpec.Mounts}}{{.Source}}:{{.Target}}
{{end}}" codesys-runtime 2> /dev/null | sed -n "1{/./{p;q;};}; $(($2 + 1)){p;q;}"
}
kept_data=$(kept data 1) kept_config=$(kept config 2)
# The release the service runs, by the name it was given (its label
# codesys-runtime.release); for a service made before the label, its image.
release_format='{{with index .Spec.Labels "codesys-runtime.release"}}{{.}}{{else}}{{$.Spec.TaskTemplate.ContainerSpec.Image}}{{end}}'
data=${CODESYS_DATA:-${kept_data%%:*}} data_dir=${CODESYS_DATA_DIR:-${kept_data#*:}}
config=${CODESYS_CONFIG:-${kept_config%%:*}} config_dir=${CODESYS_CONFIG_DIR:-${kept_config#*:}}
data=${data:-codesys-data} data_dir=${data_dir:-/var/opt/codesys}
config=${config:-codesys-config} config_dir=${config_dir:-/etc/codesyscontrol}

case $image in
  --status)
    docker service ps codesys-runtime
    echo "release: $(docker service inspect -f "$release_format" codesys-runtime)"
    # The container of the service's running task, if there is one.
    running=$(docker ps -q --filter label=com.docker.swarm.service.name=codesys-runtime | head -n 1)
    [ -z "$running" ] || docker inspect -f '{{.State.Health.Status}}{{range .State.Health.Log}}
{{.End}} exit {{.ExitCode}}: {{.Output}}{{end}}' "$running"
    exit ;;
  --logs) exec docker service logs "$@" codesys-runtime ;;
  --rollback)
    # Swarm keeps one release before the running one, and a rollback swaps
    # the two: after a rollback (its own, or Swarm's of a failed update)
    # another would go back to the release that was left.
    state=$(docker service inspect -f '{{if .UpdateStatus}}{{.UpdateStatus.State}}{{end}}' codesys-runtime)
    case $state in
      rollback_*)
        say "the service was rolled back already ($state), to $(docker service inspect -f "$release_format" codesys-runtime); run the script with the release to run"
        exit 1 ;;
    esac
    if [ -z "$(docker service inspect -f '{{if .PreviousSpec}}yes{{end}}' codesys-runtime)" ]; then
      say "no release before this one to go back to"
      exit 1
    fi
    exec docker service rollback --detach codesys-runtime ;;
  --remove)
    if docker service inspect codesys-runtime > /dev/null 2>&1; then docker service rm codesys-runtime; fi
    # The task's container goes (Swarm removes it after the service), then a
    # Swarm of this node alone, with no other service, goes too.
    n=0
    while [ -n "$(docker ps -aq --filter label=com.docker.swarm.service.name=codesys-runtime)" ]; do
      n=$((n + 1))
      [ "$n" -lt 60 ] || { say "the runtime's container is still there"; exit 1; }
      sleep 1
    done
    if [ "$(docker info --format '{{.Swarm.LocalNodeState}} {{.Swarm.Nodes}}')" = "active 1" ] &&
      [ -z "$(docker service ls -q)" ]; then
      docker swarm leave --force > /dev/null
    fi
    [ "${1:-}" = --data ] || exit 0
    for source in "$data" "$config"; do
      case $source in
        /*) echo "kept: $source (a host folder)" ;;
        *) docker volume inspect "$source" > /dev/null 2>&1 || continue
          docker volume rm "$source" > /dev/null ;;
      esac
    done
    exit ;;
  -*) say "unknown option $image"; exit 2 ;;
esac

# mount_of SOURCE TARGET: a host folder by its path, otherwise a named volume.
mount_of() {
  case $1 in
    /*) echo "type=bind,source=$1,target=$2" ;;
    *) echo "type=volume,source=$1,target=$2" ;;
  esac
}

# A host folder is there before the runtime is touched: Swarm takes a
# service whose folder is missing (exit 0) and rejects each of its tasks.
# (Checked where the engine is this machine's own.)
for source in "$data" "$config"; do
  case ${DOCKER_HOST:-unix://}:$source in
    unix://*:/*) [ -d "$source" ] ||
      { say "no folder $source on the device (mkdir -p $source first); the runtime runs on as it was"; exit 2; } ;;
  esac
done

# The image on the engine before the runtime is touched: pulled where it is
# missing (with this client's login, docker login, where the registry asks
# for one).
if ! docker image inspect "$image" > /dev/null 2>&1 && ! docker pull -q "$image" > /dev/null; then
  say "$image is not on the engine and was not pulled (above, why); the runtime runs on as it was"
  exit 1
fi

# The service names the image by what is on the engine, never by a tag
# alone: Swarm pulls a tag at every task start where the registry answers,
# so a tag pushed again would become the runtime at the next heal. An
# image of a registry is named by its digest (TAG@sha256:..., which the
# registry gave it), one loaded from an archive or built here by its ID;
# a heal then starts the same bytes, registry or not. The name as given
# stays in the label codesys-runtime.release.
pinned=$image
case $image in
  *@sha256:*) ;;
  *)
    repository=$image
    case ${image##*/} in *:*) repository=${image%:*} ;; esac
    digest=$(docker image inspect -f '{{range .RepoDigests}}{{println .}}{{end}}' "$image" |
      sed -n "s|^$repository@||p;s|^docker.io/library/$repository@||p;s|^docker.io/$repository@||p" | head -n 1)
    if [ -n "$digest" ]; then
      pinned=$image@$digest
    else
      pinned=$(docker image inspect -f '{{.Id}}' "$image")
    fi ;;
esac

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
  # A new release, and a folder given anew, in one update: the update
  # monitor watches it, and rolls it back.
  # (A mount added on a kept one's target replaces it; removing that
  # target as well would remove the added one too.)
  set --
  if [ "$data:$data_dir" != "$kept_data" ]; then
    [ "${kept_data#*:}" = "$data_dir" ] || set -- --mount-rm "${kept_data#*:}"
    set -- "$@" --mount-add "$(mount_of "$data" "$data_dir")" --label-add "codesys-runtime.data=$data:$data_dir"
  fi
  if [ "$config:$config_dir" != "$kept_config" ]; then
    [ "${kept_config#*:}" = "$config_dir" ] || set -- "$@" --mount-rm "${kept_config#*:}"
    set -- "$@" --mount-add "$(mount_of "$config" "$config_dir")" --label-add "codesys-runtime.config=$config:$config_dir"
  fi
  docker service update --detach --with-registry-auth --no-resolve-image --image "$pinned" \
    --label-add "codesys-runtime.release=$image" "$@" codesys-runtime
  exit
fi
# Restart condition any: a runtime that exits 0 when it is stopped must
# still be started again, 5 s after it ended, as often as it ends (no
# limit of attempts). The update monitor outlasts the
# start period and a hung runtime's time to unhealthy on a busy device
# (scripts/check-timing monitor 30 5 10 60 2 gives 475 s). The host's
# network, where the plant's clients reach the runtime; SYS_NICE and
# IPC_LOCK for its real-time tasks and locked memory.
docker service create --detach --with-registry-auth --name codesys-runtime --replicas 1 --network host \
  --mount "$(mount_of "$data" "$data_dir")" --mount "$(mount_of "$config" "$config_dir")" \
  --cap-add CAP_SYS_NICE --cap-add CAP_IPC_LOCK --restart-condition any --restart-delay 5s \
  --label "codesys-runtime.data=$data:$data_dir" --label "codesys-runtime.config=$config:$config_dir" \
  --label "codesys-runtime.release=$image" --no-resolve-image \
  --update-failure-action rollback --update-monitor 8m "$pinned"
