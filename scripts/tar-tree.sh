# shellcheck shell=bash
# Deterministic tars, for the release's archives: sourced by the scripts
# that write them.
#
# tar_tree DIR [TAR OPTION...]: every entry under DIR, in name order, as a
# tar on standard output; every time is SOURCE_DATE_EPOCH's (0 when unset)
# and owners are numbers. The options add to that, for example
# --owner=0 --group=0 --mode=u=rwX,go=rX to fix owners and modes too.
tar_tree() {
  local dir=$1
  shift
  (cd "$dir" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort |
    tar --no-recursion --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" --format=gnu "$@" \
      -cf - --files-from=-)
}
