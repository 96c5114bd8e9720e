#!/bin/sh
# A release rolled out from one place to devices that each heal their
# runtime by themselves (each a Swarm of one node, swarm-one-node.sh
# beside this file), one device at a time in the order given, so that the
# first ones are the canaries:
#   sh fleet-rollout.sh REGISTRY/REPOSITORY@sha256:DIGEST DEVICE...
# A DEVICE is its engine as this machine's Docker client reaches it
# (ssh://root@plc-17, or tcp://plc-17:2376 with TLS). Before any device
# is touched the release is checked: named by its digest (the bytes that
# were checked, whatever a tag names later), in its registry (with this
# client's docker login), and built for the platform of every device, each
# of which answers. Then on each device swarm-one-node.sh pulls the
# release before the runtime stops and updates the service, and the
# rollout waits until the device's task is healthy on it (ROLLOUT_WAIT
# seconds, 900 by default). The first device that is not ends the
# rollout: Swarm's update monitor rolls that device back by itself, and
# the devices after it keep the release before. Each device's seconds are
# printed; the exit status is 0 only when every device is healthy on it.
set -eu
[ $# -ge 2 ] || { echo "usage: fleet-rollout.sh REGISTRY/REPOSITORY@sha256:DIGEST DEVICE..." >&2; exit 2; }
image=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
wait=${ROLLOUT_WAIT:-900}
say() { echo "fleet-rollout.sh: $*" >&2; }
# on DEVICE ARG...: the device's engine, each call within 120 s, so that a
# device or a registry whose connection hangs ends the rollout with a
# message rather than holding it (the update itself within ROLLOUT_WAIT).
on() { timeout 120 docker -H "$@"; }
case $image in
  *@sha256:*) ;;
  *) say "name the release by its digest (REPOSITORY@sha256:..., as its push printed it), not $image; no device was touched"
    exit 2 ;;
esac

# The release's platforms, as its registry lists them, and each device's.
if ! listed=$(timeout 120 docker manifest inspect -v "$image" 2>&1); then
  say "$image is not in its registry, or this client's login does not reach it: $listed"
  say "no device was touched"
  exit 1
fi
platforms=" $(printf '%s\n' "$listed" | sed -n 's/.*"architecture": *"\([^"]*\)".*/\1/p' | sort -u | tr '\n' ' ')"
for device in "$@"; do
  if ! arch=$(on "$device" version -f '{{.Server.Arch}}' 2> /dev/null); then
    say "device $device does not answer; no device was touched"
    exit 1
  fi
  case $platforms in
    *" $arch "*) ;;
    *) say "$image has no image for device $device ($arch; it has:$platforms); no device was touched"
      exit 1 ;;
  esac
done

# running_on DEVICE: each of its runtime's task containers, "HEALTH IMAGE".
running_on() {
  for c in $(on "$1" ps -q --filter label=com.docker.swarm.service.name=codesys-runtime); do
    on "$1" inspect -f '{{.State.Health.Status}} {{.Config.Image}}' "$c"
  done
}
healthy_on_release() { running_on "$1" 2> /dev/null | grep -qxF "healthy $image"; }
n=0
for device in "$@"; do
  n=$((n + 1))
  start=$(date +%s)
  if healthy_on_release "$device"; then
    echo "device $n of $#, $device: on the release already"
    continue
  fi
  if ! DOCKER_HOST=$device timeout "$wait" sh "$here/swarm-one-node.sh" "$image"; then
    say "device $device: not updated (above, why); the rollout stops here, the devices after it untouched"
    exit 1
  fi
  until healthy_on_release "$device"; do
    state=$(on "$device" service inspect -f '{{if .UpdateStatus}}{{.UpdateStatus.State}}{{end}}' codesys-runtime 2> /dev/null || true)
    case $state in
      rollback_*) say "device $device: Swarm rolled the release back ($state); the rollout stops here, the devices after it untouched"
        exit 1 ;;
    esac
    if [ $(($(date +%s) - start)) -ge "$wait" ]; then
      say "device $device: not healthy on the release within $wait s; the rollout stops here, the devices after it untouched (Swarm's update monitor rolls this one back)"
      exit 1
    fi
    sleep 2
  done
  echo "device $n of $#, $device: healthy on the release in $(($(date +%s) - start)) s"
done
