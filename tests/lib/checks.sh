# shellcheck shell=bash
# The checks of the shell suites (tests/engines, tests/release,
# tests/kernel), sourced by them: in a suite that is one script, each
# check prints one line, "ok    NAME" or "FAIL  NAME: why", and is counted
# in passed or failed, and the script ends with a line "NAME: N passed, N
# failed"; in a bats file (through tests/lib/bats.bash), bats-support's
# fail ends the case and pass only logs. wait_until polls for a
# condition, bounded; case_filter, in_order and cases_ran serve the
# scripts that run bats files.
# shellcheck source=tests/lib/bounds.sh
source "${BASH_SOURCE[0]%/*}/bounds.sh"
# shellcheck source=tests/lib/client.sh
source "${BASH_SOURCE[0]%/*}/client.sh"
# The tools by their names, each call through the client.
docker() { bounded docker "$@"; }
podman() { bounded podman "$@"; }
docker-compose() { bounded docker-compose "$@"; }
systemctl() { bounded systemctl "$@"; }
journalctl() { bounded journalctl "$@"; }
curl() { bounded curl "$@"; }
gpg() { bounded gpg "$@"; }
passed=0
failed=0
# unavailable WHY: the suite (named in suite_name) cannot run here: a skip
# (exit 77, CTest's SKIP_RETURN_CODE), or under CI (CI=true) a failure.
unavailable() {
  if [[ "${CI:-}" == true ]]; then
    echo "FAIL: ${suite_name:-the suite} cannot run: $*"
    exit 1
  fi
  echo "SKIP: ${suite_name:-the suite} cannot run: $*"
  exit 77
}
# bats_missing: what a suite run by bats lacks here (bats, bats-support,
# bats-assert), as a reason to give; false then, true with nothing printed
# when nothing is missing.
bats_missing() {
  command -v bats > /dev/null || { echo "bats is missing (scripts/install-deps installs it)"; return 1; }
  local library
  for library in bats-support bats-assert; do
    [[ -d /usr/lib/bats/$library ]] || { echo "$library is missing (scripts/install-deps installs it)"; return 1; }
  done
}
# fail returns false, so that a case can stop at its first failure:
# `expect ... || return`.
pass() { passed=$((passed + 1)); printf 'ok    %s\n' "$*"; }
fail() {
  failed=$((failed + 1))
  printf 'FAIL  %s\n' "$*"
  return 1
}
# expect NAME GOT WANT: a failure shows a one-line value as it is, and
# lines as a unified diff from WANT to GOT, before it fails (a failure ends
# a bats case).
expect() {
  if [[ "$2" == "$3" ]]; then
    pass "$1"
  elif [[ "$2$3" != *$'\n'* ]]; then
    fail "$1: got [$2], want [$3]"
  else
    diff -u --label want --label got <(printf '%s\n' "$3") <(printf '%s\n' "$2") | tail -n +3
    fail "$1: (- want, + got above)"
  fi
}
# expect_true NAME COMMAND...
expect_true() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
# tap_note: in a bats setup_file, its input as comment lines of bats's TAP
# report (what failed, shown where the report is read).
tap_note() { sed 's/^/# /' >&3; }
# survivors TEXT: the processes whose command line holds TEXT (a suite's
# own folder), as "PID COMMAND" lines; nothing once a suite has cleaned up.
survivors() {
  local dir args
  for dir in /proc/[0-9]*; do
    [[ ${dir#/proc/} == "$$" || ${dir#/proc/} == "$BASHPID" ]] && continue
    mapfile -d '' -t args 2>/dev/null < "$dir/cmdline" || continue
    [[ "${args[*]}" == *"$1"* ]] && echo "${dir#/proc/} ${args[*]:0:6}"
  done
  return 0
}
# case_filter FILE PREFIX: sets filter to bats's --filter for the cases of
# the .bats FILE whose names as the report prints them (PREFIX, then the
# @test text with its variables, such as $compose_version, expanded as bats
# expands them) match the regex in HC_CASES, or hold it as it is, so that
# a name pasted from the report selects its case; empty where HC_CASES
# is; false where no case of FILE matches.
# shellcheck disable=SC2034  # filter is for the caller
case_filter() {
  local name shown names=()
  filter=()
  [[ -n ${HC_CASES:-} ]] || return 0
  while IFS= read -r name; do
    shown=$name
    while [[ $shown =~ \$\{?([A-Za-z_][A-Za-z_0-9]*)\}? ]]; do
      shown=${shown/"${BASH_REMATCH[0]}"/${!BASH_REMATCH[1]:-}}
    done
    # (bats's --filter takes the name as the file writes it.)
    [[ "$2$shown" =~ $HC_CASES || "$2$shown" == *"$HC_CASES"* ]] && names+=("$(sed 's/[][\.*^$(){}?+|/]/\\&/g' <<< "$name")")
  done < <(sed -nE 's/^@test "(.*)" \{$/\1/p' "$1")
  ((${#names[@]})) || return 1
  filter=(--filter "^($(IFS='|'; echo "${names[*]}"))\$")
}
# in_order FILE: the .bats FILE to run: FILE itself, or where
# HC_CASE_ORDER is "reverse", a copy of it in TMPDIR whose cases come
# last first (what comes before the first @test stays first; the comment
# lines right above a @test, its tags among them, go with it), so that a
# case that leans on what an earlier one left fails. Prints its path. The
# copy's line N is FILE's line that COPY.lines holds at its line N
# (in_source).
in_order() {
  [[ ${HC_CASE_ORDER:-forward} == reverse ]] || { echo "$1"; return; }
  local copy=${TMPDIR:-/tmp}/reversed-${1##*/}
  awk -v map="$copy.lines" '
    BEGIN { n = 0 }
    function add(i, text, nr) { block[i] = block[i] text "\n"; lines[i] = lines[i] nr "\n" }
    function flush(i) { block[i] = block[i] comments; lines[i] = lines[i] numbers; comments = ""; numbers = "" }
    /^@test / { n++; flush(n); add(n, $0, FNR); next }
    /^#/ { comments = comments $0 "\n"; numbers = numbers FNR "\n"; next }
    { flush(n); add(n, $0, FNR) }
    END { flush(n)
      printf "%s", block[0]; printf "%s", lines[0] > map
      for (i = n; i >= 1; i--) { printf "%s", block[i]; printf "%s", lines[i] > map } }' "$1" > "$copy" &&
    echo "$copy"
}
# in_source FILE SOURCE: bats's report on standard input, with the places
# in a reversed copy (FILE, as in_order printed it) of SOURCE as SOURCE's:
# "in test file SOURCE, line M", which a reader can open after the copy
# is gone. FILE that is no copy (SOURCE itself, in the forward order)
# leaves the report as it is.
in_source() {
  [[ $1 != "$2" && -e $1.lines ]] || { cat; return; }
  # (bats names the file as it was given, or relative to its folder.)
  awk -v name="${1##*/}" -v map="$1.lines" -v source="$2" '
    BEGIN { while ((getline nr < map) > 0) line[++n] = nr; gsub(/\./, "\\.", name)
      key = "in test file [^ ,]*" name ", line [0-9]+" }
    { out = ""
      while (match($0, key)) {
        nr = substr($0, RSTART, RLENGTH); sub(/.* /, "", nr)
        out = out substr($0, 1, RSTART - 1) "in test file " source ", line " (nr in line ? line[nr] : nr)
        $0 = substr($0, RSTART + RLENGTH)
      }
      print out $0; fflush() }'
}
# order_note: how the cases are ordered, for the header of a file's run.
order_note() { [[ ${HC_CASE_ORDER:-forward} != reverse ]] || echo " (its cases in reverse order)"; }
# run_cases FILE PREFIX TAP [FOLDER]: the cases of the .bats FILE that
# HC_CASES selects (all where it is empty; none, and status 0, where it
# selects none of FILE's), in HC_CASE_ORDER (a reversed copy in FOLDER, by
# default TMPDIR), each named PREFIX and its @test text, under a header
# that names FILE; their report printed and added to file TAP, its places
# FILE's own lines. The status is bats's.
run_cases() {
  local file
  case_filter "$1" "$2" || return 0
  echo "== $2${1#"${source_dir:-}/"}$(order_note)"
  file=$(TMPDIR=${4:-${TMPDIR:-/tmp}} in_order "$1") || return 1
  BATS_TEST_NAME_PREFIX=$2 bats --tap --timing --show-output-of-passing-tests "${filter[@]}" "$file" |
    in_source "$file" "$1" | tee -a "$3"
  return "${PIPESTATUS[0]}"
}
# cases_ran TAP VARIABLE: whether the bats reports in file TAP ran a case,
# and one for each name of the filter in VARIABLE (its alternatives, split
# at each "|" outside parentheses); else a failure's line for each that
# selected nothing, a misspelled name among good ones too: a run that
# selected nothing proves nothing.
cases_ran() {
  local ran filter_text=${!2:-} status=0 alternative alternatives=() depth=0 part='' char i
  ran=$(sed -nE 's/^(not )?ok [0-9]+ //p' "$1")
  if [[ -z $ran ]]; then
    echo "FAIL  no case selected${filter_text:+ by $2=\"$filter_text\"}: a filter takes the names as the report prints them, or a part of them"
    return 1
  fi
  for ((i = 0; i < ${#filter_text}; i++)); do
    char=${filter_text:i:1}
    case $char in
      '(') depth=$((depth + 1)) ;;
      ')') depth=$((depth - 1)) ;;
      '|') if ((depth == 0)); then alternatives+=("$part"); part=''; continue; fi ;;
    esac
    part+=$char
  done
  [[ -z $filter_text ]] || alternatives+=("$part")
  for alternative in "${alternatives[@]}"; do
    grep -Fq -- "$alternative" <<< "$ran" && continue
    grep -Eq -- "$alternative" <<< "$ran" 2>/dev/null && continue
    echo "FAIL  no case selected by \"$alternative\" of $2=\"$filter_text\": a filter takes the names as the report prints them, or a part of them"
    status=1
  done
  return "$status"
}
# cases_failed TAP: the cases that failed in the bats reports in file TAP,
# each with bats's trace of where it failed and the last lines it printed,
# said again at the end of a run, where a reader of its last lines finds
# them; nothing where every case passed.
cases_failed() {
  awk '
    function flush(  i) {
      if (name == "") return
      print name; for (i = 1; i <= t; i++) print "  " trace[i]
      if (n > 15) print "  # ..."
      for (i = (n > 15 ? n - 14 : 1); i <= n; i++) print "  " last[i % 15]
      name = ""
    }
    /^(not )?ok [0-9]+ / { flush(); if (/^not /) { name = $0; t = 0; n = 0; head = 1 }; next }
    name == "" { next }
    head && /^# (\(| in |  `)/ { trace[++t] = $0; next }
    { head = 0; last[++n % 15] = $0 }
    END { flush() }
  ' "$1" | { IFS= read -r first || return 0; echo "the cases that failed, with their last lines:"; printf '%s\n' "$first"; cat; }
}
# none COMMAND...: COMMAND ran and printed nothing; a call that failed
# proves no emptiness (an engine that does not answer lists nothing).
none() {
  local out
  out=$("$@") || return 1
  [[ -z $out ]]
}
# quietly COMMAND...: COMMAND with its output kept back, shown only when it
# fails.
quietly() {
  local output
  output=$("$@" 2>&1) || { printf '%s\n' "$output"; return 1; }
}
# wait_until SECONDS COMMAND...: polls every poll_interval seconds (0.1
# unless the caller sets it); false when time runs out. A bounded call in
# a poll ends with the wait (wait_end). In a bats case, the waits that it
# has come to (its setup's with it) must fit its timeout
# (BATS_TEST_TIMEOUT), so that each wait that runs out says so before bats
# ends the case: one that would take them past it fails at once, saying
# why. In its teardown (where bats would end a cleanup still running at
# the case's deadline), a wait ends 2 s before that deadline, saying so
# (the case's start: case_began, which setup sets).
wait_until() {
  local wait_end=$((SECONDS + $1)) waited left
  if [[ -n ${BATS_TEST_TMPDIR:-} && -n ${BATS_TEST_TIMEOUT:-} && -z ${BATS_TEARDOWN_STARTED:-} ]]; then
    waited=$(($(cat "$BATS_TEST_TMPDIR/waits" 2>/dev/null || echo 0) + $1))
    echo "$waited" > "$BATS_TEST_TMPDIR/waits"
    if ((waited > BATS_TEST_TIMEOUT)); then
      echo "waits past the case's bound: with this one of $1 s, the case's waits come to $waited s, past its $BATS_TEST_TIMEOUT s (BATS_TEST_TIMEOUT)" >&2
      return 1
    fi
  elif [[ -n ${BATS_TEARDOWN_STARTED:-} && -n ${BATS_TEST_TIMEOUT:-} && -n ${case_began:-} ]]; then
    left=$((BATS_TEST_TIMEOUT - (SECONDS - case_began) - 2))
    ((left > 0)) || left=0
    if (($1 > left)); then
      echo "the cleanup's wait of $1 s cut to the $left s left of the case's $BATS_TEST_TIMEOUT s (BATS_TEST_TIMEOUT)" >&2
      wait_end=$((SECONDS + left))
    fi
  fi
  shift
  until "$@"; do
    ((SECONDS < wait_end)) || return 1
    sleep "${poll_interval:-0.1}"
  done
}
# expect_within LABEL SECONDS COMMAND...: COMMAND comes true within SECONDS
# (wait_until): a pass with the seconds it took, which it leaves in took;
# or a failure that says what it waited for, then what the caller's
# explain_wait shows, where it defines one.
expect_within() {
  local label=$1 bound=$2 begin
  shift 2
  begin=$(date +%s.%N)
  if ! wait_until "$bound" "$@"; then
    # (The failure's headline first, then what the caller's explain_wait
    # shows.)
    local why
    why=$([[ $(type -t explain_wait) != function ]] || explain_wait)
    fail "$label: not within $bound s${why:+$'\n'$why}"
    return 1
  fi
  took=$(awk -v b="$begin" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - b }')
  pass "$label (in $took s)"
}
# fails COMMAND...: COMMAND fails (for expect_true).
fails() { ! "$@"; }
