#!/usr/bin/env bash
# Another Debian release's engines for a host suite: COMMAND runs in a root
# file system of that release (Debian 13, trixie: Docker 26, Compose v2,
# Podman 5), made by mmdebstrap and kept in the cache of
# tests/lib/boot.sh (made again when its recipe or the candidate of a
# package in it changes). It is entered with pivot_root in a mount
# namespace of its own, over an overlay whose changes live in a tmpfs and
# end with it; /dev, /proc and /sys are the machine's, /run and /tmp are
# new tmpfs, and the project's folder SOURCE_DIR is there at its own path.
# The machine and its own engines are not touched.
#
# Usage: in-debian.sh SUITE SOURCE_DIR COMMAND...   (as root; CI=true makes
# what is missing a failure instead of a skip; COMMAND sees
# HC_DEBIAN_SUITE=SUITE)
set -uo pipefail

suite=$1
source_dir=$(realpath "$2")
shift 2
source "$source_dir/tests/lib/checks.sh"
suite_name="Debian $suite's engines"
[[ $(id -u) == 0 ]] || unavailable "it makes and enters a root file system, which needs root"
for tool in mmdebstrap apt-get unshare pivot_root; do
  command -v $tool > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done

if [[ -z ${HC_DEBIAN_ROOT:-} ]]; then
  source "$source_dir/tests/lib/boot.sh"
  source "$source_dir/tests/lib/engine.sh"
  work=$(mktemp -d "${TMPDIR:-/tmp}/hc-release.XXXXXX") || exit 1
  trap 'rm -rf "$work"' EXIT
  kernel_target host
  kernel_release "$work" "$suite" || exit 1
  rootfs_form=tree kernel_engine_rootfs "$work" host || exit 1
  find "$work" -mindepth 1 -delete
  # The folder of the new root stays empty here, and goes at the end.
  top=$work
  trap 'rmdir "$top"' EXIT
  # (A child, not exec: its status comes back here, and a signal goes on
  # to it, which is the command itself once it has started.)
  HC_DEBIAN_ROOT=$rootfs HC_DEBIAN_TOP=$top unshare --mount --propagation private \
    bash "$(realpath "$0")" "$suite" "$source_dir" "$@" &
  child=$!
  trap 'kill -TERM "$child" 2> /dev/null' TERM INT
  status=0
  wait "$child" || status=$?
  while kill -0 "$child" 2> /dev/null; do wait "$child" || status=$?; done
  exit "$status"
fi

# In the mount namespace: the new root, then the command in it.
top=$HC_DEBIAN_TOP
mount -n -t tmpfs -o mode=0755 tmpfs "$top" && mkdir "$top/upper" "$top/work" "$top/root" &&
  mount -n -t overlay overlay -o "lowerdir=$HC_DEBIAN_ROOT,upperdir=$top/upper,workdir=$top/work" "$top/root" ||
  unavailable "no overlay over the root file system $HC_DEBIAN_ROOT"
root=$top/root
for dir in dev proc sys; do mount -n --rbind "/$dir" "$root/$dir" || exit 1; done
mount -n -t tmpfs -o mode=0755 tmpfs "$root/run" && mount -n -t tmpfs -o mode=1777 tmpfs "$root/tmp" &&
  mkdir -p "$root$source_dir" && mount -n --rbind "$source_dir" "$root$source_dir" || exit 1
cd "$root" && mkdir .old && pivot_root . .old || unavailable "pivot_root into $HC_DEBIAN_ROOT failed"
exec chroot . /usr/bin/env -u HC_DEBIAN_ROOT -u HC_DEBIAN_TOP -u TMPDIR HC_DEBIAN_SUITE="$suite" \
  PODMAN_IGNORE_CGROUPSV1_WARNING=1 /bin/bash -c 'umount -n -l /.old && rmdir /.old && cd "$0" && exec "$@"' \
  "$source_dir" "$@"
