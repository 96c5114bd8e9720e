#!/usr/bin/env bash
# Every shell file of the project through shellcheck, with the project's
# .shellcheckrc: the files ending in .sh or .bats, and those whose first line is a
# shell's #! or that name their shell in a shellcheck directive. Clean, or
# it fails with shellcheck's findings.
#
# Usage: shellcheck.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: shellcheck.sh SOURCE_DIR}" || exit 2
command -v shellcheck > /dev/null || { echo "shellcheck is missing (scripts/install-deps installs it)"; exit 1; }
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  mapfile -t all < <(git ls-files --cached --others --exclude-standard)
else
  mapfile -t all < <(find . -type f -not -path './build/*' -not -path './.git/*' -printf '%P\n')
fi
files=()
for f in "${all[@]}"; do
  [[ -f $f && $f != *.md ]] || continue
  if [[ $f == *.sh || $f == *.bats ]] || head -n 2 "$f" | grep -qE '^#!.*\b(bash|sh)\b|^# shellcheck shell='; then
    files+=("$f")
  fi
done
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p') on ${#files[@]} files"
shellcheck -x "${files[@]}"
