#!/bin/sh
# The runtime under Podman 4 (Debian 12) and systemd: a unit of `podman
# generate systemd` whose container Podman kills when its check fails, and
# which systemd then starts anew, on the device's network, its data and
# configuration in volumes that outlive its containers. (Podman 5 has
# Quadlet: see codesys-runtime.container.) The image must keep its
# HEALTHCHECK: build it with `podman build --format docker`, or load a
# Docker archive. Run again with a new image, it makes the unit again and
# restarts it on that image.
#   sh podman-systemd.sh codesys-runtime:1.0.0
# The runtime's folders, and where each lives (a volume's name, or a host
# folder's absolute path): CODESYS_DATA_DIR (/var/opt/codesys) in
# CODESYS_DATA (codesys-data), CODESYS_CONFIG_DIR (/etc/codesyscontrol) in
# CODESYS_CONFIG (codesys-config).
set -eu
image=${1:?usage: podman-systemd.sh IMAGE}
data_dir=${CODESYS_DATA_DIR:-/var/opt/codesys} data=${CODESYS_DATA:-codesys-data}
config_dir=${CODESYS_CONFIG_DIR:-/etc/codesyscontrol} config=${CODESYS_CONFIG:-codesys-config}
service=container-codesys-runtime.service
unit=/etc/systemd/system/$service

# The unit's container goes with the unit (--new); the volumes stay.
systemctl stop "$service" 2> /dev/null || true
podman rm --ignore --force codesys-runtime > /dev/null
# The host's network, where the plant's clients reach the runtime;
# SYS_NICE and IPC_LOCK for its real-time tasks and locked memory.
podman create --name codesys-runtime --network host --health-on-failure=kill \
  --volume "$data:$data_dir" --volume "$config:$config_dir" \
  --cap-add SYS_NICE,IPC_LOCK "$image" > /dev/null
# Restart=always: a runtime that exits, whatever its status, is started again.
podman generate systemd --new --restart-policy=always --name codesys-runtime > "$unit"
podman rm codesys-runtime > /dev/null
systemctl daemon-reload
systemctl enable --now "$service"
