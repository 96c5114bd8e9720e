#!/usr/bin/env bash
# The load margin that the manual and the shipped files state agrees with
# the benchmarks' table (bench/stress-runs.tsv, the seconds an engine added
# to a run under each load): every file states one margin, it covers the
# most added, and the manual's figures for that most and for how many
# times the margin covers it are the table's. Reads the source tree only.
#
# Usage: margins.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: margins.sh SOURCE_DIR}" || exit 2
failed=0
fail() {
  echo "FAIL  $*"
  failed=1
}

# The table's most added seconds, and where it was measured.
read -r most where < <(awk -F'\t' 'NR > 1 && $3 + 0 > m { m = $3 + 0; w = $1 ", " $2 } END { print m, w }' \
  bench/stress-runs.tsv)
[[ -n $most ]] || { echo "FAIL  bench/stress-runs.tsv holds no added seconds"; exit 1; }

# Every margin stated: "... 3 x --period + N s" in the manual and in the
# files' comments, "3 x 10s + Ns" beside the Pod's timeouts, ...
mapfile -t stated < <(grep -HnoE '3 (x|×) `?(--period|10 ?s)`? \+ [0-9]+ ?s' docs/*.md deploy/* docker/* |
  sed -E 's/^([^:]+:[0-9]+):.* \+ ([0-9]+) ?s$/\2 \1/'
  # and the rule that scripts/check-timing and the suite hold the checks to.
  grep -HnoE '(load_margin=|kLoadMargin = )[0-9]+' scripts/check-timing tests/e2e/check_timing_test.cpp |
    sed -E 's/^([^:]+:[0-9]+):[^0-9]*([0-9]+)$/\2 \1/')
((${#stated[@]})) || fail "no file states the load margin (… + 3 × --period + N s)"
margin=${stated[0]%% *}
for line in "${stated[@]}"; do
  [[ ${line%% *} == "$margin" ]] || fail "${line#* } states a margin of ${line%% *} s, ${stated[0]#* } one of $margin s"
done
awk -v m="$margin" -v a="$most" 'BEGIN { exit !(m >= a) }' ||
  fail "the margin, $margin s, is below the $most s an engine added ($where)"

# The manual's own figures for the most added and the cover.
manual=docs/deploying.md
said=$(grep -oE 'The most an engine was seen to add to a run is [0-9.]+ s' "$manual" | grep -oE '[0-9.]+')
[[ $said == "$most" ]] ||
  fail "$manual says the most an engine added is ${said:-nothing} s; the table's is $most s ($where)"
cover=$(awk -v m="$margin" -v a="$most" 'BEGIN { printf "%.1f", m / a }')
mapfile -t said < <(grep -HnoE 'the margin covers [0-9.]+ times' docs/*.md)
((${#said[@]})) || fail "no document says how many times the margin covers the most added"
for line in "${said[@]}"; do
  [[ $line == *" $cover times" ]] || fail "${line%%:the*} says \"${line#*:*:}\"; $margin s / $most s is $cover"
done

((failed == 0)) && echo "ok    the load margin, $margin s, in ${#stated[@]} places, covers the $most s added ($where) $cover times"
exit "$failed"
