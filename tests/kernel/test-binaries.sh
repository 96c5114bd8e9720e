#!/usr/bin/env bash
# A kernel run: every test binary of an ARM build on Debian's own kernel for
# that architecture, under qemu's system emulation (no user-mode emulator:
# the programs' system calls reach a real ARM kernel). It fetches the kernel
# and busybox-static packages with apt-get download into the cache of
# tests/lib/boot.sh, makes an initramfs of busybox, the programs, the test binaries
# (at their build paths) and init, boots it, and reads each binary's result
# from the console. A boot that does not finish within the bound is a
# failure. Everything else it makes stays in WORK; the emulator is stopped
# by its pid on every way out.
#
# Usage: test-binaries.sh TARGET LIST WORK   (TARGET armv7 or arm64; LIST, written by
# the build: lines "file PATH" for files to put in the initramfs and "test
# NAME PATH [WRAPPER]" for test binaries; CI=true makes a missing tool a
# failure instead of a skip)
set -uo pipefail

target=$1
list=$(realpath "$2")
mkdir -p "$3" && work=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
readonly bound=$bound_boot_test_binaries
suite_name="the $target kernel run"

source "$here/../lib/boot.sh"
kernel_target "$target" || { echo "usage: test-binaries.sh armv7|arm64 LIST WORK"; exit 2; }
for tool in "${qemu[0]}" apt-get apt-cache dpkg-deb cpio gzip; do
  command -v "$tool" > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done

# The packages, from the cache of tests/lib/boot.sh: the kernel the metapackage names
# for this architecture, and busybox.
cd "$work" || exit 1
kernel_fetch "$work" "busybox-static:$arch" || exit 1
rm -rf busybox root
dpkg-deb -x "$(kernel_deb busybox-static)" busybox || exit 1

# The initramfs: busybox, init, the list of tests, and every file the list
# names, at its own path.
mkdir -p root/bin root/etc root/proc root/sys root/dev root/run root/tmp root/root
chmod 1777 root/tmp  # on the root file system: the build folder may be under /tmp
cp busybox/bin/busybox root/bin/busybox
cp "$here/init" root/init
chmod 0755 root/init
printf '127.0.0.1 localhost\n' > root/etc/hosts
printf 'nameserver 127.0.0.1\n' > root/etc/resolv.conf
: > root/tests
while read -r kind a b c; do
  case $kind in
    file) mkdir -p "root$(dirname "$a")" && cp "$a" "root$a" ;;
    test)
      mkdir -p "root$(dirname "$b")" && cp "$b" "root$b"
      if [[ -n $c ]]; then mkdir -p "root$(dirname "$c")" && cp "$c" "root$c"; fi
      echo "$a $b $c" >> root/tests
      ;;
  esac
done < "$list"
(cd root && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > initramfs.gz || exit 1

# The boot, bounded; the console goes to a file.
trap kernel_stop EXIT
kernel_boot "$work" initramfs.gz $bound 1024
echo "console: $work/console.txt ($((SECONDS)) s)"
grep -a '^@@ boot' console.txt

# Each binary's result, with its cases as GoogleTest counted them, and
# every binary of the list reported.
kernel_report "kernel $target" "$work" "$bound"
