# shellcheck shell=bash
# The cases of an engine run on an ARM kernel, as its first process
# (engine-init) or its oneshot unit (podman-cases) runs them:
# run_cases FILE runs the .bats FILE, its TAP report on the console; only
# the cases whose names the host gave, where it gave some (/hc/cases).
# Those tagged before_reboot run after the others, and where one of them
# asked for a reboot (the file /var/lib/hc-reboot/requested, on the
# device's disk), it sets rebooting for the caller, which reboots the
# system; after that boot (hc.rebooted on the kernel's command line, from
# the host), only the cases tagged after_reboot run.
# shellcheck disable=SC2034  # rebooting is the caller's
run_cases() {
  local filter=()
  [[ -s /hc/cases ]] && filter=(--filter "^($(tr -s ' \n' '||' < /hc/cases | sed 's/|$//')):")
  rebooting=
  if grep -qw hc.rebooted /proc/cmdline; then
    run_tagged after_reboot "$1"
  else
    rm -rf /var/lib/hc-reboot
    run_tagged '!before_reboot,!after_reboot' "$1"
    run_tagged before_reboot "$1"
    [[ ! -e /var/lib/hc-reboot/requested ]] || rebooting=1
  fi
}
run_tagged() { bats --tap --timing --show-output-of-passing-tests "${filter[@]}" --filter-tags "$1" "$2"; }
