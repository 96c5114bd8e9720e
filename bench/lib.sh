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
#                            one it does not know); every option needs a
#                            value, checked (status 2 and why, where it is
#                            missing or bad); sets seconds, build,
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
    (($# >= 2)) && [[ -n $2 ]] || bench_usage "$1 needs a value"
    case $1 in
      --seconds) bench_matches "$1" "$2" '^[1-9][0-9]*$' "a whole number of seconds"; seconds=$2 ;;
      --context) [[ -d $2 ]] || bench_usage "--context $2: no such folder"; context=$(realpath "$2") ;;
      --build) build=$2 ;;
      --platform) bench_matches "$1" "$2" '^linux/[a-z0-9]+(/v[0-9])?$' "a platform such as linux/arm/v7"; platform=$2 ;;
      --engine-option) engine_options+=" $2" ;;
      *) bench_own_option "$1" "$2" || bench_usage "unknown option $1" ;;
    esac
    shift 2
  done
  bench_args=("$@")
}

# bench_usage WHY: the benchmark stops at a bad option, with status 2.
bench_usage() {
  echo "$bench_name: $*" >&2
  exit 2
}

# bench_matches OPTION VALUE REGEX WHAT: VALUE of OPTION matches REGEX, or
# the benchmark stops, saying that OPTION takes WHAT.
bench_matches() {
  [[ $2 =~ $3 ]] || bench_usage "$1 $2: it takes $4"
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
