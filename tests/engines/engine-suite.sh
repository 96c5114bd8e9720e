#!/usr/bin/env bash
# The engine suite: the programs where they live, in Docker or in Podman.
# It starts an engine of its own (tests/lib/engine.sh: private storage, no
# network, binfmt handlers for ARM where none are there), builds
# docker/Dockerfile for every target as a user builds it, writes each image
# again as the release's archives hold it (scripts/image-archive), and runs
# its containers with no network, as the image's own user unless a case
# says otherwise: the image's health check runs (on Docker's schedule; with
# `podman healthcheck run`, since Podman schedules checks through systemd),
# a stand-in runtime is started in the container's network namespace, and
# the containers are stopped, killed, hardened and made read-only. On the
# native image: the check in the runtime's own image, built by the recipe in
# deploy/Dockerfile, and what acts on its verdict:
# Docker's health events, Podman's --health-on-failure, and Compose, which
# starts a dependent service only once the runtime is healthy; the Compose
# file is checked and started too (on Podman through its Docker-compatible
# API). The cases are bats tests: tests/engines/images.bats once for each
# target, then tests/engines/runtime.bats, each file with an engine of its
# own (started in its setup_file) and their TAP report on standard output;
# each loads tests/engines/helpers.bash. Everything a case made goes away
# in its teardown, and no process the suite started outlives it.
#
# Usage: engine-suite.sh ENGINE STAND_IN SOURCE_DIR   (ENGINE docker or podman; as
# root; CI=true makes a missing engine a failure instead of a skip;
# HC_PLATFORMS="linux/amd64 ..." runs only those platforms' images;
# HC_CASES=REGEX only the cases whose names, as the report prints them, it
# matches or holds; HC_CASE_ORDER=reverse runs each file's cases last first)
set -uo pipefail
# (Where the caller sets no order, the commit's: scripts/test.)
export HC_CASE_ORDER=${HC_CASE_ORDER:-${HC_COMMIT_ORDER:-forward}}

kind=$1
stand_in=$2
source_dir=$3
source "$source_dir/tests/lib/checks.sh"
source "$source_dir/tests/lib/containers.sh"
suite_name="the $kind suite"

[[ $kind == docker || $kind == podman ]] || { echo "usage: engine-suite.sh docker|podman STAND_IN SOURCE_DIR"; exit 2; }
source "$source_dir/tests/lib/engine.sh"
missing=$(engine_missing "$kind") || unavailable "$missing"
# A private network namespace too: a container on the host's network (the
# Pod's) is on the suite's own.
engine_isolate_network=1 engine_isolate "$kind" "$@" ||
  unavailable "no private mount and network namespace for the engine's fixed places"

# Each case's name begins with the engine and its version (as Debian
# numbers it, without the packaging's suffix), and a target's with its
# platform: the suite runs on Debian 12's engines and on Debian 13's
# (tests/engines/in-debian.sh).
version=$(engine_version "$kind")
compose_version=$(docker-compose version --short 2>/dev/null)
compose_version=${compose_version%%[+~-]*}
engine_name="$kind $version"
# The engines' folders, and whatever a case started, under one of the
# suite's own, to find what outlives it.
suite_work=$(mktemp -d /tmp/hc-suite.XXXXXX) || exit 1
trap 'rm -rf "$suite_work"' EXIT
export kind stand_in source_dir version compose_version TMPDIR=$suite_work
cd "$source_dir" || exit 1
# Each file's TAP report, also kept to count the cases that ran.
tap=$suite_work/report.tap
status=0
for row in "${engine_platforms[@]}"; do
  read -r platform target _ <<< "$row"
  [[ " ${HC_PLATFORMS:-$platform} " == *" $platform "* ]] || continue
  HC_TARGET=$target run_cases tests/engines/images.bats "$engine_name $platform: " "$tap" || status=1
done
if [[ " ${HC_PLATFORMS:-linux/amd64} " == *" linux/amd64 "* ]]; then
  run_cases tests/engines/runtime.bats "$engine_name: " "$tap" || status=1
fi
cases_ran "$tap" HC_CASES || status=1
cases_failed "$tap"

# --- the end -----------------------------------------------------------------
left=$(survivors "$suite_work")
if [[ -n $left ]]; then
  echo "FAIL  $engine_name: processes the suite started outlive it:"
  echo "$left"
  status=1
fi
echo "$engine_name: $( ((status == 0)) && echo "every case passed" || echo "a case failed")"
exit "$status"
