#!/usr/bin/env bash
# The manual shows every file of deploy/ whole, as it stands: each is shown
# at least once, in a fenced block that follows a line ending in a link to
# it ("[deploy/NAME](../deploy/NAME):"), and every such block is the file
# to the byte. A difference is shown as a diff. Reads the source tree only.
#
# Usage: recipes.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: recipes.sh SOURCE_DIR}" || exit 2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# The blocks of a document, each written to $work/NAME.N, N counting from 1.
for doc in docs/*.md; do
  awk -v out="$work" -v doc="$doc" '
    block != "" && /^```$/ { close(file); block = ""; next }
    block != "" { print > file; next }
    /^```/ && name != "" { block = name; count[name]++; file = out "/" name "." count[name]; printf "" > file
      print doc > (file ".from"); name = ""; next }
    { name = "" }
    match($0, /\(\.\.\/deploy\/[^)]+\):$/) { name = substr($0, RSTART + 11, RLENGTH - 13) }
  ' "$doc"
done

failed=0 passed=0
for file in deploy/*; do
  name=${file#deploy/}
  shown=("$work/$name".[0-9]*)
  shown=("${shown[@]/*.from/}")
  if [[ ! -e ${shown[0]} ]]; then
    echo "FAIL  $file: the manual does not show it (no block after a link to ../$file)"
    failed=$((failed + 1))
    continue
  fi
  for block in "${shown[@]}"; do
    [[ -n $block ]] || continue
    if diff -u --label "$file" --label "as $(cat "$block.from") shows it" "$file" "$block"; then
      echo "ok    $file, as $(cat "$block.from") shows it"
      passed=$((passed + 1))
    else
      echo "FAIL  $file differs from what $(cat "$block.from") shows"
      failed=$((failed + 1))
    fi
  done
done
# A block named for a file that deploy/ does not hold.
for block in "$work"/*.from; do
  [[ -e $block ]] || continue
  name=$(basename "${block%.*.from}")
  [[ -e deploy/$name ]] || { echo "FAIL  $(cat "$block") shows deploy/$name, which does not exist"; failed=$((failed + 1)); }
done
echo "$passed passed, $failed failed"
((failed == 0 && passed > 0))
