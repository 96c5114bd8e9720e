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
missing=$(bats_missing) || unavailable "$missing"
[[ $(uname -m) == x86_64 ]] || unavailable "the benchmark builds its native image for linux/amd64"
(($(nproc) >= 2)) || unavailable "it needs two CPUs (one for the engines)"
work=$(mktemp -d /tmp/hc-stress.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
trap "exit 143" TERM INT
export source_dir work
status=0
bats --tap --timing --show-output-of-passing-tests "$source_dir/tests/engines/stress.bats" | tee "$work/report.tap"
((PIPESTATUS[0] == 0)) || status=1
cases_failed "$work/report.tap"
# Its engines' folders, hogs and writer are all under $work.
left=$(survivors "$work")
[[ -z $left ]] || { echo "FAIL  processes of the benchmark outlived it: $left"; status=1; }
echo "stress suite: $( ((status == 0)) && echo "every case passed" || echo "a case failed")"
exit "$status"
