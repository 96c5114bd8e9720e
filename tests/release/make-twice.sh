#!/usr/bin/env bash
# The release as the suite makes it: scripts/release, signed with a
# throwaway OpenPGP key (no passphrase, in a GNUPGHOME of its own), from the
# project's folder into dist/, then the same release from a copy of the
# sources in a folder of another length, which must give the same bytes;
# then tests/release/check.sh reads both as a customer would. The key and
# the copy go away at its end; dist/ stays, for the engine runs on the ARM
# kernels.
#
# Usage: make-twice.sh SOURCE_DIR   (as root: the release starts a Docker engine)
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

other=$(mktemp -d /tmp/hc-release.XXXXXX)
GNUPGHOME=$other/gnupg
export GNUPGHOME
trap 'gpgconf --kill all > /dev/null 2>&1; rm -rf "$other"' EXIT
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-generate-key "codesys-healthcheck suite <suite@invalid>" \
  ed25519 sign never 2> "$other/gpg.log" || { cat "$other/gpg.log"; exit 1; }
HC_RELEASE_SIGNER=$(gpg --batch --with-colons --list-secret-keys | awk -F: '/^fpr:/ { print $10; exit }')
export HC_RELEASE_SIGNER

scripts/release --sign-with "$HC_RELEASE_SIGNER" --source "$source_url" || exit 1
mkdir "$other/a-folder-of-another-length"
tar -c --exclude=./build --exclude=./dist --exclude=./.git --exclude=node_modules . |
  tar -x -C "$other/a-folder-of-another-length"
(cd "$other/a-folder-of-another-length" &&
  scripts/release --sign-with "$HC_RELEASE_SIGNER" --source "$source_url" > "$other/release.log" 2>&1) || { tail -40 "$other/release.log"; exit 1; }
bash tests/release/check.sh . dist "$other/a-folder-of-another-length/dist"
