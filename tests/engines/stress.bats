#!/usr/bin/env bats
# The stress suite's cases (tests/engines/stress.sh runs them): setup_file
# runs the short benchmark once, the cases read its report, load by load.

# shellcheck disable=SC2154  # source_dir, work: stress.sh exports them
# shellcheck source=tests/lib/bats.bash
source "$source_dir/tests/lib/bats.bash"
readonly loads=(none fifo+cpu)

# The benchmark, once for all the cases.
setup_file() {
  HC_BENCH_OUT=$work/bench bash "$source_dir/bench/check-stress.sh" --scale 0.1 --seconds 90 "${loads[@]}" \
    > "$work/output" 2>&1
  echo $? > "$work/status"
}

@test "stress: the short benchmark" {
  cat "$work/output"
  [[ -s $work/bench/report.tsv ]] || fail "the benchmark gave no report (exit status $(cat "$work/status"))"
  # It ends with 0 only when every load was measured and the image's check
  # never turned the healthy runtime unhealthy.
  assert_equal "$(cat "$work/status")" 0
}

# under LOAD: the image's check under it, from the report.
under() {
  local load=${1//[^a-z0-9]/-} row runs failing flips extra hung i p d r worst failures
  [[ -s $work/bench/report.tsv ]] || fail "the benchmark gave no report"
  row=$(awk -F'\t' -v l="$load" '$1 == l && $2 == "image"' "$work/bench/report.tsv")
  [[ -n $row ]] || fail "no row for the image's check"
  IFS=$'\t' read -r _ _ runs failing flips _ _ extra _ hung <<< "$row"
  # The image's check ran, at least 3 times.
  assert less 2 "$runs"
  # Its failing runs, shown; none may have outlived its timeout (the load
  # margin's case), and a healthy runtime never turned unhealthy.
  failures=$(awk -F'\t' -v l="$load" '$1 == "#" && $2 == l && $3 == "image"' "$work/bench/report.tsv" | cut -f4-)
  echo "$failing failing runs of the image's check${failures:+:}"
  [[ -z $failures ]] || printf '  %s\n' "$failures"
  assert_equal "$(grep -c 'exit -1' <<< "$failures")" 0
  assert_equal "$flips" 0
  # A hung runtime unhealthy within what the settings allow with what the
  # load added to each run, and 30 s more.
  IFS=/ read -r i p d r _ <<< "$(sed -n 's/^checks: image=ours:\([^ ]*\) .*/\1/p' "$work/output")"
  read -r _ worst <<< "$("$source_dir/scripts/check-timing" hung "$i" "$p" "$d" "$r" "${extra% s}")"
  [[ $hung == *" s" ]] || fail "a hung runtime: $hung"
  echo "a hung runtime unhealthy after $hung (the settings allow $worst s with $extra added to each run)"
  assert less "${hung% s}" $((worst + 30))
}
@test "stress: none" {
  under none
}
@test "stress: fifo+cpu" {
  under fifo+cpu
}
