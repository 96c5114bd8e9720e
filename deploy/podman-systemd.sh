#!/bin/sh
# The runtime under Podman 4 (Debian 12) and systemd: a unit of `podman
# generate systemd` whose container Podman kills when its check fails, and
# which systemd then starts anew, on the device's network, its data and
# configuration in volumes that outlive its containers. (Podman 5 has
# Quadlet: see codesys-runtime.container.) The image must keep its
# HEALTHCHECK: build it with `podman build --format docker`, or load a
# Docker archive. Run again with a new image, it makes the unit again and
# restarts it on that image; with an image of a registry, `podman
# auto-update` also takes the releases pushed there, those that the
# device's policy.json accepts.
#   sh podman-systemd.sh codesys-runtime:1.0.0   the unit, or a new release
#   sh podman-systemd.sh localhost:5000/codesys-runtime:latest
#   sh podman-systemd.sh --status        the unit, and the check's last results
#   sh podman-systemd.sh --logs [OPTION...]   the runtime's output (podman logs)
#   sh podman-systemd.sh --rollback      back to the release before this script's last run
#   sh podman-systemd.sh --remove [--data]    the unit gone; the data kept, unless --data
# The runtime's folders, and where each lives (a volume's name, or a host
# folder's absolute path): CODESYS_DATA_DIR (/var/opt/codesys) in
# CODESYS_DATA (codesys-data), CODESYS_CONFIG_DIR (/etc/codesyscontrol) in
# CODESYS_CONFIG (codesys-config).
set -eu
image=${1:?usage: podman-systemd.sh IMAGE | --status | --logs | --rollback | --remove [--data]}
shift
data_dir=${CODESYS_DATA_DIR:-/var/opt/codesys} data=${CODESYS_DATA:-codesys-data}
config_dir=${CODESYS_CONFIG_DIR:-/etc/codesyscontrol} config=${CODESYS_CONFIG:-codesys-config}
service=container-codesys-runtime.service
unit=/etc/systemd/system/$service

case $image in
  --status)
    systemctl status --no-pager --lines 0 "$service" || true
    exec podman inspect -f '{{.State.Health.Status}}{{range .State.Health.Log}}
{{.End}} exit {{.ExitCode}}: {{.Output}}{{end}}' codesys-runtime ;;
  --logs) exec podman logs "$@" codesys-runtime ;;
  --rollback)
    # The image that the script's last run replaced, kept in a label.
    image=$(podman inspect -f '{{index .Config.Labels "codesys-runtime.previous"}}' codesys-runtime 2> /dev/null || true)
    [ -n "$image" ] || { echo "podman-systemd.sh: no release before this one" >&2; exit 1; } ;;
  --remove)
    systemctl disable --now "$service" 2> /dev/null || true
    rm -f "$unit"
    systemctl daemon-reload
    # (A unit whose container ended failing at the stop is kept as failed.)
    systemctl reset-failed "$service" 2> /dev/null || true
    [ "${1:-}" = --data ] || exit 0
    for source in "$data" "$config"; do
      case $source in
        /*) echo "kept: $source (a host folder)" ;;
        *) podman volume exists "$source" || continue
          podman volume rm "$source" > /dev/null ;;
      esac
    done
    exit ;;
  -*) echo "podman-systemd.sh: unknown option $image" >&2; exit 2 ;;
esac

# An image named by its registry (a host with a dot or a port first, such as
# localhost:5000/codesys-runtime:latest) is one that podman auto-update
# pulls new releases of; a local one is not.
set --
case $image in
  */*) case ${image%%/*} in *.* | *:*) set -- --label io.containers.autoupdate=registry ;; esac ;;
esac
# The release this run replaces (by its image's ID where its name is the
# new one's), for --rollback.
previous=$(podman inspect -f '{{.ImageName}}' codesys-runtime 2> /dev/null || true)
[ "$previous" != "$image" ] || previous=$(podman inspect -f '{{.Image}}' codesys-runtime)
[ -z "$previous" ] || set -- "$@" --label "codesys-runtime.previous=$previous"

# The unit's container goes with the unit (--new); the volumes stay.
systemctl stop "$service" 2> /dev/null || true
podman rm --ignore --force codesys-runtime > /dev/null
# The host's network, where the plant's clients reach the runtime;
# SYS_NICE and IPC_LOCK for its real-time tasks and locked memory.
podman create --name codesys-runtime --network host --health-on-failure=kill \
  --volume "$data:$data_dir" --volume "$config:$config_dir" \
  --cap-add SYS_NICE,IPC_LOCK "$@" "$image" > /dev/null
# Restart=always: a runtime that exits, whatever its status, is started again.
podman generate systemd --new --restart-policy=always --name codesys-runtime > "$unit"
podman rm codesys-runtime > /dev/null
systemctl daemon-reload
systemctl enable --now "$service"
