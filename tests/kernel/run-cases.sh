# shellcheck shell=bash
# The cases of an engine run on an ARM kernel, as its first process
# (engine-init) or its oneshot unit (podman-cases) runs them:
# run_cases FILE runs the .bats FILE, its TAP report on the console; only
# the cases that the host's filter selects, where it gave one (/hc/cases,
# HC_CASES: a regex or a part of the names as the host's report prints
# them, the target and the engine with its version first); none where it
# selects none of FILE's, for a fleet's device whose host runs the
# fleet's cases only.
# A case in two halves has a reboot between them: those tagged
# before_reboot run after the others, and where one of them asked for a
# reboot (the file /var/lib/hc-reboot/requested, on the device's disk), it
# sets rebooting for the caller, which reboots the system. The host gives
# each boot its number (hc.boot=N on the kernel's command line): the
# second runs the cases tagged after_reboot, then those tagged
# before_second_reboot, which may ask for a reboot again; the third only
# those tagged after_second_reboot.
# shellcheck disable=SC2034  # rebooting is the caller's
run_cases() {
  local filter=() boot
  if [[ -s /hc/cases ]]; then
    mapfile -t filter < <(HC_CASES=$(cat /hc/cases) bash -c \
      'source /hc/checks.sh && case_filter "$1" "$2" && printf "%s\n" "${filter[@]}"' - "$1" "$(case_prefix)")
    ((${#filter[@]})) || { echo "@@ cases: none of $1's selected"; filter=(--filter '^$.'); }
  fi
  boot=$(sed -n 's/.*\bhc\.boot=\([0-9]*\).*/\1/p' /proc/cmdline)
  rebooting=
  case ${boot:-1} in
    1)
      rm -rf /var/lib/hc-reboot
      run_tagged '!before_reboot,!after_reboot,!before_second_reboot,!after_second_reboot' "$1"
      run_tagged before_reboot "$1" ;;
    2)
      run_tagged after_reboot "$1"
      rm -f /var/lib/hc-reboot/requested
      run_tagged before_second_reboot "$1" ;;
    *)
      run_tagged after_second_reboot "$1"
      return ;;
  esac
  [[ ! -e /var/lib/hc-reboot/requested ]] || rebooting=1
}
# case_prefix: what the host's report prints before the names of the
# cases: the target, then the engine (Podman's where its cases' unit is
# here, else Docker's) and its version.
case_prefix() {
  local engine
  if [[ -e /hc/podman-cases ]]; then
    engine=$(podman --version | sed -nE 's/^podman version ([^+~]*).*/podman \1/p')
  else
    engine=$(dockerd --version | sed -nE 's/^Docker version ([^,+~]*).*/docker \1/p')
  fi
  echo "$(cat /hc/target) $engine: "
}
# The file's cases, last first where the host says so (/hc/order), with
# the suites' own reversal (tests/lib/checks.sh's in_order).
run_tagged() {
  local file=$2
  if [[ $(cat /hc/order 2>/dev/null) == reverse ]]; then
    echo "@@ order: $2's cases in reverse order"
    file=$(HC_CASE_ORDER=reverse TMPDIR=/tmp bash -c 'source /hc/checks.sh && in_order "$1"' - "$2") || return 1
  fi
  bats --tap --timing --show-output-of-passing-tests "${filter[@]}" --filter-tags "$1" "$file" |
    bash -c 'source /hc/checks.sh && in_source "$1" "$2"' - "$file" "$2"
  return "${PIPESTATUS[0]}"
}
