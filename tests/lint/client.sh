#!/usr/bin/env bash
# The suites' calls of an engine, systemd, curl, gpg or a deploy script go
# through their client (tests/lib/checks.sh's bounded, which the tools'
# names call): in the bats files and the helpers they source, any such
# call that another program runs (timeout, env, nsenter, xargs, sh),
# named by a path or a variable (the Debian 13 engines' "$docker"), or a
# deploy script run by sh, and not given to bounded, is a finding. A line
# may say why it is not bounded ("# unbounded: WHY", a server that its
# case stops). Prints each finding, or one ok line with the calls it saw.
#
# Usage: client.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: client.sh SOURCE_DIR}" || exit 2
mapfile -t files < <(git ls-files 'tests/*.bats' 'tests/*.bash' 'tests/lib/*.sh' 2>/dev/null ||
  find tests -name '*.bats' -o -name '*.bash' -o -path 'tests/lib/*.sh')
((${#files[@]})) || { echo "FAIL  client: no suite files found"; exit 1; }
awk '
  BEGIN {
    tools = "(docker|podman|systemctl|journalctl|curl|gpg|docker-compose)"
    binary = "(\"?\\$\\{?(docker|podman|dockerd)\\}?\"?|\"\\$\\{engine_client\\[@\\]\\}\"|/usr/s?bin/" tools ")"
    script = "(sh|bash) [^ ;|&]*(deploy/[a-z0-9-]+|/hc/[a-z0-9-]+)\\.sh"
    start = "((^|[;|&({!]|\\$\\()[ \t]*|(\\<then|\\<do|\\<else|\\<run|\\<quietly|\\<bounded|\\<wait_until [^ ]+|\\<expect_true \"[^\"]*\")[ \t]+)"
    wrapper = "\\<(timeout|env|nsenter|xargs|sudo|setsid|unshare|chroot|nohup|stdbuf|flock|exec)\\>"
    client = "(\"\\$\\{engine\\[@\\]\\}\"|run_engine|engine_build)"
    assignments = "([A-Za-z_][A-Za-z_0-9]*=[^ \t]*[ \t]+)*"
  }
  FNR == 1 { heredoc = "" }
  heredoc != "" { if ($0 ~ "^[ \t]*" heredoc "$") heredoc = ""; next }
  {
    line = $0
    if (match(line, /<<-?[ ]*[\047"]?[A-Z_]+[\047"]?/)) {
      heredoc = substr(line, RSTART, RLENGTH); gsub(/[<\047" -]/, "", heredoc)
    }
    if (line ~ /^[ \t]*#/) next
    if (line ~ /# unbounded: /) { exempt++; next }
    sub(/[ \t]+#[ \t].*$/, "", line)
    rest = line
    while (match(rest, start "(" tools "|" binary "|" script "|" client ")([ \t;)]|$)")) { calls++; rest = substr(rest, RSTART + RLENGTH) }
    # A tool that another program runs, unless bounded runs that program.
    rest = line
    while (match(rest, start assignments wrapper "[^;|&]*[ \t](" tools "|" binary "|" script ")([ \t;)]|$)")) {
      m = substr(rest, RSTART, RLENGTH)
      if (m !~ /^[^ \t]*bounded[ \t]/ && m !~ /exec [0-9]*[<>]/) { finding(FILENAME, FNR, $0); break }
      rest = substr(rest, RSTART + RLENGTH)
    }
    # A binary by its path or variable, or a deploy script, where a command starts.
    rest = line
    while (match(rest, start "(" binary "|" script ")([ \t;)]|$)")) {
      m = substr(rest, RSTART, RLENGTH)
      # (The raw client in an array of its own is no call.)
      raw = substr(rest, 1, RSTART - 1) ~ /_client=$/
      if (!raw && m !~ /^[^ \t]*bounded[ \t]/ && m !~ /bounded[ \t]+[^ \t]+[ \t]*$/) { finding(FILENAME, FNR, $0); break }
      rest = substr(rest, RSTART + RLENGTH)
    }
  }
  function finding(file, n, text) { found++; sub(/^[ \t]+/, "", text); printf "FAIL  %s:%d: outside the client (bounded): %s\n", file, n, text }
  END {
    if (found) { printf "FAIL  client: %d calls outside the client\n", found; exit 1 }
    printf "ok    client: %d calls of an engine, systemd, curl, gpg or a deploy script in %d files, every one bounded (%d servers its cases stop)\n", calls, ARGC - 1, exempt
  }
' "${files[@]}"
