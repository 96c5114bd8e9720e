#!/usr/bin/env bash
# The suites' calls of an engine, systemd, curl, gpg or a deploy script go
# through their client (tests/lib/checks.sh's bounded, which the tools'
# names call): in the bats files, the helpers they source, the scripts
# that run suites and emulated systems and the release's check, any such
# call that another program runs (timeout, env, nsenter, xargs, sh,
# command, eval), named by a path or a variable (the Debian 13 engines'
# "$docker", "${engine_client[0]}"), a deploy script run by sh, a tool by
# its plain name in a bash -c body (a child shell has none of the
# functions) or in a file without the helpers, and not given to bounded,
# is a finding. A line
# may say why it is not bounded ("# unbounded: WHY", a server that its
# case stops). Prints each finding, or one ok line with the calls it saw.
#
# Usage: client.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: client.sh SOURCE_DIR}" || exit 2
# The suites' files: bats files and their helpers, the shared helpers, the
# scripts that run suites or emulated systems, and the release's check.
suite_files() {
  git ls-files 'tests/*.bats' 'tests/*.bash' 'tests/lib/*.sh' 'tests/engines/*.sh' 'tests/kernel/*' \
    tests/release/check.sh 'bench/*.bats' 2>/dev/null ||
    find tests bench -name '*.bats' -o -name '*.bash' -o -path 'tests/lib/*.sh' -o -path 'tests/engines/*.sh' \
      -o -path 'tests/kernel/*' -o -path tests/release/check.sh 2>/dev/null
}
mapfile -t files < <(suite_files | grep -v '\.\(cpp\|json\|Dockerfile\|txt\)$\|CMakeLists' | sort)
((${#files[@]})) || { echo "FAIL  client: no suite files found"; exit 1; }
# The files that neither source the suite's helpers nor are sourced by a
# file that does (the emulated systems' first processes): there a tool's
# plain name is the tool itself, unbounded.
plain=" $(grep -L -E 'checks\.sh|bats\.bash|helpers\.bash|/hc/(podman|docker)\.bash|client\.sh|engine\.sh|^# shellcheck shell=bash' "${files[@]}" | paste -sd ' ') "
awk -v plain="$plain" '
  BEGIN {
    tools = "(docker|podman|systemctl|journalctl|curl|gpg|docker-compose)"
    binary = "(\"?\\$\\{?(docker|podman|dockerd)\\}?\"?|\"\\$\\{engine_client\\[[@0-9]\\]\\}\"|/usr/s?bin/" tools ")"
    script = "(sh|bash) [^ ;|&]*(deploy/[a-z0-9-]+|/hc/[a-z0-9-]+)\\.sh"
    start = "((^|[;|&({!]|\\$\\()[ \t]*|(\\<then|\\<do|\\<else|\\<if|\\<elif|\\<while|\\<until|\\<run|\\<quietly|\\<bounded|\\<wait_until [^ ]+|\\<expect_true \"[^\"]*\")[ \t]+)"
    wrapper = "(\\<(timeout|env|nsenter|xargs|sudo|setsid|unshare|chroot|nohup|stdbuf|flock|exec|command|eval)\\>|\\<(ba)?sh -c)"
    client = "(\"\\$\\{engine\\[@\\]\\}\"|run_engine|engine_build)"
    assignments = "([A-Za-z_][A-Za-z_0-9]*=[^ \t]*[ \t]+)*"
  }
  FNR == 1 { heredoc = ""; joined = ""; bare = index(plain, " " FILENAME " ") > 0 }
  heredoc != "" { if ($0 ~ "^[ \t]*" heredoc "$") heredoc = ""; next }
  # A command continued over several lines (a backslash at the end, or a
  # quote still open) is read as one, from its first.
  joined == "" && /^[ \t]*#/ { next }
  {
    if (joined == "") first = FNR
    cur = $0
    more = cur ~ /\\$/
    if (more) cur = substr(cur, 1, length(cur) - 1)
    joined = joined cur " "
    if (more || scan(joined)) next
    text = joined; line = stripped; joined = ""; n = first
    if (match(text, /<<-?[ ]*[\047"]?[A-Z_]+[\047"]?/)) {
      heredoc = substr(text, RSTART, RLENGTH); gsub(/[<\047" -]/, "", heredoc)
    }
    bad = 0
    if (text ~ /# unbounded: /) { exempt++; next }
    rest = line
    while (match(rest, start "(" tools "|" binary "|" script "|" client ")([ \t;)]|$)")) { calls++; rest = substr(rest, RSTART + RLENGTH) }
    # A tool that another program runs, unless bounded runs that program.
    rest = line
    while (match(rest, start assignments wrapper "[^;|&]*[ \t](" tools "|" binary "|" script ")([ \t;)]|$)")) {
      m = substr(rest, RSTART, RLENGTH)
      if (m !~ "bounded[ \t]+" assignments wrapper && m !~ /exec [0-9]*[<>]/) { bad = 1; break }
      rest = substr(rest, RSTART + RLENGTH)
    }
    # The client (bounded, or the engine array that starts with it) run by
    # another program, which finds no such function.
    if (match(line, start assignments wrapper "[^;|&]*[ \t](bounded|\"\\$\\{engine\\[@\\]\\}\")([ \t]|$)")) {
      m = substr(line, RSTART, RLENGTH)
      if (m !~ "bounded[ \t]+" assignments wrapper) bad = 1
    }
    # A binary by its path or variable, or a deploy script, where a command starts.
    rest = line
    while (match(rest, start "(" binary "|" script ")([ \t;)]|$)")) {
      m = substr(rest, RSTART, RLENGTH)
      # (The raw client in an array of its own is no call.)
      raw = substr(rest, 1, RSTART - 1) ~ /_client=$/
      if (!raw && m !~ "bounded[ \t]+" assignments "(" binary "|" script ")") { bad = 1; break }
      rest = substr(rest, RSTART + RLENGTH)
    }
    # A tool by its plain name in a bash -c or sh -c body, where the
    # functions that bound it are not (a child shell gets none of them),
    # unless bounded runs that shell.
    rest = text
    while (match(rest, "(\\<bounded[ \t]+" assignments ")?\\<(ba)?sh -c \047[^\047]*\047")) {
      m = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
      body = m; sub(/^[^\047]*\047/, "", body)
      if (m !~ /^bounded/ && body ~ start tools "([ \t;)]|$)") { bad = 1; break }
    }
    # In a file without the helpers, a tool by its plain name.
    if (bare && match(line, start assignments tools "([ \t;)]|$)")) {
      m = substr(line, RSTART, RLENGTH)
      if (m !~ "bounded[ \t]+" assignments tools) bad = 1
    }
    if (bad) finding(FILENAME, n, text)
  }
  # scan(TEXT): whether a quote is still open at the end of TEXT; sets stripped
  # to TEXT without what its single quotes hold (which runs elsewhere: a
  # bash -c under bounded) and without its comment.
  function scan(text,   i, c, sq, dq, prev) {
    stripped = ""; sq = 0; dq = 0; prev = " "
    for (i = 1; i <= length(text); i++) {
      c = substr(text, i, 1)
      if (sq) { if (c == "\047") { sq = 0; stripped = stripped c }; continue }
      if (c == "\\") { stripped = stripped substr(text, i, 2); i++; prev = "x"; continue }
      if (dq) { if (c == "\"") dq = 0 }
      else if (c == "\047") sq = 1
      else if (c == "\"") dq = 1
      else if (c == "#" && prev ~ /[ \t]/) break
      stripped = stripped c; prev = c
    }
    return sq || dq
  }
  function finding(file, n, text) { found++; sub(/^[ \t]+/, "", text); gsub(/[ \t]+/, " ", text); printf "FAIL  %s:%d: outside the client (bounded): %s\n", file, n, text }
  END {
    if (found) { printf "FAIL  client: %d calls outside the client\n", found; exit 1 }
    printf "ok    client: %d calls of an engine, systemd, curl, gpg or a deploy script in %d files, every one bounded (%d servers its cases stop)\n", calls, ARGC - 1, exempt
  }
' "${files[@]}"
