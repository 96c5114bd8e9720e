# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # it sets the caller's variables and reads bench_name and out
# What the engine benchmarks share (bench/check-cost.sh and
# bench/check-stress.sh), sourced from the project's folder by a script
# that sets bench_name (its name in messages) and out (its work folder):
#
#   bench_options ARGS...    the options every engine benchmark takes:
#                            --seconds N, --build DIR, --platform P,
#                            --context DIR, --engine-option OPT (again for
#                            more), and those that the caller's
#                            bench_own_option OPTION VALUE takes (false for
#                            one it does not know); sets seconds, build,
#                            platform, context, engine_options and
#                            bench_args (what follows the options)
#   bench_need_build         fails, with the command that makes it, unless
#                            $build holds the programs
#   bench_cgroup_v2          true where cgroup v2 is the only hierarchy
#   bench_rendezvous ID COUNT BOUND
#                            marks ID ready and waits, at most BOUND seconds,
#                            until COUNT are ready (the engines side by side
#                            start their window together); false when one of
#                            them gave up ($out/NAME.failed) or the bound ran out
#   bench_given_up           one of the engines side by side gave up
#   ms SECONDS               whole milliseconds of an arithmetic expression

bench_options() {
  bench_args=()
  while [[ ${1:-} == --* ]]; do
    case $1 in
      --seconds) seconds=$2 ;;
      --context) context=$(realpath "$2") ;;
      --build) build=$2 ;;
      --platform) platform=$2 ;;
      --engine-option) engine_options+=" $2" ;;
      *) bench_own_option "$1" "${2:-}" || { echo "$bench_name: unknown option $1" >&2; exit 2; } ;;
    esac
    shift 2
  done
  bench_args=("$@")
}

bench_need_build() {
  [[ -x $build/cmd/healthcheck/healthcheck ]] ||
    { echo "$bench_name: no build in $build (cmake --preset default && cmake --build --preset default)" >&2; exit 1; }
}

bench_cgroup_v2() { [[ -f /sys/fs/cgroup/cgroup.controllers ]]; }

bench_given_up() { ls "$out"/*.failed > /dev/null 2>&1; }

bench_rendezvous() {
  local ready end=$((SECONDS + $3))
  touch "$out/$1.ready"
  while :; do
    ready=("$out"/*.ready)
    [[ -e ${ready[0]} && ${#ready[@]} == "$2" ]] && return 0
    bench_given_up && return 1
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

ms() { awk "BEGIN { printf \"%d\", ($1) * 1000 }"; }
