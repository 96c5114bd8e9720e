# shellcheck shell=bash
# Debian's ARM kernels under qemu's system emulation, for the kernel runs
# (tests/kernel/test-binaries.sh: the test binaries; engine-run.sh: the engines): sourced by bash
# scripts that define unavailable MESSAGE (a skip, or under CI a failure).
# What depends only on Debian's archive, the downloaded packages and the
# root file systems, is kept in a cache outside the build folders, which
# every clone on this machine shares: HC_CACHE, by default
# /var/cache/codesys-healthcheck (the build folder's WORK/cache where that
# cannot be written). A package is fetched again when apt's candidate
# version changes, a root file system is made again when its recipe or the
# candidate version of any package in it changes. Everything else goes
# into the caller's WORK folder, the console log too. All of it comes from
# the machine's own Debian release, or from another (kernel_release), which
# apt reads through a state folder of the cache's own: the machine's apt
# set-up is never touched.
#
#   kernel_release WORK SUITE       what follows comes from Debian SUITE (trixie):
#                                   its package lists, in the cache, brought up to
#                                   date when older than 10 minutes
#   kernel_sources ARCH             the sources.list of the release in use for ARCH:
#                                   the machine's Debian archives (security updates
#                                   included), with its codename changed
#   kernel_target TARGET            target, arch, kernel (its metapackage), qemu (a
#                                   command), target_args (the kernel's parameters
#                                   for it)
#   kernel_fetch WORK PACKAGE...    the kernel the metapackage names and PACKAGEs
#                                   (name:arch) into the cache; the kernel unpacked
#                                   in WORK/kernel, its image in vmlinuz;
#                                   kernel_deb NAME prints a fetched package's file
#   kernel_rootfs WORK NAME RECIPE...
#                                   a root file system made by mmdebstrap RECIPE
#                                   (its sources.list on stdin) as a gzip cpio
#                                   archive NAME.cpio.gz in the cache; sets rootfs
#                                   to its path. Made again only when out of date
#                                   (as root, with tests/lib/engine.sh sourced for
#                                   the binfmt handler of the kernel's target);
#                                   with rootfs_form=tree, a folder NAME.tree
#   kernel_engine_rootfs WORK KIND  the engine runs' root file system (docker or
#                                   podman) by kernel_rootfs, named KIND-TARGET
#   kernel_boot WORK INITRD BOUND MEMORY [INIT]
#                                   boots INITRD, whose /init (or INIT) runs, for at
#                                   most BOUND seconds, with the caller's
#                                   kernel_args on the kernel's command line, if any,
#                                   and kernel_disk (a raw image) as /dev/vda, if set,
#                                   on kernel_cpus emulated cores (2 unless set);
#                                   WORK/console.txt holds the console; sets
#                                   timed_out when the bound ended the boot
#   kernel_report NAME WORK BOUND [none-selected-ok]
#                                   the cases of a system that reports them on the
#                                   console in bats's TAP (--timing, the output of
#                                   passing cases too): each case with its seconds,
#                                   its checks' lines under it, the failed cases
#                                   again, and a line "NAME: N passed, N failed,
#                                   N skipped"; false when one
#                                   failed, not every planned case reported, or
#                                   none was selected (but for none-selected-ok)
#   kernel_stop                     ends the emulator, if it runs: for the caller's
#                                   EXIT trap

kernel_target() {
  case $1 in
    armv7)
      target=armv7 arch=armhf kernel=linux-image-armmp-lpae target_args=
      # highmem: more than 1 GiB of memory for the LPAE kernel
      qemu=(qemu-system-arm -M "virt,highmem=on" -cpu cortex-a15)
      ;;
    arm64)
      target=arm64 arch=arm64 kernel=linux-image-arm64 target_args=kpti=0
      # (kpti=0: the Cortex-A57 is not open to Meltdown, and the kernel
      # isolates its page tables only to hide its random base; each entry
      # to the kernel then flushes qemu's TLB, a third of the device's
      # emulated CPU.)
      qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57)
      ;;
    host)  # for the host suites' root file systems (tests/engines/in-debian.sh)
      target=x86_64 arch=amd64 kernel='' qemu=() target_args=
      ;;
    *) return 1 ;;
  esac
}

# kernel_cache WORK: the cache folder (sets cache), made where missing.
kernel_cache() {
  cache=${HC_CACHE:-/var/cache/codesys-healthcheck}
  if ! mkdir -p "$cache/debs" 2>/dev/null || [[ ! -w $cache/debs ]]; then
    cache=$1/cache
    mkdir -p "$cache/debs" || return 1
  fi
}

# apt's options for the release in use: none for the machine's own.
kernel_apt=()
kernel_suite=
kernel_release() {
  local work=$1 lock
  kernel_suite=$2
  kernel_cache "$work" || return 1
  local dir=$cache/apt-$kernel_suite
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/parts" || return 1
  kernel_apt=(-o "Dir::State=$dir" -o "Dir::State::Lists=$dir/lists" -o "Dir::State::status=$dir/status"
    -o "Dir::Cache=$dir" -o "Dir::Cache::archives=$dir/archives" -o "Dir::Etc::SourceList=$dir/sources.list"
    -o "Dir::Etc::SourceParts=$dir/parts" -o "Dir::Etc::Preferences=$dir/preferences"
    -o "Dir::Etc::PreferencesParts=$dir/parts" -o "APT::Architectures=amd64,armhf,arm64")
  exec {lock}> "$dir/.lock" && flock "$lock"
  : >> "$dir/status"
  local list=$dir/sources.list.new
  kernel_sources amd64 > "$list"
  if ! cmp -s "$list" "$dir/sources.list" || [[ -z $(find "$dir/lists" -maxdepth 1 -name '*Packages*' -mmin -10) ]]; then
    mv "$list" "$dir/sources.list"
    apt-get "${kernel_apt[@]}" -q update > "$work/apt-update.log" 2>&1 ||
      { exec {lock}>&-; tail -20 "$work/apt-update.log"; unavailable "apt-get update for $kernel_suite failed"; }
  fi
  rm -f "$list"
  exec {lock}>&-
}

kernel_sources() {
  local own
  own=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN)' \
    'Created-By: Packages' "Architecture: $1" |
    awk -v own="$own" -v suite="${kernel_suite:-$own}" '$4 == "Debian" {
      r = $2; if (index(r, own) == 1) r = suite substr(r, length(own) + 1)
      print "deb", $1, r, $3 }' | sort -u
}

declare -A kernel_debs=()
kernel_deb() { echo "${kernel_debs[$1]}"; }

kernel_fetch() {
  local work=$1 package p name file lock
  shift
  kernel_cache "$work" || return 1
  package=$(apt-cache "${kernel_apt[@]}" depends "$kernel:$arch" 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
  [[ -n $package ]] || unavailable "apt knows no $kernel:$arch (apt-get update, with dpkg --add-architecture $arch)"
  # One fetch at a time in the cache; a version that apt no longer offers goes.
  exec {lock}> "$cache/debs/.lock" && flock "$lock"
  # The file name apt would download, asked in an empty folder: where the
  # file is there already, apt-get download names nothing.
  local empty=$work/apt-empty
  rm -rf "$empty" && mkdir -p "$empty" || return 1
  for p in "$package" "$@"; do
    name=${p%%:*}
    file=$(cd "$empty" && apt-get "${kernel_apt[@]}" download --print-uris "$p" 2>/dev/null | awk '{ print $2; exit }')
    [[ -n $file ]] || unavailable "apt-get download $p: apt knows no such package"
    if [[ ! -s $cache/debs/$file ]]; then
      find "$cache/debs" -maxdepth 1 -name "${name}_*_${arch}.deb" -delete
      (cd "$cache/debs" && apt-get "${kernel_apt[@]}" download -q "$p" > /dev/null 2>&1) || unavailable "apt-get download $p failed"
    fi
    kernel_debs[$name]=$cache/debs/$file
  done
  rmdir "$empty"
  exec {lock}>&-
  rm -rf "$work/kernel"
  dpkg-deb -x "$(kernel_deb "${package%%:*}")" "$work/kernel" || return 1
  vmlinuz=$(ls "$work"/kernel/boot/vmlinuz-*)
}

# kernel_rootfs_current LIST: every package of LIST ("name:arch version"
# lines, as dpkg records them) is at apt's candidate version.
kernel_rootfs_current() {
  [[ -s $1 ]] || return 1
  # (apt names the machine's own architecture's packages without it)
  local own
  own=:$(dpkg --print-architecture)
  # shellcheck disable=SC2046  # one package name a word
  apt-cache "${kernel_apt[@]}" policy $(awk '{ n = $1; sub(/:all$/, "", n); print n }' "$1") 2>/dev/null | awk -v list="$1" -v own="$own" '
    BEGIN { while ((getline line < list) > 0) { split(line, f, " "); sub(/:all$/, "", f[1]); sub(own "$", "", f[1]); want[f[1]] = f[2] } }
    /^[^ ]/ { name = $1; sub(/:$/, "", name) }
    /^  Candidate: / { got[name] = $2 }
    END { for (n in want) if (got[n] != want[n]) exit 1 }'
}

kernel_rootfs() {
  local work=$1 name=$2 lock begin
  shift 2
  kernel_cache "$work" || return 1
  local sources=$cache/$name.sources recipe=$cache/$name.recipe packages=$cache/$name.packages
  local row tree=$cache/$name.tree
  rootfs=$cache/$name.cpio.gz
  [[ ${rootfs_form:-cpio} == cpio ]] || rootfs=$tree
  exec {lock}> "$cache/$name.lock" && flock "$lock"
  cat > "$sources.new"
  if [[ -s $rootfs && -s $recipe && "$(cat "$recipe")" == "$*" ]] && cmp -s "$sources.new" "$sources" &&
    kernel_rootfs_current "$packages"; then
    rm -f "$sources.new"
    exec {lock}>&-
    echo "root file system: $rootfs, up to date"
    return 0
  fi
  # shellcheck disable=SC2154  # engine_platforms: tests/lib/engine.sh, which the caller sources
  for row in "${engine_platforms[@]}"; do
    [[ $row == *" $target "* ]] && { engine_binfmt "$row" || unavailable "no binfmt handler for $target"; }
  done
  rm -rf "$tree" "$cache/$name.cpio.gz" "$recipe" "$packages"
  mv "$sources.new" "$sources"
  begin=$SECONDS
  # In a mount namespace of its own: what it mounts in the root stays there.
  if ! unshare --mount --propagation private mmdebstrap "$@" "$tree" < "$sources" > "$work/mmdebstrap.log" 2>&1; then
    rm -rf "$tree"
    exec {lock}>&-
    tail -30 "$work/mmdebstrap.log"
    echo "FAIL  $target: mmdebstrap"
    return 1
  fi
  dpkg-query --admindir="$tree/var/lib/dpkg" -W -f '${Package}:${Architecture} ${Version}\n' > "$packages" &&
    if [[ $rootfs != "$tree" ]]; then
      (cd "$tree" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > "$rootfs.new" &&
        mv "$rootfs.new" "$rootfs" && rm -rf "$tree"
    fi && echo "$*" > "$recipe" ||
    { rm -rf "$tree" "$rootfs.new"; exec {lock}>&-; return 1; }
  exec {lock}>&-
  echo "root file system: $rootfs, $(du -sh "$rootfs" | cut -f1), made in $((SECONDS - begin)) s"
}

# The engine runs' root file system (KIND docker, or podman with Debian's
# registry and GnuPG, which signs and checks images; quadlet: the same for
# Debian 13's Podman 5; host: the host suites' engines and the
# tools they use): the essential packages, the engine, jq, busybox, bats
# and its bats-support and bats-assert
# (Podman's with systemd, D-Bus, crun, conmon and catatonit), from the
# Debian archives of the release in use (for this architecture, security
# updates included), without documentation, manual pages or translations.
# Named KIND-TARGET, or KIND-SUITE-TARGET for another release.
kernel_engine_rootfs() {
  local work=$1 kind=$2 suite packages name=$2-$target
  suite=${kernel_suite:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
  [[ -z $kernel_suite ]] || name=$kind-$kernel_suite-$target
  # (procps: bats's per-case timeout stops a case with pkill.)
  local podman=systemd,systemd-sysv,dbus,podman,crun,conmon,catatonit,jq,busybox-static,procps,bats,bats-assert,bats-support
  case $kind in
    docker) packages=docker.io,jq,busybox-static,procps,bats,bats-assert,bats-support ;;
    podman | quadlet) packages=$podman,docker-registry,gpg,gpg-agent ;;
    host) packages=docker.io,docker-buildx,docker-compose,podman,crun,conmon,catatonit,docker-registry,apache2-utils,openssl,jq,mawk,curl,binutils,iproute2,nftables,procps,file,mount,iptables,ca-certificates,gpg,gpg-agent,python3,bats,bats-assert,bats-support ;;
  esac
  # Debian 13 ships Docker's client in a package of its own.
  [[ -z $kernel_suite || $packages != docker.io,* ]] || packages=docker-cli,$packages
  # The packages it downloads are kept in the cache, in a folder for its
  # release and architecture, from which the next root file system of both
  # takes those it needs (a file goes there whole, under its own name, or
  # not at all: several are made at once); one unused for 30 days goes.
  kernel_cache "$work" || return 1
  local archives=$cache/archives-$suite-$arch
  mkdir -p "$archives" || return 1
  local recipe=(--mode=root --arch="$arch" --variant=essential --include="$packages"
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
    --dpkgopt='path-exclude=/usr/share/locale/*' --skip=essential/unlink
    --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" && find '$archives' -maxdepth 1 -name '*.deb' -exec cp -t \"\$1/var/cache/apt/archives/\" {} +"
    --customize-hook="for f in \"\$1\"/var/cache/apt/archives/*.deb; do [ -e '$archives'/\"\${f##*/}\" ] || { cp \"\$f\" '$archives'/.new.\$\$ && mv '$archives'/.new.\$\$ '$archives'/\"\${f##*/}\"; }; done; find '$archives' -maxdepth 1 -name '*.deb' -atime +30 -delete"
    "$suite")
  kernel_sources "$arch" > "$work/sources.list"
  [[ -s $work/sources.list ]] || unavailable "apt has no Debian archive for $arch (dpkg --add-architecture $arch)"
  kernel_rootfs "$work" "$name" "${recipe[@]}" < "$work/sources.list"
}

kernel_pid=
kernel_stop() {
  [[ -n $kernel_pid ]] && kill -KILL "$kernel_pid" 2>/dev/null
  kernel_pid=
  return 0
}

kernel_boot() {
  local end=$((SECONDS + $3)) disk=() tap mac ns
  timed_out=
  rm -f "$1/console.log"
  # The device's disk, where the caller gives one (kernel_disk, a raw
  # image), as its virtio block device /dev/vda.
  [[ -z ${kernel_disk:-} ]] ||
    disk=(-drive "file=$kernel_disk,if=none,format=raw,id=disk" -device "virtio-blk-device,drive=disk")
  # Its network card, where the caller gives one (kernel_nic TAP MAC
  # NETNS): virtio's, on the tap device TAP of the network namespace NETNS,
  # where qemu runs; otherwise none.
  local nic=(-nic none) netns=()
  if [[ -n ${kernel_nic:-} ]]; then
    read -r tap mac ns <<< "$kernel_nic"
    nic=(-netdev "tap,id=net,ifname=$tap,script=no,downscript=no" -device "virtio-net-device,netdev=net,mac=$mac")
    netns=(nsenter "--net=/run/netns/$ns")
  fi
  "${netns[@]}" "${qemu[@]}" -smp "${kernel_cpus:-2}" -m "$4" "${nic[@]}" -display none -monitor none -no-reboot "${disk[@]}" \
    -kernel "$vmlinuz" -initrd "$2" -serial "file:$1/console.log" \
    -append "console=ttyAMA0 rdinit=${5:-/init} quiet panic=-1${target_args:+ $target_args}${kernel_args:+ $kernel_args}" &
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

kernel_report() {
  local name=$1 console=$2/console.txt limit=$3 passed failed skipped planned
  # The cases as they ran, named by the target and the engine with its
  # version, where setup_file reported it (docker-device.bats: "# @@
  # engine VERSION ready", podman-device.bats: "# @@ engine podman VERSION
  # ready"): each case's result and seconds, then its checks' lines.
  awk -v base="$target" '
    BEGIN { target = base }
    /^# @@ engine .* ready/ {
      e = ($4 ~ /^[0-9]/) ? "docker " $4 : $4 " " $5; sub(/[+~].*/, "", e); target = base " " e; next }
    /^(not )?ok [0-9]+ / {
      result = /^not / ? "FAIL  " : "ok    "; line = $0; sub(/^(not )?ok [0-9]+ /, "", line)
      skip = ""; if (match(line, / # skip.*$/)) { skip = substr(line, RSTART + 8); line = substr(line, 1, RSTART - 1); result = "skip  " }
      took = ""; if (match(line, / in [0-9]+ms$/)) { took = sprintf(" (%d s)", substr(line, RSTART + 4) / 1000); line = substr(line, 1, RSTART - 1) }
      print result target ": " line took (skip != "" ? ": " skip : ""); next }
    /^# / { print "    " substr($0, 3) }
  ' "$console"
  passed=$(grep -aEc '^ok [0-9]+ ' "$console")
  skipped=$(grep -aEc '^ok [0-9]+ .* # skip' "$console")
  passed=$((passed - skipped))
  failed=$(grep -aEc '^not ok [0-9]+ ' "$console")
  # Every case the system set out to run reported its end.
  # (A run of several bats files, or of several boots, plans each.)
  planned=$(grep -aE '^1\.\.[0-9]+$' "$console" | cut -d. -f3 | awk '{ n += $1 } END { if (NR) print n }')
  if [[ $(grep -aEc '^(not )?ok [0-9]+ ' "$console") != "${planned:-none}" ]] || ! grep -aq '^@@ cpu ' "$console"; then
    failed=$((failed + 1))
    if [[ -n $timed_out ]]; then
      echo "FAIL  $target: the run did not finish within $limit s"
    else
      echo "FAIL  $target: the run ended before every case reported"
    fi
    tail -40 "$console"
  fi
  # A run that selected no case (a filter that matches none) proves
  # nothing; a fleet's device may (its host checks the fleet's filter).
  if [[ ${planned:-0} == 0 && ${4:-} != none-selected-ok ]]; then
    failed=$((failed + 1))
    echo "FAIL  $target: no case selected${HC_CASES:+ by HC_CASES=\"$HC_CASES\"}"
  fi
  cases_failed "$console"
  echo "$name: $passed passed, $failed failed, $skipped skipped"
  ((failed == 0))
}
