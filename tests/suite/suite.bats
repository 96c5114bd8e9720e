#!/usr/bin/env bats
# The shell suites' checks of themselves, on small fixtures: a filter takes
# the names as the reports print them, a run that selects no case fails
# (the host suites' report and the emulated runs' console alike), an
# emulated run whose cases did not all report fails, and a file's cases
# can be run last first, and scripts/case finds the stages of a case by
# its name. The last case runs the engine suite itself with a
# filter that matches nothing (as root: it makes its namespaces before it
# finds no case). A failed wait shows what it saw before its failure, and
# a failed case is said again at the end of the report.
# Runs under plain bats: bats tests/suite/suite.bats

source_dir=$(cd "$BATS_TEST_DIRNAME/../.." && pwd)
# shellcheck source=tests/lib/boot.sh
source "$source_dir/tests/lib/boot.sh"
# shellcheck source=tests/lib/engine.sh
source "$source_dir/tests/lib/engine.sh"
# The helpers of every bats file: the checks, the containers' helpers and
# bats-support's fail (after checks.sh's, which would drop bats-assert's
# expected and actual values).
# shellcheck source=tests/lib/bats.bash
source "$source_dir/tests/lib/bats.bash"

# A .bats file of three cases, with a line before them that stays first
# (written with TEST for the keyword, which bats would take as this
# file's own).
cases_file() {
  sed 's/^TEST /@test /' > "$BATS_TEST_TMPDIR/cases.bats" <<'EOF'
setup() { :; }
TEST "first: one (a) [b]" {
  true
}
TEST "second: two" {
  true
}
TEST "third: three" {
  true
}
EOF
}
# A console of an emulated run: its plan, the results it gives, and the
# emulated cores' line that ends every finished run.
console() {
  mkdir -p "$BATS_TEST_TMPDIR/run"
  printf '%s\n' "@@ boot armv7l 6.1.0 2 cpus" "$@" "@@ cpu 10 s busy, 5 s idle" > "$BATS_TEST_TMPDIR/run/console.txt"
}
report() { target=armv7 timed_out='' kernel_report "the armv7 docker run" "$BATS_TEST_TMPDIR/run" 60; }

@test "suite: a filter takes a case's name as the report prints it, its prefix and all" {
  cases_file
  HC_CASES='docker 20.10.24: first: one (a) [b]' case_filter "$BATS_TEST_TMPDIR/cases.bats" "docker 20.10.24: "
  assert_equal "${filter[*]}" '--filter ^(first: one \(a\) \[b\])$'
  HC_CASES='second|third' case_filter "$BATS_TEST_TMPDIR/cases.bats" "docker 20.10.24: "
  assert_equal "${filter[*]}" '--filter ^(second: two|third: three)$'
  HC_CASES='' case_filter "$BATS_TEST_TMPDIR/cases.bats" "docker 20.10.24: "
  assert_equal "${#filter[@]}" 0
}

@test "suite: a filter that matches no case selects none, and the report says the run selected nothing" {
  cases_file
  HC_CASES='fourth' run case_filter "$BATS_TEST_TMPDIR/cases.bats" "docker 20.10.24: "
  assert_failure
  printf '1..0\n' > "$BATS_TEST_TMPDIR/report.tap"
  HC_CASES='fourth' run cases_ran "$BATS_TEST_TMPDIR/report.tap" HC_CASES
  assert_failure
  assert_output --partial 'FAIL  no case selected by HC_CASES="fourth"'
  printf '1..1\nok 1 docker 20.10.24: first: one (a) [b] in 10ms\n' > "$BATS_TEST_TMPDIR/report.tap"
  run cases_ran "$BATS_TEST_TMPDIR/report.tap" HC_CASES
  assert_success
  # A misspelled name among good ones selects nothing for that name.
  HC_CASES='first: one (a)|thrid' run cases_ran "$BATS_TEST_TMPDIR/report.tap" HC_CASES
  assert_failure
  assert_output 'FAIL  no case selected by "thrid" of HC_CASES="first: one (a)|thrid": a filter takes the names as the report prints them, or a part of them'
  HC_CASES='first: one (a)|docker 20\.10' run cases_ran "$BATS_TEST_TMPDIR/report.tap" HC_CASES
  assert_success
}

# A name with a variable in it, pasted from the report as bats expands
# it, selects its case in a run of bats itself.
@test "suite: a pasted name with the value of a variable in it selects its case" {
  sed 's/^TEST /@test /' > "$BATS_TEST_TMPDIR/vars.bats" <<'EOF'
TEST "compose $compose_version: up" {
  true
}
TEST "compose $compose_version: down" {
  true
}
EOF
  export compose_version=1.29.2
  HC_CASES='docker 20.10.24: compose 1.29.2: up' case_filter "$BATS_TEST_TMPDIR/vars.bats" "docker 20.10.24: "
  run bats --tap "${filter[@]}" "$BATS_TEST_TMPDIR/vars.bats"
  assert_success
  assert_output $'1..1\nok 1 compose 1.29.2: up'
}

@test "suite: an emulated run fails where it selected no case or a case did not report" {
  console '1..0'
  HC_CASES=fourth run report
  assert_failure
  assert_output --partial 'FAIL  armv7: no case selected by HC_CASES="fourth"'
  console '1..2' 'ok 1 engine: ready in 100ms'
  run report
  assert_failure
  assert_output --partial 'FAIL  armv7: the run ended before every case reported'
  console '1..2' 'ok 1 engine: ready in 100ms' 'ok 2 swarm_shipped: at the image'"'"'s settings in 5ms # skip a benchmark'"'"'s case'
  run report
  assert_success
  assert_line 'ok    armv7: engine: ready (0 s)'
  assert_line 'the armv7 docker run: 1 passed, 0 failed, 1 skipped'
}

@test "suite: a failed case is said again at the report's end, where it failed and its last lines" {
  console '1..3' 'not ok 1 engine: ready in 100ms' '# (in test file docker.bats, line 7)' "#   \`false' failed" \
    '# engine: not ready' 'ok 2 swarm: one task in 5ms' '# swarm: healthy' 'ok 3 stop in 1ms'
  run report
  assert_failure
  assert_equal "$(tail -6 <<< "$output" | head -5)" "the cases that failed, with their last lines:
not ok 1 engine: ready in 100ms
  # (in test file docker.bats, line 7)
  #   \`false' failed
  # engine: not ready"
  console '1..1' 'ok 1 engine: ready in 100ms'
  run report
  refute_output --partial 'the cases that failed'
}

# An engine's client that knows one container, unhealthy: its health log's
# last entry and its last line of output.
fake_engine() {
  case $1 in
    inspect) if [[ $2 == -f ]]; then
        case $3 in *Health.Status*) echo unhealthy ;; *State.Status*) echo "running 0" ;; *) echo 0 ;; esac
      else
        echo '[{"State": {"Health": {"Log": [{"ExitCode": 1, "Output": "Error dial tcp: refused"}]}}}]'
      fi ;;
    logs) echo "data: start 1, application 42" ;;
  esac
}
@test "suite: a wait that fails says what it waited for, then shows the health log and the container's output" {
  local -a engine=(fake_engine)
  run_check() { :; }
  health_bound=1 run expect_health "the fake" c1 healthy
  assert_failure
  assert_line --index 0 'the fake: not healthy in 1 s (unhealthy)'
  assert_line --index 1 --partial 'state: running 0'
  assert_line --index 2 --partial 'last check: {"ExitCode":1,"Output":"Error dial tcp: refused"}'
  assert_line --index 3 --partial 'output: data: start 1, application 42'
  explain_wait() { echo "what the wait saw"; }
  run expect_within "a wait" 0 false
  assert_failure
  assert_output $'a wait: not within 0 s\nwhat the wait saw'
}

# (This case's own calls run out on purpose: it clears their record
# where it checks a call after them, and at its end.)
@test "suite: a call that runs out of its bound says so, and refute does not take it for a failure" {
  local bound_call_change=1
  run bounded sleep 5
  assert_equal "$status" 124
  assert_output 'ran out: sleep 5 (its bound, 1 s)'
  run refute bounded sleep 5
  assert_failure 1
  assert_output --partial 'a call ran out of its bound or did not run, which proves nothing'
  rm "$BATS_TEST_TMPDIR/no-proof"
  run refute bounded false
  assert_success
  # Inside a wait, a call ends with the wait and a moment.
  local bound_moment=1
  poll() { bounded sleep 30; }
  SECONDS=0
  run wait_until 1 poll
  assert_failure 1
  ((SECONDS < 10)) || fail "a poll outlasted its wait: $SECONDS s"
  # A call after its wait's end is still bounded (timeout takes 0 for none).
  wait_end=$((SECONDS - 60)) run bounded sleep 5
  assert_equal "$status" 124
  rm "$BATS_TEST_TMPDIR/no-proof"
}

@test "suite: a wait that would take the case's waits past its timeout fails at once, saying so" {
  local BATS_TEST_TIMEOUT=5
  wait_until 3 true
  SECONDS=0
  run wait_until 3 true
  assert_failure
  assert_output "waits past the case's bound: with this one of 3 s, the case's waits come to 6 s, past its 5 s (BATS_TEST_TIMEOUT)"
  ((SECONDS < 2)) || fail "it waited $SECONDS s"
}

# A case's cleanup that would wait past the case's time: its wait ends
# before bats would end it, saying so, and the case fails for what is left.
@test "suite: a cleanup's wait ends within the case's time, saying so" {
  sed 's/^TEST /@test /' > "$BATS_TEST_TMPDIR/late.bats" <<EOF
BATS_TEST_TIMEOUT=5
source "$source_dir/tests/lib/bats.bash"
case_cleanup() { wait_until 60 false || { echo "left: a container" >&2; return 1; }; }
TEST "a case whose cleanup waits for what never goes" {
  true
}
EOF
  SECONDS=0
  run bats --tap "$BATS_TEST_TMPDIR/late.bats"
  assert_failure
  assert_line 'not ok 1 a case whose cleanup waits for what never goes'
  assert_output --regexp "the cleanup's wait of 60 s cut to the [0-3] s left of the case's 5 s"
  assert_output --partial 'left: a container'
  refute_output --partial 'timeout'
  ((SECONDS < 30)) || fail "the cleanup took $SECONDS s"
}

# A suite file whose failed case made failed calls (a poll's three in a
# row, then one with a value in it), and whose passing case made one.
@test "suite: a failed case's teardown shows the calls that failed, with their values and status" {
  sed 's/^TEST /@test /' > "$BATS_TEST_TMPDIR/calls.bats" <<EOF
source "$source_dir/tests/lib/bats.bash"
TEST "fails" {
  local i where=/no/such/place
  for i in 1 2 3; do bounded false || true; done
  bounded ls "\$where"
}
TEST "passes" {
  bounded false || true
}
EOF
  run bats --tap "$BATS_TEST_TMPDIR/calls.bats"
  assert_failure
  assert_output --partial '# the calls that failed in the case, the last ones:'
  assert_output --regexp '#   status 1 at [0-9]+ s to [0-9]+ s, 3 times: false'
  assert_output --regexp '#   status 2 at [0-9]+ s: ls /no/such/place'
  # Once: the passing case prints none.
  assert_equal "$(grep -c 'the calls that failed' <<< "$output")" 1
}

# A suite file whose checks would pass by accident: calls that run out
# (the client's bound cut to a second) or do not run, in a refute's
# arguments, under run and assert_failure, in a case that otherwise
# passes; a cleanup that finds something left; a job of the case's own
# beside bats's countdown of its timeout.
@test "suite: no check passes by accident: a call that ran out or did not run fails refute, assert_failure and the case" {
  sed 's/^TEST /@test /' > "$BATS_TEST_TMPDIR/accident.bats" <<EOF
BATS_TEST_TIMEOUT=60
source "$source_dir/tests/lib/bats.bash"
call_bound() { echo 1; }
case_cleanup() { case_stop_jobs; [[ \$BATS_TEST_DESCRIPTION != *"leaves"* ]] || { echo "left: a container" >&2; return 1; }; }
TEST "refute over a call that ran out" {
  refute [ "\$(bounded sleep 5)" = failed ]
}
TEST "refute over a call that could not run" {
  refute bounded /no/such/tool
}
TEST "assert_failure of a call that ran out" {
  run bounded sleep 5
  assert_failure
}
TEST "assert_failure after a call that ran out" {
  bounded sleep 5 || true
  run false
  assert_failure
}
TEST "a case that passes with a call that ran out" {
  [[ -z \$(bounded sleep 5 2> /dev/null) ]]
}
TEST "a case that leaves something" {
  true
}
TEST "a refusal (125), a failure and a reader that had enough prove what they say" {
  refute bounded false
  run bounded sh -c 'exit 125'
  assert_failure
  bounded yes | head -1
}
TEST "a job of the case's own ends with it, bats's countdown does not" {
  sleep 300 &
  echo "\$!" > "$BATS_TEST_TMPDIR/job"
}
EOF
  run bats --tap "$BATS_TEST_TMPDIR/accident.bats"
  assert_failure
  assert_equal "$(grep -E '^(not )?ok ' <<< "$output" | sed -E 's/^(not ok|ok) [0-9]+ (.*)/\1: \2/')" \
"not ok: refute over a call that ran out
not ok: refute over a call that could not run
not ok: assert_failure of a call that ran out
not ok: assert_failure after a call that ran out
not ok: a case that passes with a call that ran out
not ok: a case that leaves something
ok: a refusal (125), a failure and a reader that had enough prove what they say
ok: a job of the case's own ends with it, bats's countdown does not"
  assert_output --partial 'a call ran out of its bound or did not run, which proves nothing'
  assert_output --partial 'did not run, status 127: /no/such/tool'
  assert_output --partial 'the command ran out, did not run or was killed, which proves no failure'
  assert_output --partial 'the case passed, but these calls of it ran out or did not run'
  assert_output --partial 'left: a container'
  local job
  job=$(cat "$BATS_TEST_TMPDIR/job") || fail "the case's job was not recorded"
  ! kill -0 "$job" 2> /dev/null || fail "the case's own job outlived it"
}

# A suite file with a call of each way past the client, and the same
# calls through it.
@test "suite: the lint finds every call that gets past the client, and passes those through it" {
  mkdir -p "$BATS_TEST_TMPDIR/src/tests/lib"
  sed 's/^TEST /@test /' > "$BATS_TEST_TMPDIR/src/tests/a.bats" <<'EOF'
TEST "x" {
  timeout 5 podman ps
  run env -u X docker-compose up -d
  "$docker" -H unix:///x.sock ps
  quietly sh deploy/swarm-one-node.sh image
  nsenter --net=/run/netns/n curl -s http://10.0.0.1/
  env X=1 bounded sh deploy/swarm-one-node.sh image
  run bash -c '"$@" ps' - "${engine[@]}"
  command docker ps
  if "$docker" ps; then :; fi
  eval docker ps
  run bash -c 'docker ps'
  "${engine_client[0]}" ps
}
EOF
  mkdir -p "$BATS_TEST_TMPDIR/src/tests/kernel"
  printf '%s\n' '#!/bin/bash' 'systemctl daemon-reload' > "$BATS_TEST_TMPDIR/src/tests/kernel/first-process"
  sed 's/^TEST /@test /' > "$BATS_TEST_TMPDIR/src/tests/b.bats" <<'EOF'
source "$source_dir/tests/engines/helpers.bash"
TEST "y" {
  podman ps
  run bounded env -u X docker-compose up -d
  bounded "$docker" -H unix:///x.sock ps
  quietly bounded sh deploy/swarm-one-node.sh image
  engine_client=("$docker" -H unix:///x.sock)
  "${engine_client[@]}" events > events.log &  # unbounded: a stream
  cat <<'END'
ExecStart=/usr/bin/podman run image
END
  if bounded "$docker" ps; then :; fi
  bounded bash -c 'docker ps'
}
EOF
  run bash "$source_dir/tests/lint/client.sh" "$BATS_TEST_TMPDIR/src"
  assert_failure
  assert_equal "$(grep -c '^FAIL  tests/a.bats:' <<< "$output")" 12
  assert_output --partial 'FAIL  tests/kernel/first-process:2: outside the client (bounded): systemctl daemon-reload'
  assert_equal "$(grep -c '^FAIL  tests/' <<< "$output")" 13
  refute_output --partial 'tests/b.bats'
  rm "$BATS_TEST_TMPDIR/src/tests/a.bats" "$BATS_TEST_TMPDIR/src/tests/kernel/first-process"
  run bash "$source_dir/tests/lint/client.sh" "$BATS_TEST_TMPDIR/src"
  assert_success
  assert_output --regexp '^ok    client: 5 calls .* in 1 files, every one bounded \(1 servers'
}

@test "suite: a file's cases run last first, what comes before them first; a failure names the source file's line" {
  cases_file
  HC_CASE_ORDER=reverse TMPDIR=$BATS_TEST_TMPDIR run in_order "$BATS_TEST_TMPDIR/cases.bats"
  assert_success
  assert_equal "$(sed -n 's/^@test "\([a-z]*\):.*/\1/p' "$output" | paste -sd' ')" "third second first"
  assert_equal "$(head -1 "$output")" 'setup() { :; }'
  # The first case fails at its line 3 of the source (the copy's 9):
  # the reversed run's report names the source's line.
  local copy=$output
  sed -i '3s/true/false/' "$BATS_TEST_TMPDIR/cases.bats"
  HC_CASE_ORDER=reverse TMPDIR=$BATS_TEST_TMPDIR in_order "$BATS_TEST_TMPDIR/cases.bats" > /dev/null
  run bash -c 'bats --tap "$1" | { source "$2" && in_source "$1" "$3"; }' - "$copy" "$source_dir/tests/lib/checks.sh" \
    "$BATS_TEST_TMPDIR/cases.bats"
  assert_output --partial "# (in test file $BATS_TEST_TMPDIR/cases.bats, line 3)"
  refute_output --partial "reversed-cases.bats"
}

# scripts/case on a copy of the tree, whose stages it configures there:
# each name, and the stages it finds for it.
@test "suite: one case by its name: scripts/case finds the stages that run it, a prefix's engine and release keeping theirs" {
  local copy=$BATS_TEST_TMPDIR/src name stages
  mkdir -p "$copy" && cp -r "$source_dir"/{CMakeLists.txt,CMakePresets.json,cmake,scripts,tests} "$copy"/
  while IFS='|' read -r name stages; do
    run "$copy/scripts/case" --list "$name" < /dev/null
    assert_success
    assert_output "== $name: in $stages"
  done <<'EOF'
a damaged state file|engine_suite_docker engine_suite_docker_trixie engine_suite_podman engine_suite_podman_trixie
podman 4.3.1: a damaged state file|engine_suite_podman
docker 20.10.24: compose 1.29.2: up --wait|engine_suite_docker
compose 2.26.1: up --wait|engine_suite_docker_trixie engine_suite_podman_trixie
armv7 docker 26.1.5: swarm_hang: a hung|docker_fleet_arm
docker 20.10.24 manager, ARM devices: placed by platform|docker_fleet_arm
quadlet_day|podman_kernel_armv7 podman_kernel_armv7_trixie
EOF
  run "$copy/scripts/case" --list 'no such case' < /dev/null
  assert_failure
  assert_output --partial 'no case named no such case'
}

@test "suite: the engine suite with a filter that matches nothing fails, naming the filter" {
  [[ $(id -u) == 0 ]] || skip "the engine suite makes namespaces of its own, which needs root"
  missing=$(engine_missing docker 2>/dev/null; true)
  [[ -z $missing ]] || skip "$missing"
  HC_CASES='no such case' run bash "$source_dir/tests/engines/engine-suite.sh" docker /bin/true "$source_dir"
  assert_failure
  assert_output --partial 'FAIL  no case selected by HC_CASES="no such case"'
}
