#!/usr/bin/env bash
# The stress suite: the short form of bench/check-stress.sh. The image's
# check (docker/Dockerfile), its interval and --duration scaled by 1/10
# (each probe's bound and the timeout's load margin as they are), beside
# the former settings and a plain port check scaled alike, in Docker
# engines of their own held to one CPU each: one at rest, one with a
# SCHED_FIFO hog and four ordinary hogs on its CPU. For each load no run
# of the image's check outlives its timeout, none turns a healthy runtime
# unhealthy (its failing runs are shown), and a hung runtime is unhealthy
# within what scripts/check-timing allows with the engine's measured time
# for a run added. The
# benchmark's table is printed whole. Everything it made goes at its end.
#
# Usage: stress.sh SOURCE_DIR   (as root, on x86-64, after the default
# build; CI=true makes a missing tool a failure instead of a skip)
set -uo pipefail
source_dir=$(cd "$1" && pwd)
source "$source_dir/tests/lib/checks.sh"
suite_name="the stress suite"
[[ $(id -u) == 0 ]] || unavailable "it starts engines of its own, which needs root"
[[ -x /usr/sbin/dockerd ]] || unavailable "no Docker engine (apt-get install docker.io)"
for tool in jq nsenter unshare taskset chrt stress-ng gcc; do
  command -v $tool > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done
[[ $(uname -m) == x86_64 ]] || unavailable "the benchmark builds its native image for linux/amd64"
(($(nproc) >= 2)) || unavailable "it needs two CPUs (one for the engines)"
work=$(mktemp -d /tmp/hc-stress.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
trap "exit 143" TERM INT
readonly loads=(none fifo+cpu)

case_benchmark() {
  HC_BENCH_OUT=$work/bench bash "$source_dir/bench/check-stress.sh" --scale 0.1 --seconds 90 "${loads[@]}" \
    > "$work/output" 2>&1
  local status=$?
  cat "$work/output"
  [[ -s $work/bench/report.tsv ]] || { fail "the benchmark gave no report (exit status $status)"; return 1; }
  pass "the benchmark's report"
}

# case_load LOAD: the image's check under it, from the report.
case_load() {
  local load=${1//[^a-z0-9]/-} row runs failing flips extra hung i p d r worst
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
# less A B: A < B (decimals).
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

run_case "stress: the short benchmark" case_benchmark
if [[ -s $work/bench/report.tsv ]]; then
  for load in "${loads[@]}"; do run_case "stress: $load" case_load "$load"; done
fi
# Its engines' folders, hogs and writer are all under $work.
left=$(survivors "$work")
[[ -z $left ]] || fail "processes of the benchmark outlived it: $left"
echo "stress suite: $passed passed, $failed failed"
((failed == 0))
