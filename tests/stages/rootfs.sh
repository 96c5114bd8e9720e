#!/usr/bin/env bash
# Makes, or finds up to date, one root file system of the kernel and engine
# runs in the cache of tests/lib/boot.sh, and fetches the kernel its run
# boots, so that the runs find both there. KIND is docker, podman, quadlet
# (Podman's with Debian's registry) or host (Debian SUITE's engines for the
# host suites, a folder); TARGET armv7, arm64 or host; SUITE another Debian
# release (trixie), by default the machine's own.
#
# Usage: rootfs.sh KIND TARGET [SUITE] WORK   (as root; CI=true makes what
# is missing a failure instead of a skip)
set -uo pipefail
kind=$1 target=$2
suite=${4:+$3}
work=${4:-$3}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
suite_name="the root file system $kind-${suite:+$suite-}$target"
[[ $(id -u) == 0 ]] || unavailable "mmdebstrap makes the root file system as root"
for tool in mmdebstrap arch-test apt-get apt-cache dpkg-deb cpio gzip unshare; do
  command -v "$tool" > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done
source "$here/../lib/boot.sh"
source "$here/../lib/engine.sh"  # for the binfmt handler of the target
trap engine_cleanup EXIT
trap "exit 143" TERM INT
mkdir -p "$work" && cd "$work" || exit 1
kernel_target "$target" || { echo "usage: rootfs.sh docker|podman|quadlet|host armv7|arm64|host [SUITE] WORK"; exit 2; }
[[ -z $suite ]] || kernel_release "$work" "$suite" || exit 1
[[ -z $kernel ]] || kernel_fetch "$work" || exit 1
[[ $kind != host ]] || rootfs_form=tree
kernel_engine_rootfs "$work" "$kind"
