# Debian's ARM kernels under qemu's system emulation, for the kernel runs
# (run.sh: the test binaries; engine.sh: Docker's engine): sourced by bash
# scripts that define unavailable MESSAGE (a skip, or under CI a failure).
# Everything goes into the caller's WORK folder: the downloaded packages
# stay there for the next run, the console log too.
#
#   kernel_target TARGET            arch, kernel (its metapackage), qemu (a command)
#   kernel_fetch WORK PACKAGE...    the kernel the metapackage names and PACKAGEs
#                                   (name:arch) into WORK/debs; the kernel unpacked
#                                   in WORK/kernel, its image in vmlinuz
#   kernel_boot WORK INITRD BOUND MEMORY
#                                   boots INITRD, whose /init runs, for at most BOUND
#                                   seconds; WORK/console.txt holds the console; sets
#                                   timed_out when the bound ended the boot
#   kernel_stop                     ends the emulator, if it runs: for the caller's
#                                   EXIT trap

kernel_target() {
  case $1 in
    armv7)
      arch=armhf kernel=linux-image-armmp-lpae
      # highmem: more than 1 GiB of memory for the LPAE kernel
      qemu=(qemu-system-arm -M virt,highmem=on -cpu cortex-a15)
      ;;
    arm64)
      arch=arm64 kernel=linux-image-arm64
      qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57)
      ;;
    *) return 1 ;;
  esac
}

kernel_fetch() {
  local work=$1 package p name
  shift
  mkdir -p "$work/debs"
  package=$(apt-cache depends "$kernel:$arch" 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
  [[ -n $package ]] || unavailable "apt knows no $kernel:$arch (apt-get update, with dpkg --add-architecture $arch)"
  for p in "$package" "$@"; do
    name=${p%%:*}
    if ! compgen -G "$work/debs/${name}_*.deb" > /dev/null; then
      (cd "$work/debs" && apt-get download -q "$p" > /dev/null 2>&1) || unavailable "apt-get download $p failed"
    fi
  done
  rm -rf "$work/kernel"
  dpkg-deb -x "$work"/debs/"${package%%:*}"_*.deb "$work/kernel" || return 1
  vmlinuz=$(ls "$work"/kernel/boot/vmlinuz-*)
}

kernel_pid=
kernel_stop() {
  [[ -n $kernel_pid ]] && kill -KILL "$kernel_pid" 2>/dev/null
  kernel_pid=
  return 0
}

kernel_boot() {
  local end=$((SECONDS + $3))
  timed_out=
  rm -f "$1/console.log"
  "${qemu[@]}" -smp 2 -m "$4" -nic none -display none -monitor none -no-reboot \
    -kernel "$vmlinuz" -initrd "$2" -serial "file:$1/console.log" \
    -append "console=ttyAMA0 rdinit=/init quiet panic=-1" &
  kernel_pid=$!
  while kill -0 $kernel_pid 2>/dev/null && ((SECONDS < end)); do sleep 0.5; done
  if kill -0 $kernel_pid 2>/dev/null; then
    kill -KILL $kernel_pid
    timed_out=1
  fi
  wait $kernel_pid 2>/dev/null
  kernel_pid=
  tr -d '\r' < "$1/console.log" > "$1/console.txt"  # the serial line ends lines with CR LF
}
