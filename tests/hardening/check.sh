#!/usr/bin/env bash
# The hardening of a target's programs, read from the files themselves
# (readelf and nm of binutils read every target's ELF): it reads the
# programs and our own objects, and changes nothing.
# - a static PIE (ELF type DYN, no INTERP) on x86_64 and arm64, a static
#   EXEC on armv7, whose C library cannot make a static PIE;
# - GNU_RELRO, and where there is a dynamic section, BIND_NOW (FLAGS) and
#   NOW (FLAGS_1): every relocation done at start, then read-only;
# - GNU_STACK not executable;
# - each of our libraries and each program's own object has functions with
#   a stack canary (it references __stack_chk_fail; a library's objects
#   without a buffer or an address taken need none), and at least one of
#   them calls a fortified C library function (__*_chk): the compiler's
#   hardening reached our own code, not only the C library's;
# - on x86_64 and arm64, what the programs carry of control-flow
#   protection is printed (the property note is there only when every
#   object of the link has it).
#
# Usage: check.sh TARGET PROGRAM... -- OBJECT...   (TARGET x86_64, armv7 or
# arm64; OBJECTs are the programs' own .o files and our static libraries)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
suite_name="hardening"
target=$1
shift
programs=()
while (($# > 0)) && [[ $1 != -- ]]; do programs+=("$1"); shift; done
shift
objects=("$@")
((${#programs[@]} > 0 && ${#objects[@]} > 0)) || { echo "usage: check.sh TARGET PROGRAM... -- OBJECT..."; exit 2; }
for tool in readelf nm; do
  command -v $tool > /dev/null || unavailable "$tool is missing (binutils)"
done
case $target in
  x86_64 | arm64) want_type=DYN ;;
  armv7) want_type=EXEC ;;
  *) echo "check.sh: no such target $target"; exit 2 ;;
esac

for program in "${programs[@]}"; do
  p=$(basename "$program")
  expect "$target $p: ELF type" "$(readelf -hW "$program" | awk '/^  Type:/ { print $2 }')" "$want_type"
  expect "$target $p: no INTERP (static)" "$(readelf -lW "$program" | grep -c ' INTERP ')" 0
  expect_true "$target $p: GNU_RELRO" bash -c "readelf -lW '$program' | grep -q ' GNU_RELRO '"
  stack=$(readelf -lW "$program" | awk '$1 == "GNU_STACK" { print $(NF-1) }')
  expect "$target $p: GNU_STACK, not executable" "$stack" RW
  dynamic=$(readelf -dW "$program")
  if [[ $dynamic == *"no dynamic section"* ]]; then
    expect "$target $p: no dynamic section, as a static EXEC has none" "$want_type" EXEC
  else
    expect_true "$target $p: BIND_NOW" grep -q '(FLAGS) *BIND_NOW' <<< "$dynamic"
    expect_true "$target $p: FLAGS_1 NOW" grep -Eq '\(FLAGS_1\) *Flags:.* NOW' <<< "$dynamic"
  fi
  if [[ $target != armv7 ]]; then
    feature=$(readelf -nW "$program" | grep -Eo '(x86|AArch64) feature: .*' || true)
    echo "      $target $p: control-flow property note: ${feature:-none}"
  fi
done

fortified=()
for object in "${objects[@]}"; do
  o=$(basename "$object")
  undefined=$(nm -u "$object" 2>/dev/null) || { fail "$target $o: nm cannot read it"; continue; }
  expect_true "$target $o: has stack canaries" grep -qw __stack_chk_fail <<< "$undefined"
  grep -Eq ' __[a-z0-9_]+_chk$' <<< "$undefined" && fortified+=("$o")
done
expect_true "$target: our own code calls fortified functions (${fortified[*]:-none})" \
  test ${#fortified[@]} -gt 0

echo "hardening $target: $passed passed, $failed failed"
((failed == 0))
