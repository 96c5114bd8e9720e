#!/usr/bin/env bats
# The engine suite's cases on one target's image (tests/engines/engine-suite.sh
# runs this file once for each target, with HC_TARGET naming its row of
# engine_platforms): setup_file starts an engine of its own, builds
# docker/Dockerfile for the target as a user builds it and writes the
# image again as the release's archives hold it (scripts/image-archive);
# each case runs the image's containers with no network, as the image's
# own user unless it says otherwise, and removes them at its end.

# shellcheck disable=SC2154  # source_dir, kind, version: engine-suite.sh exports them
# shellcheck source=tests/lib/checks.sh
source "$source_dir/tests/lib/checks.sh"
# shellcheck source=tests/lib/containers.sh
source "$source_dir/tests/lib/containers.sh"
# shellcheck source=tests/lib/engine.sh
source "$source_dir/tests/lib/engine.sh"
# shellcheck source=tests/engines/cases.bash
source "$source_dir/tests/engines/cases.bash"
read -r platform target preset _ <<< "$(printf '%s\n' "${engine_platforms[@]}" | awk -v t="$HC_TARGET" '$2 == t')"
build=build/$preset arch=${platform#linux/}
arch=${arch//\//}
image=hc-suite:$arch
# In a case: the engine that setup_file started, and the image's check.
if [[ -n ${engine_work:-} ]]; then
  engine_attach
  work=$engine_work
  run=("${engine[@]}" run -d --pull never --platform "$platform" --network none)
  check=$(image_check "$image")
  fast_options "$check"
fi

setup_file() {
  cd "$source_dir" || return 1
  [[ -x $build/cmd/healthcheck/healthcheck && -x $build/cmd/service/service ]] ||
    { echo "# no programs in $build (build its preset first)" >&3; return 1; }
  engine_start "$kind" > "$BATS_FILE_TMPDIR/engine.log" 2>&1 ||
    { tap_note < "$BATS_FILE_TMPDIR/engine.log"; return 1; }
  export engine_kind engine_work
  local row
  row=$(printf '%s\n' "${engine_platforms[@]}" | awk -v t="$HC_TARGET" '$2 == t')
  engine_binfmt "$row" || { echo "# no binfmt handler for $platform's emulator" >&3; return 1; }
  engine_build_image "$platform" "$build" "$image" > "$BATS_FILE_TMPDIR/build.log" 2>&1 ||
    { echo "# build -f docker/Dockerfile failed:" >&3; tap_note < "$BATS_FILE_TMPDIR/build.log"; return 1; }
  # The cases run on the image as the release's archive holds it.
  engine_rewrite_image "$image" "$image" "$engine_work/image.tar" > "$BATS_FILE_TMPDIR/rewrite.log" 2>&1 ||
    { echo "# the image written again as the release writes it failed:" >&3; tap_note < "$BATS_FILE_TMPDIR/rewrite.log"; return 1; }
}
teardown_file() { engine_cleanup; }

only_on() { [[ $kind == "$1" ]] || skip "$1's case"; }

@test "the image" {
  run checked case_image
  show_run
}
@test "health follows the runtime" {
  run checked case_health
  show_run
}
@test "stop (stop)" {
  run checked case_stop stop - stop
  show_run
}
@test "stop (kill-INT)" {
  run checked case_stop kill-INT - kill -s INT
  show_run
}
@test "stop (init-stop)" {
  run checked case_stop init-stop --init stop
  show_run
}
# The ways to run it: options of run, the health status and the health
# log's output (as JSON) it must give with a runtime, and whether the state
# file's owner, the privileges and the engine's stop are checked too.
# Without a tmpfs, a read-only root fails at the write of the state file,
# which prints nothing. A tmpfs on /run takes the mode of the image's /run
# (open to all); Podman's --read-only brings one unless told not to.
@test "--read-only (no tmpfs)" {
  only_on docker
  run checked case_run_with "--read-only" unhealthy '""' -
  show_run
}
@test "--read-only --read-only-tmpfs=false" {
  only_on podman
  run checked case_run_with "--read-only --read-only-tmpfs=false" unhealthy '""' -
  show_run
}
@test "--read-only --tmpfs /run" {
  only_on docker
  run checked case_run_with "--read-only --tmpfs /run" healthy '""' -
  show_run
}
@test "--read-only (Podman's tmpfs)" {
  only_on podman
  run checked case_run_with "--read-only" healthy '""' -
  show_run
}
@test "--cap-drop ALL --security-opt no-new-privileges --read-only --tmpfs /run" {
  run checked case_run_with "--cap-drop ALL --security-opt no-new-privileges --read-only --tmpfs /run" healthy '""' \
    owner+privileges+stop
  show_run
}
@test "--user 0" {
  run checked case_run_with "--user 0" healthy '""' -
  show_run
}
