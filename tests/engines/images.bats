#!/usr/bin/env bats
# The programs in one target's image, in an engine of the file's own:
# setup_file starts the engine (Docker, or Podman with HC_ENGINE=podman),
# builds docker/Dockerfile for the target (HC_TARGET: x86_64, the default,
# armv7 or arm64) as a user builds it, with the programs of its build
# folder, and writes the image again as the release's archives hold it
# (scripts/image-archive). Each case runs the image's containers with no
# network, as the image's own user unless it says otherwise; teardown
# removes them. tests/engines/engine-suite.sh runs this file once for each
# target; alone:
#   unshare --mount --net --propagation private bats tests/engines/images.bats

# shellcheck source=tests/engines/helpers.bash
source "${source_dir:-$BATS_TEST_DIRNAME/../..}/tests/engines/helpers.bash"
read -r platform target preset _ <<< "$(printf '%s\n' "${engine_platforms[@]}" | awk -v t="${HC_TARGET:-x86_64}" '$2 == t')"
build=build/$preset arch=${platform#linux/}
arch=${arch//\//}
image=hc-suite:$arch
# In a case: the engine's run for the target's platform, with no network,
# and the check's short timing (fast) for the image's HEALTHCHECK (check).
if [[ -n ${engine_work:-} ]]; then
  run=(run -d --pull never --platform "$platform" --network none)
  check=$(image_check "$image")
  fast_options "$check"
fi

setup_file() {
  [[ -n $platform ]] || { fail "no target ${HC_TARGET} (x86_64, armv7 or arm64)"; return; }
  engine_suite_setup || return
  [[ -x $build/cmd/healthcheck/healthcheck && -x $build/cmd/service/service ]] ||
    precondition "no programs in $build (build its preset first)" || return
  engine_binfmt "$(printf '%s\n' "${engine_platforms[@]}" | awk -v t="$target" '$2 == t')" ||
    { fail "no binfmt handler for $platform's emulator"; return; }
  engine_build_image "$platform" "$build" "$image" > "$BATS_FILE_TMPDIR/build.log" 2>&1 ||
    { fail "build -f docker/Dockerfile failed: $(cat "$BATS_FILE_TMPDIR/build.log")"; return; }
  # The cases run on the image as the release's archive holds it.
  engine_rewrite_image "$image" "$image" "$engine_work/image.tar" > "$BATS_FILE_TMPDIR/rewrite.log" 2>&1 ||
    { fail "the image written again as the release writes it failed: $(cat "$BATS_FILE_TMPDIR/rewrite.log")"; return; }
}

# The image: its platform, its user, its files, and its own HEALTHCHECK, in
# exec form (tests/e2e/check_timing_test.cpp holds the Dockerfile to the
# timeout rule).
@test "the image: its platform, user and files, static programs, its own check in exec form" {
  local save=$BATS_TEST_TMPDIR/save layers=() layer program
  assert_equal "$(engine_image_platform "$image")" "$platform"
  run_engine image inspect "$image"
  assert_equal "$(jq_of "$output" '.[0].Config.User')" "$user"
  mkdir "$save"
  "${engine[@]}" save "$image" | tar -x -C "$save"
  for layer in $(jq -r '.[0].Layers[]' "$save/manifest.json"); do layers+=("$save/$layer"); done
  run bash -c 'for layer; do tar -tv --numeric-owner -f "$layer"; done | awk "{ print \$6 \"(\" \$1 \" \" \$2 \")\" }" | sort -u' \
    - "${layers[@]}"
  assert_output - <<EOF
run/(drwxrwxrwt 0/0)
run/healthcheck/(drwxr-xr-x ${user/:/\/})
usr/(drwxr-xr-x 0/0)
usr/local/(drwxr-xr-x 0/0)
usr/local/bin/(drwxr-xr-x 0/0)
usr/local/bin/healthcheck(-rwxr-xr-x 0/0)
usr/local/bin/service(-rwxr-xr-x 0/0)
usr/share/(drwxr-xr-x 0/0)
usr/share/doc/(drwxr-xr-x 0/0)
usr/share/doc/codesys-healthcheck/(drwxr-xr-x 0/0)
usr/share/doc/codesys-healthcheck/THIRD-PARTY-NOTICES(-rw-r--r-- 0/0)
EOF
  for program in healthcheck service; do
    for layer in "${layers[@]}"; do
      tar -x -C "$save" -f "$layer" "usr/local/bin/$program" 2>/dev/null && break
    done
    run readelf -l "$save/usr/local/bin/$program"
    assert_output --partial LOAD
    refute_output --partial INTERP  # static: no program interpreter
  done
  assert_equal "$(jq_of "$check" '.Test[0]')" CMD
}

# Health that follows the runtime, in one container: the image's user on a
# writable root; no runtime, then one, then the runtime goes away while a
# check waits.
@test "health follows the runtime: unhealthy with none, healthy once it listens, unhealthy once it goes during a check" {
  local c=hc-$arch-health entry next gone start end own_duration waiting=
  run_engine "${run[@]}" --name "$c" "${fast[@]}" "$image"
  expect_health "no runtime" "$c" unhealthy
  entry=$(last_check "$c")
  assert_equal "$(jq_of "$entry" .ExitCode)" 1
  assert_equal "$(jq_of "$entry" .Output)" "$logged_refused"
  # Where an operator reads the message in any engine.
  run_engine -1 exec "$c" /usr/local/bin/healthcheck --duration=0
  assert_output --partial "$refused"

  start_stand_in "$c" || fail "no stand-in runtime"
  expect_health "runtime started" "$c" healthy
  assert_equal "$(state_file "$c")" '{"version":"1.0","checkResult":true}'
  assert_equal "$(state_owner "$c")" "${user/:/\/}"

  # The next check finds true stored and probed, and waits; once its first
  # probe has been served, the runtime goes away during that wait. Docker
  # starts that check on its schedule, the suite does for Podman.
  next=$(($(connections) + 1))
  if [[ $kind == podman ]]; then
    run_check "$c" &
    waiting=$!
  fi
  wait_until "$bound_settle" at_least_connections $next || fail "the second check's probe never came"
  gone=$(date +%s.%N)
  stop_stand_in
  wait_until "$bound_health" status_is "$c" unhealthy ||
    { explain "$c"; fail "runtime gone: not unhealthy in $bound_health s ($(health "$c"))"; }
  [[ -z $waiting ]] || wait "$waiting" || true  # the check that the suite ran, failed
  entry=$(last_check "$c")
  start=$(seconds_of "$(jq_of "$entry" .Start)")
  end=$(seconds_of "$(jq_of "$entry" .End)")
  assert_equal "$(jq_of "$entry" .ExitCode)" 1
  assert_equal "$(jq_of "$entry" .Output)" "$logged_refused"
  # The check that was waiting reports it: it started before the runtime
  # went.
  assert less "$start" "$gone"
  # The image's check probes every 10 s for 60 s: it ends at its next
  # probe, before its --duration has run out. (Not a bound on the time
  # from the runtime's end, which a loaded machine stretches.)
  own_duration=$(jq -r '.Test[]' <<< "$check" | sed -n 's/^--duration=\([0-9]*\)s$/\1/p')
  assert less "$(awk -v e="$end" -v s="$start" 'BEGIN { print e - s }')" "${own_duration:-0}"
}

# stops NAME OPTIONS HOW...: service, run with OPTIONS (- for none),
# waits for its signals; the engine stops it HOW (stop, kill -s INT), and
# it ends with 0 well inside the engine's grace.
stops() {
  local c=hc-$arch-$1 options=$2 option_words=()
  shift 2
  [[ $options == - ]] && options=''
  read -ra option_words <<< "$options"
  run_engine "${run[@]}" --name "$c" "${option_words[@]}" "$image"
  [[ -n $(waiting_service "$c" "${options:+init}") ]] || fail "service not waiting"
  stop_case "run${options:+ $options}" "$c" "$@"
}
@test "stop (stop): service ends with 0 inside the engine's grace" {
  stops stop - stop
}
@test "stop (kill-INT): service ends with 0 inside the engine's grace" {
  stops kill-INT - kill -s INT
}
@test "stop (init-stop): service ends with 0 inside the engine's grace" {
  stops init-stop --init stop
}

# The ways to run it: runs_with OPTIONS WANT OUTPUT [hardened]: run with
# OPTIONS and a stand-in runtime, the health status WANT with the health
# log's output OUTPUT (as JSON); hardened: the state file's owner, the
# privileges and the engine's stop too. Without a tmpfs, a read-only root
# fails at the write of the state file, which prints nothing. A tmpfs on
# /run takes the mode of the image's /run (open to all); Podman's
# --read-only brings one unless told not to.
runs_with() {
  local options=$1 want=$2 c=hc-$arch-run-with-$BATS_TEST_NUMBER option_words=()
  read -ra option_words <<< "$options"
  run_engine "${run[@]}" --name "$c" "${fast[@]}" "${option_words[@]}" "$image"
  start_stand_in "$c" || fail "no stand-in runtime"
  expect_health "health" "$c" "$want"
  assert_equal "$(last_check "$c" | jq -c .Output)" "$3"
  [[ ${4:-} == hardened ]] || return 0
  assert_equal "$(state_owner "$c")" "${user/:/\/}"
  # No capabilities, and none to gain.
  assert_equal "$(privileges "$c")" "0000000000000000 1"
  [[ -n $(waiting_service "$c" -) ]] || fail "service not waiting"
  stop_case "hardened" "$c" stop
}
@test "--read-only (no tmpfs): unhealthy, the state file unwritable" {
  only_on docker
  runs_with "--read-only" unhealthy '""'
}
@test "--read-only --read-only-tmpfs=false: unhealthy, the state file unwritable" {
  only_on podman
  runs_with "--read-only --read-only-tmpfs=false" unhealthy '""'
}
@test "--read-only --tmpfs /run: healthy" {
  only_on docker
  runs_with "--read-only --tmpfs /run" healthy '""'
}
@test "--read-only (Podman's tmpfs): healthy" {
  only_on podman
  runs_with "--read-only" healthy '""'
}
@test "--cap-drop ALL --security-opt no-new-privileges --read-only --tmpfs /run: healthy, with no privileges, stopped with 0" {
  runs_with "--cap-drop ALL --security-opt no-new-privileges --read-only --tmpfs /run" healthy '""' hardened
}
@test "--user 0: healthy" {
  runs_with "--user 0" healthy '""'
}
