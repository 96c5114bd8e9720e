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
# device's policy.json accepts. An image that is not on the device, and
# cannot be pulled or is refused by the policy, leaves the running
# runtime as it was.
#   sh podman-systemd.sh codesys-runtime:1.0.0   the unit, or a new release
#   sh podman-systemd.sh localhost:5000/codesys-runtime:latest
#   sh podman-systemd.sh --status        the unit, and the check's last results
#   sh podman-systemd.sh --logs [OPTION...]   the runtime's output (podman logs)
#   sh podman-systemd.sh --rollback      back to the release before this script's last run
#   sh podman-systemd.sh --remove [--data]    the unit gone; the data kept, unless --data
# The runtime's folders, and where each lives (a volume's name, or a host
# folder's absolute path): CODESYS_DATA_DIR (/var/opt/codesys) in
# CODESYS_DATA (codesys-data), CODESYS_CONFIG_DIR (/etc/codesyscontrol) in
# CODESYS_CONFIG (codesys-config). Given once, they are kept in
# /etc/codesys-runtime/podman-systemd.conf for every later run, from any
# shell; given again, the new value replaces the kept one.
set -eu
image=${1:?usage: podman-systemd.sh IMAGE | --status | --logs | --rollback | --remove [--data]}
shift
service=container-codesys-runtime.service
unit=/etc/systemd/system/$service
settings=/etc/codesys-runtime/podman-systemd.conf

# (A message to a session that is gone fails, and changes nothing.)
say() { echo "podman-systemd.sh: $*" >&2 || true; }
# kept NAME: the value that the settings file keeps for NAME, if any.
kept() { [ ! -r "$settings" ] || sed -n "s/^$1=//p" "$settings" | tail -n 1; }
# from_unit N: the Nth --volume of a unit made before the settings were
# kept (1 the data's, 2 the configuration's); podman generate systemd
# indents each option of its command line with a tab.
from_unit() { [ ! -r "$unit" ] || awk '{ for (i = 1; i < NF; i++) if ($i == "--volume") print $(i + 1) }' "$unit" | sed -n "${1}p"; }
data=${CODESYS_DATA:-$(kept CODESYS_DATA)} data_dir=${CODESYS_DATA_DIR:-$(kept CODESYS_DATA_DIR)}
config=${CODESYS_CONFIG:-$(kept CODESYS_CONFIG)} config_dir=${CODESYS_CONFIG_DIR:-$(kept CODESYS_CONFIG_DIR)}
if [ ! -e "$settings" ] && [ -n "$(from_unit 1)" ]; then
  old=$(from_unit 1) && data=${data:-${old%%:*}} data_dir=${data_dir:-${old#*:}}
  old=$(from_unit 2) && config=${config:-${old%%:*}} config_dir=${config_dir:-${old#*:}}
fi
data=${data:-codesys-data} data_dir=${data_dir:-/var/opt/codesys}
config=${config:-codesys-config} config_dir=${config_dir:-/etc/codesyscontrol}
release=$(kept RELEASE) previous=$(kept PREVIOUS)
# A unit made before the releases were kept: the image its container runs,
# and the one before it, which the script kept in a label then.
if [ ! -e "$settings" ]; then
  release=$(podman inspect -f '{{.ImageName}}' codesys-runtime 2> /dev/null || true)
  previous=$(podman inspect -f '{{index .Config.Labels "codesys-runtime.previous"}}' codesys-runtime 2> /dev/null || true)
fi
# keep RELEASE PREVIOUS: the settings and the releases written whole, then
# moved into place, so that a run cut short leaves the last good file.
keep() {
  mkdir -p "${settings%/*}"
  printf 'CODESYS_DATA=%s\nCODESYS_DATA_DIR=%s\nCODESYS_CONFIG=%s\nCODESYS_CONFIG_DIR=%s\nRELEASE=%s\nPREVIOUS=%s\n' \
    "$data" "$data_dir" "$config" "$config_dir" "$1" "$2" > "$settings.new"
  mv "$settings.new" "$settings"
}

case $image in
  --status)
    systemctl status --no-pager --lines 0 "$service" || true
    echo "release: ${release:-none}; before it: ${previous:-none}"
    exec podman inspect -f '{{.State.Health.Status}}{{range .State.Health.Log}}
{{.End}} exit {{.ExitCode}}: {{.Output}}{{end}}' codesys-runtime ;;
  --logs) exec podman logs "$@" codesys-runtime ;;
  --rollback)
    if [ -z "$previous" ]; then
      say "no release before ${release:-this one} to go back to (a second --rollback, or the first release); run the script with the release to run"
      exit 1
    fi
    image=$previous rollback=yes ;;
  --remove)
    systemctl disable --now "$service" 2> /dev/null || true
    rm -f "$unit"
    systemctl daemon-reload
    # (A unit whose container ended failing at the stop is kept as failed.)
    systemctl reset-failed "$service" 2> /dev/null || true
    if [ "${1:-}" != --data ]; then
      # Where the data is stays kept, for the next install; the releases go.
      keep "" ""
      exit 0
    fi
    for source in "$data" "$config"; do
      case $source in
        /*) echo "kept: $source (a host folder)" ;;
        *) podman volume exists "$source" || continue
          podman volume rm "$source" > /dev/null ;;
      esac
    done
    rm -f "$settings"
    exit ;;
  -*) say "unknown option $image"; exit 2 ;;
esac

# The settings, checked before anything changes: a folder by its absolute
# path, a source by a volume's name or a host folder's absolute path.
for source in "$data" "$config"; do
  case $source in
    /* | [A-Za-z0-9]*) case $source in *[!A-Za-z0-9_./-]*) say "not a volume's name or a folder: $source"; exit 2 ;; esac ;;
    *) say "not a volume's name or a folder: $source"; exit 2 ;;
  esac
done
for folder in "$data_dir" "$config_dir"; do
  case $folder in
    /*) case $folder in *[!A-Za-z0-9_./-]*) say "not a folder: $folder"; exit 2 ;; esac ;;
    *) say "not an absolute folder: $folder"; exit 2 ;;
  esac
done

# The release this run replaces (by its image's ID where its name is the
# new one's, read before a pull moves the name), for --rollback.
if [ -n "${rollback:-}" ]; then
  replaced=""
else
  replaced=$release
  [ "$replaced" != "$image" ] || replaced=$(podman image inspect -f '{{.Id}}' "$image" 2> /dev/null || true)
fi
# The image on the device before the runtime is touched: pulled where it
# is missing, through the device's signature policy. A name that does not
# exist, a registry that does not answer and a release that the policy
# refuses end the script here, the runtime running as before.
if ! podman image exists "$image"; then
  if ! podman pull -q "$image" > /dev/null; then
    say "$image is not on the device and was not pulled (above, why); the runtime runs on as it was"
    exit 1
  fi
fi

# An image named by its registry (a host with a dot or a port first, such as
# localhost:5000/codesys-runtime:latest) is one that podman auto-update
# pulls new releases of; a local one is not.
set --
case $image in
  */*) case ${image%%/*} in *.* | *:*) set -- --label io.containers.autoupdate=registry ;; esac ;;
esac

# From here on the runtime is stopped: a failure, or a signal (a dropped
# session's SIGHUP, Ctrl-C's SIGINT, a SIGTERM), before the new unit is in
# place starts the unit again as it was (its container is made anew at
# each start); after, the new unit is enabled and started. dash runs no
# EXIT trap when a signal ends it, so each signal's trap exits, which
# runs it; a write to a session that is gone (SIGPIPE) only fails. The
# restore itself, and what it starts, ignore the signals: a second one
# does not cut it short.
restore() {
  status=$?
  trap - EXIT
  trap '' HUP INT TERM
  rm -f "$unit.new"
  [ "$status" -ne 0 ] || return 0
  if [ -z "${made:-}" ]; then
    say "the new unit was not made; the unit starts again as it was"
    systemctl start "$service" > /dev/null 2>&1 || true
  elif [ -z "${started:-}" ] || [ "$status" -gt 128 ]; then
    say "stopped before the new unit was started: it starts now"
    { systemctl daemon-reload && systemctl enable --now "$service"; } > /dev/null 2>&1 ||
      say "$image did not start; systemd tries it again every 5 s (--status shows it; --rollback goes back)"
  else
    say "$image did not start; systemd tries it again every 5 s (--status shows it; --rollback goes back)"
  fi
}
trap restore EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
trap '' PIPE
# The unit's container goes with the unit (--new); the volumes stay.
systemctl stop "$service" 2> /dev/null || true
podman rm --ignore --force codesys-runtime > /dev/null
# The host's network, where the plant's clients reach the runtime;
# SYS_NICE and IPC_LOCK for its real-time tasks and locked memory.
podman create --name codesys-runtime --network host --health-on-failure=kill \
  --volume "$data:$data_dir" --volume "$config:$config_dir" \
  --cap-add SYS_NICE,IPC_LOCK "$@" "$image" > /dev/null
# Restart=always: a runtime that exits, whatever its status, is started
# again, 5 s later, for as long as it fails (no start limit).
# (Podman 4.3 writes no RestartSec= of its own, whatever it is given.)
podman generate systemd --new --restart-policy=always --name codesys-runtime > "$unit.new"
sed -i -e '/^\[Unit\]$/a StartLimitIntervalSec=0' -e '/^Restart=always$/a RestartSec=5' "$unit.new"
[ "$(grep -cx 'StartLimitIntervalSec=0\|RestartSec=5' "$unit.new")" = 2 ]
podman rm codesys-runtime > /dev/null
mv "$unit.new" "$unit"
made=yes
keep "$image" "$replaced"
systemctl daemon-reload
started=yes
systemctl enable --now "$service"
