# shellcheck shell=bash
# A container engine of our own, Docker's or Podman's, for the engine suite
# and the release: sourced by bash scripts, which call engine_start KIND
# (docker or podman) and, at their end, engine_cleanup (set it as an EXIT
# trap). Needs root. After engine_start, "${engine[@]}" is the engine's
# client, talking to that engine only.
#
# Docker: a dockerd of our own keeps everything under one folder: its data
# root, its exec root, its socket and pid file; it sets up no iptables rules
# and no bridge, so containers run with --network none.
# Podman: no daemon; the client is given private --root, --runroot and
# --tmpdir folders and a containers.conf of ours (CONTAINERS_CONF) that
# this kind of sandbox accepts: resource limits it may set, runc, cgroupfs,
# events in a file, network configuration in our folder. What either
# engine still writes to fixed places (/run; for Podman /var/lib/containers
# too) stays inside a private mount namespace: call engine_isolate KIND "$@"
# first thing, which runs the calling script again inside one, with tmpfs
# over those places.
#
# ARM images run through qemu's static emulators, registered with
# binfmt_misc (flag F: the emulator is opened at registration, so it works
# inside a container) unless a handler with that flag is there already.
# engine_cleanup removes every container, stops the engine (and Podman's
# API service and the registry, if started), removes its folder, the
# handlers it registered and the binfmt_misc mount it made; it fails on
# nothing, so that it serves as the EXIT trap of a script under `set -e`.

# shellcheck source=tests/lib/bounds.sh
source "${BASH_SOURCE[0]%/*}/bounds.sh"
# shellcheck source=tests/lib/client.sh
source "${BASH_SOURCE[0]%/*}/client.sh"
docker=/usr/bin/docker  # Debian's client, of the engine's version
dockerd=/usr/sbin/dockerd
podman=/usr/bin/podman

# The targets: platform, target name, build preset, and the emulator and
# the ELF magic and mask of its binfmt handler (Debian's qemu-user-static).
# shellcheck disable=SC2034  # for the scripts that source this one
engine_platforms=(
  "linux/amd64 x86_64 default - - -"
  "linux/arm/v7 armv7 armv7 /usr/bin/qemu-arm-static \x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00 \xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
  "linux/arm64 arm64 arm64 /usr/bin/qemu-aarch64-static \x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00 \xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
)

engine_kind=${engine_kind:-}  # (as a bats test finds them, exported by setup_file)
engine=() engine_client=()
engine_dockerd_options=()  # more of dockerd's options, for the caller to set
engine_start_bound=${HC_ENGINE_START_BOUND:-$bound_engine_start}
engine_work=${engine_work:-}
engine_pid=
engine_service_pid=
engine_binfmt=/proc/sys/fs/binfmt_misc
engine_mounted_binfmt=
engine_registered=()

# engine_missing KIND: what the engine suite lacks here for KIND (docker or
# podman), as a reason to give; false then, true with nothing printed
# when nothing is missing.
engine_missing() {
  local tool
  [[ $1 == docker || $1 == podman ]] || { echo "no engine \"$1\" (docker or podman)"; return 1; }
  [[ $(id -u) == 0 ]] || { echo "it starts an engine of its own, which needs root"; return 1; }
  case $1 in
    docker) [[ -x $docker && -x $dockerd ]] || { echo "no Docker engine (apt-get install docker.io)"; return 1; } ;;
    podman) [[ -x $podman && -x /usr/libexec/podman/catatonit ]] ||
      { echo "no Podman (apt-get install podman catatonit)"; return 1; } ;;
  esac
  for tool in jq nsenter readelf unshare ip docker-compose; do
    command -v $tool > /dev/null || { echo "$tool is missing (scripts/install-deps installs it)"; return 1; }
  done
  bats_missing || return 1
  [[ $(uname -m) == x86_64 ]] || { echo "the suite builds its native image for linux/amd64"; return 1; }
}
# engine_version KIND: the engine's version as Debian numbers it, without
# the packaging's suffix.
engine_version() {
  local version
  if [[ $1 == docker ]]; then
    version=$(bounded "$dockerd" --version | sed -n 's/^Docker version \([^,]*\),.*/\1/p')
  else
    version=$(bounded "$podman" --version | awk '{ print $3 }')
  fi
  echo "${version%%[+~-]*}"
}

# engine_isolate KIND ARGS...: the calling script again, with ARGS, in a
# process namespace of its own, whose every process the kernel ends when
# the script ends or is killed (so that no engine, registry or container
# it started outlives a suite that was stopped before its cleanup ran),
# and a private mount namespace with a tmpfs over /run (where dockerd and
# containerd keep folders of their own whatever they are told) and, for
# Podman, over /var/lib/containers and /var/tmp too; returns at once when
# already inside one. Call it before the script changes folder.
# With engine_isolate_network=1, in a private network namespace too, whose
# loopback holds the device's address (device_address, tests/lib/containers.sh):
# a container on the host's network is on that namespace's.
engine_isolate() {
  local kind=$1 private=()
  shift
  [[ -z ${engine_isolate_network:-} ]] || private=(--net)
  if [[ -z ${HC_ENGINE_ISOLATED:-} ]]; then
    HC_ENGINE_ISOLATED=1 exec unshare --mount --pid --kill-child --mount-proc "${private[@]}" --propagation private \
      bash "$(realpath "$0")" "$@"
  fi
  if [[ -n ${engine_isolate_network:-} ]]; then
    # (device_address_up: tests/lib/containers.sh, which the caller sources)
    ip link set lo up && device_address_up || return 1
  fi
  engine_private_mounts "$kind"
}

# engine_short_folder VAR DIR NAME: DIR made and bound at a short path of
# its own (/tmp/hc-NAME.XXXXXX), which VAR is set to. An engine's sockets
# sit deep in its folders (its exec root's containerd/containerd-debug.sock,
# 40 bytes more), and a Unix socket's path has at most 107 bytes: a folder
# in a checkout's build folder passes that from a checkout 60 characters
# deep. Call it inside engine_isolate's mount namespace: the bind ends
# with it, and the host keeps an empty folder, which engine_cleanup (or
# engine_short_folder_remove) removes. Not in a command substitution: the
# folder is kept in this shell's list.
engine_short_folders=()
engine_short_folder() {
  local short
  mkdir -p "$2" && short=$(mktemp -d "/tmp/hc-$3.XXXXXX") || return 1
  engine_short_folders+=("$short")
  mount -n --bind "$2" "$short" || return 1
  printf -v "$1" %s "$short"
}
engine_short_folder_remove() {
  local short
  for short in "${engine_short_folders[@]}"; do
    umount -n "$short" 2> /dev/null
    rmdir "$short" 2> /dev/null
  done
  engine_short_folders=()
}

# engine_private_mounts KIND: inside a private mount namespace, the tmpfs
# over the fixed places of that engine (docker or podman).
engine_private_mounts() {
  local dir  # mount -n: no record in the host's /run/mount
  mount -n -t tmpfs -o mode=0755 tmpfs /run || return 1
  [[ $1 == podman ]] || return 0
  mount -n -t tmpfs -o mode=1777 tmpfs /var/tmp || return 1
  # /var/lib/containers need not exist: a tmpfs over /var/lib holds it.
  if [[ -d /var/lib/containers ]]; then dir=/var/lib/containers; else dir=/var/lib; fi
  mount -n -t tmpfs -o mode=0755 tmpfs "$dir"
}

# engine_private COMMAND...: COMMAND in a private mount namespace of its own
# with Podman's tmpfs (for skopeo, which keeps a cache in
# /var/lib/containers, and a Podman of the caller's), bounded there.
engine_private() {
  unshare --mount --propagation private bash -c \
    'source "$0" && engine_private_mounts podman && bounded "$@"' "${BASH_SOURCE[0]}" "$@"
}

# engine_start KIND: makes the engine's folder and starts it. False, with
# its log on standard output, when it does not answer within
# engine_start_bound seconds (bound_engine_start unless HC_ENGINE_START_BOUND
# sets it).
engine_start() {
  engine_kind=$1
  engine_work=$(mktemp -d "${TMPDIR:-/tmp}/hc-$engine_kind.XXXXXX") || return 1
  if [[ $engine_kind == podman ]]; then
    mkdir -p "$engine_work/network"
    cat > "$engine_work/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$engine_work/events.log"
[network]
network_config_dir = "$engine_work/network"
EOF
    # The machine's registries, and a registry of a case's own on the
    # loopback, which speaks plain HTTP (as Docker takes 127.0.0.0/8).
    { cat /etc/containers/registries.conf 2>/dev/null
      printf '\n[[registry]]\nlocation = "127.0.0.1:5000"\ninsecure = true\n'; } > "$engine_work/registries.conf"
    export CONTAINERS_CONF=$engine_work/containers.conf CONTAINERS_REGISTRIES_CONF=$engine_work/registries.conf
    engine_attach
    "${engine[@]}" info > "$engine_work/info.log" 2>&1 && return 0
    cat "$engine_work/info.log"
    return 1
  fi
  export DOCKER_HOST=unix://$engine_work/docker.sock DOCKER_CONFIG=$engine_work/config
  export DOCKER_BUILDKIT=1  # the classic builder gives a FROM scratch image the host's platform
  engine_attach
  engine_dockerd "$engine_work" "$engine_start_bound" --bridge=none "${engine_dockerd_options[@]}"
  local status=$?
  engine_pid=$engine_dockerd_pid
  return $status
}

# engine_attach: engine, the command of the engine that engine_start
# started, from engine_kind and engine_work (in another process of the same
# run, such as a bats test, once those two and engine_start's own exports
# are passed on to it).
engine_attach() {
  if [[ $engine_kind == podman ]]; then
    engine_client=("$podman" --root "$engine_work/root" --runroot "$engine_work/runroot" --tmpdir "$engine_work/tmp")
  else
    engine_client=("$docker")
  fi
  # Every call bounded by its kind (bounded): a hung engine fails the call
  # (status 124), not the whole suite at CTest's timeout. What runs on
  # (Podman's API service, a stream of events) takes engine_client.
  engine=(bounded "${engine_client[@]}")
}

# engine_dockerd DIR BOUND [COMMAND... --] [OPTION...]: a dockerd whose
# data root, exec root, socket (DIR/docker.sock), pid file and log
# (DIR/dockerd.log) are in DIR, with no iptables rules, started through
# COMMAND (nsenter into a network namespace, say) with OPTIONs of its own;
# sets engine_dockerd_pid. On a loaded machine the containerd that dockerd
# starts can take longer than dockerd waits for it, and dockerd ends
# ("timeout waiting for containerd to start"): it is started again, within
# BOUND seconds. False, with the log's last lines, when it never answers.
engine_dockerd_pid=
engine_dockerd() {
  local dir=$1 end=$((SECONDS + $2)) prefix=()
  shift 2
  if [[ " $* " == *" -- "* ]]; then
    while [[ $1 != -- ]]; do prefix+=("$1"); shift; done
    shift
  fi
  mkdir -p "$dir" || return 1
  while ((SECONDS < end)); do
    "${prefix[@]}" "$dockerd" --data-root "$dir/data" --exec-root "$dir/exec" \
      --host "unix://$dir/docker.sock" --pidfile "$dir/dockerd.pid" --iptables=false --ip-masq=false \
      "$@" >> "$dir/dockerd.log" 2>&1 3>&- &  # (not holding bats's report open)
    engine_dockerd_pid=$!
    while ((SECONDS < end)); do
      bounded "$docker" -H "unix://$dir/docker.sock" version > /dev/null 2>&1 && return 0
      kill -0 "$engine_dockerd_pid" 2>/dev/null || break
      sleep "${poll_interval:-0.1}"  # as wait_until polls (tests/lib/checks.sh)
    done
    kill -0 "$engine_dockerd_pid" 2>/dev/null && break
    wait "$engine_dockerd_pid" 2>/dev/null
    echo "dockerd ended before it answered: started again" >> "$dir/dockerd.log"
  done
  tail -20 "$dir/dockerd.log"
  return 1
}

# engine_api_socket: Podman's Docker-compatible API on a socket in the
# engine's folder, for Docker's own tools (docker-compose); sets
# engine_api_host to the socket's DOCKER_HOST. Docker's engine answers on
# its own socket. Not in a command substitution: the service it starts must
# be this shell's child, for engine_cleanup to stop it.
engine_api_host=${engine_api_host:-}
engine_api_socket() {
  if [[ $engine_kind == docker ]]; then
    engine_api_host=$DOCKER_HOST
    return 0
  fi
  local host=unix://$engine_work/podman.sock _
  if [[ -z $engine_service_pid ]]; then
    "${engine_client[@]}" system service --time=0 "$host" > "$engine_work/service.log" 2>&1 3>&- &  # unbounded: a server, stopped by engine_cleanup
    engine_service_pid=$!
  fi
  for _ in $(seq 300); do
    # shellcheck disable=SC2034  # for the caller
    [[ -S $engine_work/podman.sock ]] && { engine_api_host=$host; return 0; }
    sleep 0.1
  done
  return 1
}

# stop_process PID SECONDS: PID ended: SIGTERM, and after SECONDS without
# an end (an engine stops its containers first), SIGKILL; false when it
# outlives that by 10 s.
stop_process() {
  local end=$((SECONDS + $2))
  kill -TERM "$1" 2> /dev/null || return 0
  while kill -0 "$1" 2> /dev/null; do
    if ((SECONDS >= end)); then
      kill -KILL "$1" 2> /dev/null
      ((SECONDS < end + 10)) || return 1
    fi
    sleep 0.1
  done
}

# engine_registry ADDRESS FOLDER [PREFIX...]: Debian's docker-registry,
# serving ADDRESS (host:port) from FOLDER, started through PREFIX (such as
# nsenter into a network namespace; its readiness is asked through PREFIX
# too); sets engine_registry_pid, which engine_cleanup stops. False, with
# its log, when it does not answer within 10 s.
engine_registry_pid=
engine_registry() {
  local address=$1 folder=$2 _
  shift 2
  mkdir -p "$folder" && cat > "$folder/registry.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $folder/data
http:
  addr: $address
EOF
  "$@" docker-registry serve "$folder/registry.yml" > "$folder/registry.log" 2>&1 &
  engine_registry_pid=$!
  for _ in $(seq 100); do
    "$@" curl -fsS -o /dev/null "http://$address/v2/" 2>/dev/null && return 0
    kill -0 "$engine_registry_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$folder/registry.log"
  engine_stop_registry
  return 1
}
# engine_site_registry NETNS ADDRESS CA LOG USER PASSWORD: Debian's
# docker-registry with the settings in /etc/docker/registry (the
# caller's deploy/registry-site.yml, bound there, with its certificate
# and htpasswd) in the network namespace NETNS, answering at ADDRESS
# over TLS (its certificate CA checked) to USER with PASSWORD, and
# refusing a client that did not log in; its output in LOG. False, with
# that output, where it does not.
engine_site_registry() {
  # (Names of their own: a suite's readonly ones, such as user, stay.)
  local registry_netns=$1 registry_address=$2 registry_ca=$3 registry_log=$4 registry_login=$5:$6
  # (Not holding the descriptor of bats's report, which would wait for it.)
  nsenter --net="/run/netns/$registry_netns" docker-registry serve /etc/docker/registry/config.yml \
    > "$registry_log" 2>&1 3>&- &
  engine_registry_pid=$!
  if ! wait_until "$bound_moment" engine_registry_answers "$registry_netns" "$registry_address" "$registry_ca" \
    "-u $registry_login" 200; then
    cat "$registry_log"
    return 1
  fi
  engine_registry_answers "$registry_netns" "$registry_address" "$registry_ca" "" 401 ||
    { echo "the site's registry answers a client that did not log in"; return 1; }
}
# engine_registry_answers NETNS ADDRESS CA CURL_OPTION STATUS: the
# registry's API answers with STATUS over TLS, its certificate checked.
engine_registry_answers() {
  # shellcheck disable=SC2086  # CURL_OPTION is one option and its value, or none
  [[ $(bounded nsenter --net="/run/netns/$1" curl -s --max-time 10 -o /dev/null -w '%{http_code}' $4 \
    --cacert "$3" "https://$2/v2/") == "$5" ]]
}
engine_stop_registry() {
  [[ -n $engine_registry_pid ]] || return 0
  kill "$engine_registry_pid" 2>/dev/null || true
  wait "$engine_registry_pid" 2>/dev/null || true
  engine_registry_pid=
}

# engine_binfmt ROW: a handler for the row's target, where it needs one.
engine_binfmt() {
  local target emulator magic mask
  read -r _ target _ emulator magic mask <<< "$1"
  [[ $emulator == - ]] && return 0
  # Its register file, not mountpoint(1): under a /proc of a new process
  # namespace, the old /proc's binfmt_misc mount is still in the mount
  # table, hidden, while the new one's folder is empty.
  if [[ ! -e $engine_binfmt/register ]]; then
    mount -n -t binfmt_misc binfmt_misc "$engine_binfmt" || return 1
    engine_mounted_binfmt=1
  fi
  local hex=${magic//\\x/} entry
  for entry in "$engine_binfmt"/*; do
    [[ $entry == */register || $entry == */status ]] && continue
    if grep -qx enabled "$entry" && grep -qx "magic $hex" "$entry" &&
      grep -q '^flags: .*F' "$entry"; then
      return 0
    fi
  done
  [[ -x $emulator ]] || return 1
  printf '%s' ":hc-qemu-$target:M::$magic:$mask:$emulator:F" > "$engine_binfmt/register" || return 1
  engine_registered+=("hc-qemu-$target")
}

# engine_build ARGS...: the engine's build with ARGS, quietly. False, with
# the build's output, when it fails. Podman builds in Docker's format: its
# OCI format drops the HEALTHCHECK.
engine_build() {
  local output format=()
  [[ $engine_kind == podman ]] && format=(--format docker)
  output=$("${engine[@]}" build -q "${format[@]}" "$@" 2>&1) || { printf '%s\n' "$output"; return 1; }
}

# engine_build_image PLATFORM BUILD TAG: builds docker/Dockerfile, from the
# project's folder (the current one), for PLATFORM with the programs of the
# build folder BUILD.
engine_build_image() {
  engine_build --platform "$1" --build-arg "BUILD=$2" -f docker/Dockerfile -t "$3" .
}

# engine_rewrite_image IMAGE TAG ARCHIVE [LABELS]: the image saved and
# written again as ARCHIVE, deterministically (scripts/image-archive: the
# release's image archives; LABELS, a JSON object, added to its labels),
# then loaded from it as TAG in its place. False, with what failed, when a
# step does.
engine_rewrite_image() {
  local saved=$engine_work/saved.tar
  "${engine[@]}" save -o "$saved" "$1" > /dev/null 2>&1 || { echo "save $1 failed"; return 1; }
  bash "${BASH_SOURCE[0]%/*}/../../scripts/image-archive" "$saved" "$3" "$2" "${4:-"{}"}" || return 1
  rm -f "$saved"
  "${engine[@]}" rmi "$1" > /dev/null 2>&1
  "${engine[@]}" load -q -i "$3" > /dev/null || { echo "load of $3 failed"; return 1; }
}

# engine_image_platform IMAGE: its platform, as os/architecture[/variant],
# from the image's own configuration (Podman's inspect leaves the variant
# out).
engine_image_platform() {
  local config
  if [[ $engine_kind == podman ]]; then
    local saved=$engine_work/platform.tar
    "${engine[@]}" save -o "$saved" "$1" 2>/dev/null || return 1
    config=$(tar -xOf "$saved" "$(tar -xOf "$saved" manifest.json | jq -r '.[0].Config')")
    rm -f "$saved"
  else
    config=$("${engine[@]}" image inspect "$1" | jq '.[0] | {os: .Os, architecture: .Architecture, variant: .Variant}')
  fi
  jq -r '"\(.os)/\(.architecture)\(if (.variant // "") != "" then "/" + .variant else "" end)"' <<< "$config"
}

engine_cleanup() {
  local containers=() _
  engine_stop_registry
  if [[ ${#engine[@]} -gt 0 ]]; then
    mapfile -t containers < <("${engine[@]}" ps -aq 2>/dev/null)
    if ((${#containers[@]} > 0)); then "${engine[@]}" rm -f "${containers[@]}" > /dev/null 2>&1 || true; fi
  fi
  local pid
  for pid in $engine_service_pid $engine_pid; do
    stop_process "$pid" "$bound_engine_stop"
    wait "$pid" 2>/dev/null || true  # its status is the signal's
  done
  engine_pid='' engine_service_pid='' engine=() engine_client=()
  if [[ -n $engine_work ]]; then
    # Whatever the engine left mounted under its folder, deepest first.
    awk -v w="$engine_work" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r |
      while read -r m; do umount -n -l "$m" || true; done
    rm -rf "$engine_work" || true
    engine_work=
  fi
  local name
  for name in "${engine_registered[@]}"; do echo -1 > "$engine_binfmt/$name" || true; done
  engine_registered=()
  if [[ -n $engine_mounted_binfmt ]]; then umount -n "$engine_binfmt" || true; fi
  engine_mounted_binfmt=
  engine_short_folder_remove
}
