#!/usr/bin/env bash
# The manual links every file of deploy/ and copies none: each file is
# linked ("](../deploy/NAME)") from a page of docs/, every such link names
# a file that exists, and no fenced block of the manual holds six lines of
# a file in a row (a copy, which would go stale beside the file the suite
# runs). Reads the source tree only.
#
# Usage: recipes.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: recipes.sh SOURCE_DIR}" || exit 2
failed=0 passed=0
fail() { echo "FAIL  $*"; failed=$((failed + 1)); }

links=$(grep -HoE '\]\(\.\./deploy/[^)#]+' docs/*.md | sed 's|\](\.\./||')
for file in deploy/*; do
  pages=$(awk -F: -v file="$file" '$2 == file { print $1 }' <<< "$links" | sort -u | paste -sd ' ')
  if [[ -n $pages ]]; then
    echo "ok    $file, linked from $pages"
    passed=$((passed + 1))
  else
    fail "$file: no page of docs/ links it (](../$file))"
  fi
done
while IFS=: read -r page file; do
  [[ -e $file ]] || fail "$page links $file, which does not exist"
done <<< "$links"

# The fenced blocks' lines, and each file's runs of six non-blank lines.
blocks=$(awk '/^```/ { inside = !inside; print ""; next } inside' docs/*.md)
for file in deploy/*; do
  copied=$(BLOCKS=$blocks awk '
    BEGIN { blocks = ENVIRON["BLOCKS"] }
    NF { lines[++n] = $0 }
    END {
      for (i = 1; i + 5 <= n; i++) {
        run = lines[i]; for (j = 1; j < 6; j++) run = run "\n" lines[i + j]
        if (index(blocks, run)) { print i; exit }
      }
    }' "$file")
  [[ -z $copied ]] || fail "$file: the manual copies its lines (from its line $copied on); link the file instead"
done
echo "$passed passed, $failed failed"
((failed == 0 && passed > 0))
