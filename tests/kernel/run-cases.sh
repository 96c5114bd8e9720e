# shellcheck shell=bash
# The cases of an engine run on an ARM kernel, as its first process
# (engine-init) or its oneshot unit (podman-cases) runs them:
# run_cases FILE runs the .bats FILE, its TAP report on the console; only
# the cases whose names the host gave, where it gave some (/hc/cases).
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
  [[ -s /hc/cases ]] && filter=(--filter "^($(tr -s ' \n' '||' < /hc/cases | sed 's/|$//')):")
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
# The file's cases, last first where the host says so (/hc/order), with
# the suites' own reversal (tests/lib/checks.sh's in_order).
run_tagged() {
  local file=$2
  if [[ $(cat /hc/order 2>/dev/null) == reverse ]]; then
    echo "@@ order: $2's cases in reverse order"
    file=$(HC_CASE_ORDER=reverse TMPDIR=/tmp bash -c 'source /hc/checks.sh && in_order "$1"' - "$2") || return 1
  fi
  bats --tap --timing --show-output-of-passing-tests "${filter[@]}" --filter-tags "$1" "$file"
}
