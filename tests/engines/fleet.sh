#!/usr/bin/env bash
# The fleet suite: the check in the runtime's own image, in a Swarm of
# Docker engines of the suite's own, which acts on the verdict. Three
# engines, each in a network namespace (and mount and host-name namespaces)
# of its own, on a bridge in a fourth namespace that also holds a registry
# (Debian's docker-registry); node 1 is the manager and runs no tasks,
# nodes 2 and 3 are the workers. Every address is one of those namespaces'
# own. The manager's engine builds the images (the native image of
# docker/Dockerfile, the runtime's own image of deploy/Dockerfile over the
# stand-in runtime, with short check times on top) and
# pushes them to the registry, from which every node pulls them. Then a
# replicated service of that image is healthy, a hung runtime's task is
# replaced, a bad update is rolled back, a good one completes, and a lost
# worker's tasks come back on the other. A fourth engine, alone in a
# network namespace of its own, is a device: deploy/swarm-one-node.sh as it
# stands makes it a Swarm of one node whose ports stay on its loopback, and
# the runtime its service. The cases are bats tests (tests/engines/fleet.bats,
# whose setup_file makes the fleet), with their TAP report on standard
# output. Everything it made goes away at its end; nothing it started may
# outlive it.
#
# Usage: fleet.sh STAND_IN SOURCE_DIR   (as root, on x86-64; CI=true makes
# a missing tool a failure instead of a skip; HC_CASES=REGEX only the cases
# whose names, as the report prints them, it matches or holds;
# HC_CASE_ORDER=reverse runs them last first)
set -uo pipefail
# (Where the caller sets no order, the commit's: scripts/test.)
export HC_CASE_ORDER=${HC_CASE_ORDER:-${HC_COMMIT_ORDER:-forward}}

stand_in=$1
source_dir=$(cd "$2" && pwd)
source "$source_dir/tests/lib/checks.sh"
source "$source_dir/tests/lib/engine.sh"
suite_name="the fleet suite"
[[ $(id -u) == 0 ]] || unavailable "it starts engines of its own, which needs root"
[[ -x $docker && -x $dockerd ]] || unavailable "no Docker engine (apt-get install docker.io)"
for tool in jq nsenter unshare ip nft docker-registry curl; do
  command -v $tool > /dev/null || unavailable "$tool is missing (scripts/install-deps installs it)"
done
missing=$(bats_missing) || unavailable "$missing"
[[ $(uname -m) == x86_64 ]] || unavailable "the fleet runs the native image (linux/amd64)"
# A private mount namespace with a tmpfs over /run, where the network
# namespaces' names are kept too.
engine_isolate docker "$@" || unavailable "no private mount namespace"

# Each case's name begins with the engine's version: the fleet runs on
# Debian 12's Docker and on Debian 13's (tests/engines/in-debian.sh).
swarm="docker $(engine_version docker) swarm"
work=$(mktemp -d /tmp/hc-fleet.XXXXXX) || exit 1
# The clients' settings (the login to the site's registry) in the suite's
# folder, not root's.
export stand_in source_dir work DOCKER_CONFIG=$work/client
cd "$source_dir" || exit 1
status=0
: > "$work.tap"
run_cases "$source_dir/tests/engines/fleet.bats" "$swarm: " "$work.tap" "$work" || status=1
cases_ran "$work.tap" HC_CASES || status=1
cases_failed "$work.tap"
rm -f "$work.tap"
left=$(survivors "$work")
if [[ -n $left ]]; then
  echo "FAIL  $swarm: processes the suite started outlive it:"
  echo "$left"
  status=1
fi
rm -rf "$work"
echo "$swarm: $( ((status == 0)) && echo "every case passed" || echo "a case failed")"
exit "$status"
