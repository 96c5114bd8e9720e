#!/usr/bin/env bash
# The binfmt handlers for ARM, once for all stages of scripts/test: "on"
# registers those that are missing and records them in FILE, "off" takes
# away what FILE records. A stage that would register its own finds these,
# so no stage's cleanup takes away a handler that another stage still uses.
# Without root, or without an emulator, "on" says so and succeeds: each
# stage then registers its own or skips.
#
# Usage: binfmt.sh on|off FILE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/engine.sh"
file=$2
case $1 in
  on)
    if [[ $(id -u) != 0 ]]; then
      echo "binfmt: not root: the stages register their own handlers"
      exit 0
    fi
    : > "$file"
    for row in "${engine_platforms[@]}"; do
      engine_binfmt "$row" || echo "binfmt: no handler for ${row%% *}: the stages register their own"
    done
    for name in "${engine_registered[@]}"; do echo "$name" >> "$file"; done
    [[ -z $engine_mounted_binfmt ]] || echo mount >> "$file"
    echo "binfmt: registered ${engine_registered[*]:-none}"
    ;;
  off)
    [[ -e $file ]] || exit 0
    while read -r name; do
      if [[ $name == mount ]]; then
        umount -n "$engine_binfmt" || true
      else
        echo -1 > "$engine_binfmt/$name" || true
      fi
    done < <(grep -vx mount "$file"; grep -x mount "$file")
    rm -f "$file"
    ;;
  *) echo "usage: binfmt.sh on|off FILE"; exit 2 ;;
esac
