#!/usr/bin/env bash
# An engine run on an ARM kernel: the release's image in Debian's own Docker
# engine for that architecture, on Debian's kernel for it, under qemu's
# system emulation, as a device runs it (runc, the engine's seccomp filter
# and its health monitor are ARM code there, on a real ARM kernel). The
# root file system is Debian's, made by mmdebstrap with docker.io (its
# maintainer scripts run through qemu's binfmt handler, registered where
# none is there), kept in the cache of boot.sh; it boots as an initramfs with
# /hc beside it (the image archive, the stand-in runtime, the suite's
# helpers, the old engine's seccomp profile) and engine-init as its first
# process, which runs the cases and reports them on the console. A boot
# that does not finish within the bound is a failure.
#
# Usage: engine.sh TARGET STAND_IN PROBE IMAGE SOURCE_DIR WORK   (TARGET
# armv7 or arm64; STAND_IN the stand-in runtime built for it; PROBE
# time64_probe for armv7, - for arm64; IMAGE the release's image archive for
# it, from scripts/release; as root; CI=true makes a
# missing tool or image a failure instead of a skip; HC_ENGINE_CASES="NAME
# ..." runs only the cases named, as engine-init names them)
set -uo pipefail

target=$1
stand_in=$(realpath "$2")
probe=$3
[[ $probe == - ]] || probe=$(realpath "$3")
image=$(realpath "$4")
source_dir=$(realpath "$5")
mkdir -p "$6" && work=$(realpath "$6")
here=$(cd "$(dirname "$0")" && pwd)
readonly bound=1500 memory=2048

source "$here/../checks.sh"
suite_name="the $target engine run"

source "$here/boot.sh"
kernel_target "$target" || { echo "usage: engine.sh armv7|arm64 STAND_IN PROBE IMAGE SOURCE_DIR WORK"; exit 2; }
[[ $(id -u) == 0 ]] || unavailable "mmdebstrap makes the root file system as root"
for tool in "${qemu[0]}" mmdebstrap arch-test apt-get apt-cache dpkg-deb cpio gzip unshare; do
  command -v "$tool" > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done
[[ -s $image ]] || unavailable "no image archive $image (scripts/release makes it)"
source "$source_dir/scripts/engine.sh"  # for the binfmt handler and its removal
trap 'kernel_stop; engine_cleanup' EXIT
trap "exit 143" TERM INT

cd "$work" || exit 1
kernel_fetch "$work" || exit 1

# The root file system, in the cache (boot.sh), made again when its recipe
# or a package in it changes: the essential packages, docker.io, jq and
# busybox, from the Debian archives that apt uses here (for this
# architecture, security updates included), without documentation, manual
# pages or translations.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
recipe=(--mode=root --arch="$arch" --variant=essential --include=docker.io,jq,busybox-static
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
  --dpkgopt='path-exclude=/usr/share/locale/*' "$suite")
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN)' \
  'Created-By: Packages' "Architecture: $arch" |
  awk '$4 == "Debian" { print "deb", $1, $2, $3 }' | sort -u > sources.list
[[ -s sources.list ]] || unavailable "apt has no Debian archive for $arch (dpkg --add-architecture $arch)"
kernel_rootfs "$work" "engine-$target" "${recipe[@]}" < sources.list || exit 1
engine_cleanup  # the handler served mmdebstrap only

# What the run brings: a second archive after the root file system's.
rm -rf hc hc.cpio.gz initramfs.gz
stage() {
  mkdir -p hc/hc &&
    install -m 0755 "$here/engine-init" hc/init &&
    cp "$source_dir/tests/checks.sh" "$source_dir/tests/engines/containers.sh" "$here/old-seccomp.json" hc/hc/ &&
    cp "$image" hc/hc/image.tar &&
    install -m 0755 "$stand_in" hc/hc/stand_in_server &&
    { [[ $probe == - ]] || install -m 0755 "$probe" hc/hc/time64_probe; } &&
    echo "$target" > hc/hc/target &&
    { [[ -z ${HC_ENGINE_CASES:-} ]] || echo "$HC_ENGINE_CASES" > hc/hc/cases; } &&
    (cd hc && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > hc.cpio.gz &&
    cat "$rootfs" hc.cpio.gz > initramfs.gz
}
stage || { echo "FAIL  $target: the initramfs could not be made"; exit 1; }

kernel_boot "$work" initramfs.gz $bound $memory
echo "console: $work/console.txt ($SECONDS s)"
grep -a '^@@ \(boot\|engine\)' console.txt

# The cases as they ran: their lines, and the seconds each took.
awk -v target="$target" '
  /^@@ case / { name = $3; next }
  /^@@ took / { printf "      %s %s: %s s\n", target, name, $3; next }
  /^(ok    |FAIL  )/ { print substr($0, 1, 6) target " " substr($0, 7); next }
  /^  (health|logs|engine): / { print }
' console.txt
passed=$(grep -ac '^ok    ' console.txt)
failed=$(grep -ac '^FAIL  ' console.txt)
# Every case the system set out to run reported its end.
planned=$(awk '/^@@ cases / { print NF - 2 }' console.txt)
if ! grep -aq '^@@ result ' console.txt || [[ $(grep -ac '^@@ took ' console.txt) != "${planned:-none}" ]]; then
  failed=$((failed + 1))
  if [[ -n $timed_out ]]; then
    echo "FAIL  $target: the run did not finish within $bound s"
  else
    echo "FAIL  $target: the run ended before every case reported"
  fi
  tail -40 console.txt
fi
echo "engine kernel $target: $passed passed, $failed failed"
((failed == 0))
