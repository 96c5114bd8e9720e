# A Docker engine of our own, for the Docker suite and the release: sourced
# by bash scripts, which then call engine_start and, at their end,
# engine_cleanup (set it as an EXIT trap). Needs root.
#
# The engine keeps everything under one folder: its data root, its exec
# root, its socket and pid file; it sets up no iptables rules and no bridge,
# so containers run with --network none. ARM images run through qemu's
# static emulators, registered with binfmt_misc (flag F: the emulator is
# opened at registration, so it works inside a container) unless a handler
# with that flag is there already. engine_cleanup removes every container,
# stops the engine, removes its folder, the handlers it registered and the
# binfmt_misc mount it made; it fails on nothing, so that it serves as the
# EXIT trap of a script under `set -e`.

docker=/usr/bin/docker  # Debian's client, of the engine's version
dockerd=/usr/sbin/dockerd

# The targets: platform, target name, build preset, and the emulator and
# the ELF magic and mask of its binfmt handler (Debian's qemu-user-static).
engine_platforms=(
  "linux/amd64 x86_64 default - - -"
  "linux/arm/v7 armv7 armv7 /usr/bin/qemu-arm-static \x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00 \xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
  "linux/arm64 arm64 arm64 /usr/bin/qemu-aarch64-static \x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00 \xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
)

engine_work=
engine_pid=
engine_binfmt=/proc/sys/fs/binfmt_misc
engine_mounted_binfmt=
engine_registered=()

# engine_start: makes the engine's folder and starts it. False, with its
# log on standard output, when it does not answer within 60 s.
engine_start() {
  engine_work=$(mktemp -d /tmp/hc-docker.XXXXXX) || return 1
  export DOCKER_HOST=unix://$engine_work/docker.sock DOCKER_CONFIG=$engine_work/config
  export DOCKER_BUILDKIT=1  # the classic builder gives a FROM scratch image the host's platform
  "$dockerd" --data-root "$engine_work/data" --exec-root "$engine_work/exec" \
    --host "$DOCKER_HOST" --pidfile "$engine_work/dockerd.pid" \
    --iptables=false --ip-masq=false --bridge=none > "$engine_work/dockerd.log" 2>&1 &
  engine_pid=$!
  local _
  for _ in $(seq 600); do
    $docker version > /dev/null 2>&1 && return 0
    kill -0 "$engine_pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -20 "$engine_work/dockerd.log"
  return 1
}

# engine_binfmt ROW: a handler for the row's target, where it needs one.
engine_binfmt() {
  local platform target preset emulator magic mask
  read -r platform target preset emulator magic mask <<< "$1"
  [[ $emulator == - ]] && return 0
  if ! mountpoint -q "$engine_binfmt"; then
    mount -t binfmt_misc binfmt_misc "$engine_binfmt" || return 1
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

# engine_build_image PLATFORM BUILD TAG: builds docker/Dockerfile, from the
# project's folder (the current one), for PLATFORM with the programs of the
# build folder BUILD. False, with the build's output, when it fails.
engine_build_image() {
  local output
  output=$($docker build -q --platform "$1" --build-arg "BUILD=$2" -f docker/Dockerfile \
    -t "$3" . 2>&1) || { printf '%s\n' "$output"; return 1; }
}

# engine_image_platform IMAGE: its platform, as os/architecture[/variant].
engine_image_platform() {
  $docker image inspect -f '{{.Os}}/{{.Architecture}}{{with .Variant}}/{{.}}{{end}}' "$1"
}

engine_cleanup() {
  if [[ -n $engine_pid ]]; then
    local containers _
    containers=$($docker ps -aq 2>/dev/null) || true
    if [[ -n $containers ]]; then $docker rm -f $containers > /dev/null 2>&1 || true; fi
    kill -TERM "$engine_pid" 2>/dev/null || true
    for _ in $(seq 300); do
      kill -0 "$engine_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true  # its status is the signal's
    engine_pid=
  fi
  if [[ -n $engine_work ]]; then
    # Whatever the engine left mounted under its folder, deepest first.
    awk -v w="$engine_work" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r |
      while read -r m; do umount -l "$m" || true; done
    rm -rf "$engine_work" || true
    engine_work=
  fi
  local name
  for name in "${engine_registered[@]}"; do echo -1 > "$engine_binfmt/$name" || true; done
  engine_registered=()
  if [[ -n $engine_mounted_binfmt ]]; then umount "$engine_binfmt" || true; fi
  engine_mounted_binfmt=
}
