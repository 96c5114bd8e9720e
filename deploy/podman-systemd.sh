#!/bin/sh
# The runtime under Podman 4 (Debian 12) and systemd: a unit of `podman
# generate systemd` whose container Podman kills when its check fails, and
# which systemd then starts anew. (Podman 5 has Quadlet: see
# codesys-runtime.container.) The image must keep its HEALTHCHECK: build it
# with `podman build --format docker`, or load a Docker archive.
#   sh podman-systemd.sh codesys-runtime:1.0.0
set -eu
image=${1:?usage: podman-systemd.sh IMAGE}
unit=/etc/systemd/system/container-codesys-runtime.service

podman create --name codesys-runtime --network host --health-on-failure=kill "$image" > /dev/null
podman generate systemd --new --restart-policy=on-failure --name codesys-runtime > "$unit"
podman rm codesys-runtime > /dev/null
systemctl daemon-reload
systemctl enable --now container-codesys-runtime.service
