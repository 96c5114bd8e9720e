#!/usr/bin/env bats
# The stress suite's cases (tests/engines/stress.sh runs them): setup_file
# runs the short benchmark once, the cases read its report, load by load.

# shellcheck disable=SC2154  # source_dir, work: stress.sh exports them
# shellcheck source=tests/lib/checks.sh
source "$source_dir/tests/lib/checks.sh"
# shellcheck source=tests/lib/containers.sh
source "$source_dir/tests/lib/containers.sh"  # for less
readonly loads=(none fifo+cpu)

# The benchmark, once for all the cases.
setup_file() {
  HC_BENCH_OUT=$work/bench bash "$source_dir/bench/check-stress.sh" --scale 0.1 --seconds 90 "${loads[@]}" \
    > "$work/output" 2>&1
  echo $? > "$work/status"
}
case_benchmark() {
  cat "$work/output"
  [[ -s $work/bench/report.tsv ]] || { fail "the benchmark gave no report (exit status $(cat "$work/status"))"; return 1; }
  pass "the benchmark's report"
}

# case_load LOAD: the image's check under it, from the report.
case_load() {
  local load=${1//[^a-z0-9]/-} row runs failing flips extra hung i p d r worst
  [[ -s $work/bench/report.tsv ]] || { fail "the benchmark gave no report"; return; }
  row=$(awk -F'\t' -v l="$load" '$1 == l && $2 == "image"' "$work/bench/report.tsv")
  [[ -n $row ]] || { fail "no row for the image's check"; return; }
  IFS=$'\t' read -r _ _ runs failing flips _ _ extra _ hung <<< "$row"
  expect_true "the image's check ran ($runs runs, at least 3)" less 2 "$runs"
  # Its failing runs, shown; none may have outlived its timeout (the load
  # margin's case).
  local failures
  failures=$(awk -F'\t' -v l="$load" '$1 == "#" && $2 == l && $3 == "image"' "$work/bench/report.tsv" | cut -f4-)
  echo "      $failing failing runs of the image's check${failures:+:}"
  [[ -z $failures ]] || printf '      %s\n' "$failures"
  expect "runs of the image's check past its timeout" "$(grep -c 'exit -1' <<< "$failures")" 0
  expect "a healthy runtime turned unhealthy" "$flips" 0
  IFS=/ read -r i p d r _ <<< "$(sed -n 's/^checks: image=ours:\([^ ]*\) .*/\1/p' "$work/output")"
  read -r _ worst <<< "$("$source_dir/scripts/check-timing" hung "$i" "$p" "$d" "$r" "${extra% s}")"
  [[ $hung == *" s" ]] || { fail "a hung runtime: $hung"; return; }
  expect_true "a hung runtime unhealthy after $hung (the settings allow $worst s with $extra added to each run; the bound is 30 s more)" \
    less "${hung% s}" $((worst + 30))
}

@test "stress: the short benchmark" {
  run checked case_benchmark
  show_run
}
@test "stress: none" {
  run checked case_load none
  show_run
}
@test "stress: fifo+cpu" {
  run checked case_load fifo+cpu
  show_run
}
