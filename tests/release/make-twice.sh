#!/usr/bin/env bash
# The release as the suite makes it: scripts/release, signed with a
# throwaway OpenPGP key (no passphrase, in a GNUPGHOME of its own), from the
# project's folder into dist/, then the same release from a copy of the
# sources in a folder of another length, which must give the same bytes;
# then tests/release/check.sh reads both as a customer would. dist/ stays,
# for the engine runs on the ARM kernels.
#
# Usage: make-twice.sh SOURCE_DIR [first|again WORK]   (as root: the release
# starts a Docker engine). With no more arguments, all of it; "first" makes
# dist/ only, keeping the key in the folder WORK; "again" makes the copy's
# release with that key and checks both, then removes WORK. So the engine
# runs take dist/ as soon as it is made.
set -uo pipefail
source_dir=$(cd "$1" && pwd)
cd "$source_dir" || exit 1
source tests/lib/checks.sh
suite_name="the release"
[[ $(id -u) == 0 ]] || unavailable "it starts a Docker engine of its own, which needs root"

# Every time in the release is the commit's. Exported here, with the
# commit's name, because the copy is no git checkout: both releases must
# stamp the same time and revision.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
HC_RELEASE_REVISION=$(git rev-parse HEAD)
export SOURCE_DATE_EPOCH HC_RELEASE_REVISION
# The source label too: by default the checkout's remote, which the copy has
# not.
source_url=$(git remote get-url origin 2>/dev/null || true)

step=${2:-all} work=${3:-}
case $step in
  all) work=$(mktemp -d /tmp/hc-release.XXXXXX) || exit 1 ;;
  first) [[ -n $work ]] && rm -rf "$work" && mkdir -p "$work" || { echo "make-twice.sh: first needs WORK" >&2; exit 2; } ;;
  again) [[ -s $work/gnupg ]] || { echo "make-twice.sh: no key in ${work:-WORK}: run make-twice.sh SOURCE_DIR first WORK" >&2; exit 2; } ;;
  *) echo "usage: make-twice.sh SOURCE_DIR [first|again WORK]" >&2; exit 2 ;;
esac
work=$(cd "$work" && pwd)
# The key's folder at a short path of its own, named in WORK/gnupg:
# gpg-agent's socket is in it, and a Unix socket's path has at most 107
# bytes, which a folder in a deep checkout's build folder passes.
if [[ $step == again ]]; then
  GNUPGHOME=$(cat "$work/gnupg") && [[ $GNUPGHOME == /tmp/hc-gnupg.* && -d $GNUPGHOME ]] ||
    { echo "make-twice.sh: the key's folder named in $work/gnupg is gone" >&2; exit 2; }
else
  GNUPGHOME=$(mktemp -d /tmp/hc-gnupg.XXXXXX) && echo "$GNUPGHOME" > "$work/gnupg" || exit 1
fi
export GNUPGHOME
# The key stays between the two halves; everything goes once the copy's
# release is checked, or when either half fails.
trap 'status=$?; gpgconf --kill all > /dev/null 2>&1
  if [[ $step != first || $status != 0 ]]; then rm -rf "$GNUPGHOME"; [[ $step == first ]] || rm -rf "$work"; fi' EXIT
if [[ $step != again ]]; then
  gpg --batch --quiet --passphrase '' --quick-generate-key "codesys-healthcheck suite <suite@invalid>" \
    ed25519 sign never 2> "$work/gpg.log" || { cat "$work/gpg.log"; exit 1; }
fi
HC_RELEASE_SIGNER=$(gpg --batch --with-colons --list-secret-keys | awk -F: '/^fpr:/ { print $10; exit }')
export HC_RELEASE_SIGNER

if [[ $step != again ]]; then
  scripts/release --sign-with "$HC_RELEASE_SIGNER" --source "$source_url" || exit 1
  [[ $step == all ]] || exit 0
fi
mkdir "$work/a-folder-of-another-length"
tar -c --exclude=./build --exclude=./dist --exclude=./.git --exclude=node_modules . |
  tar -x -C "$work/a-folder-of-another-length"
(cd "$work/a-folder-of-another-length" &&
  scripts/release --sign-with "$HC_RELEASE_SIGNER" --source "$source_url" > "$work/release.log" 2>&1) || { tail -40 "$work/release.log"; exit 1; }
bash tests/release/check.sh . dist "$work/a-folder-of-another-length/dist"
