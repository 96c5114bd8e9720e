#!/usr/bin/env bash
# Checks a release's dist/ as a customer and an auditor would:
# - every file is in SHA256SUMS and matches it;
# - every tarball and every image holds the third-party notices, with every
#   licence text they name by its place on a Debian system in full;
# - each relink archive's ./relink OUT, with the stock toolchain, gives the
#   released programs byte for byte;
# - the released programs are hardened (tests/hardening/check.sh on them
#   and on the relink archive's objects; Debian's checksec agrees on NX,
#   PIE and RELRO);
# - each SBOM is valid CycloneDX 1.5 (the CycloneDX library's strict JSON
#   validator, npm packages pinned by package-lock.json, run by node), names
#   the tarball's programs by their SHA-256 and every library by the package
#   URL that dpkg's data gives (distro and upstream source included), and
#   the C library at the native one's version;
# - the OCI archive, pushed with skopeo to a registry of our own on
#   loopback (Debian's docker-registry, private storage), gives with
#   `docker pull --platform P` an image of each platform whose healthcheck
#   --help runs (through binfmt) and whose HEALTHCHECK is in exec form.
# - every image, its manifest and the OCI index carry the same labels and
#   annotations (the standard OCI keys; version, revision, time and
#   licences as the release's), in the archives and through the registry;
# - SHA256SUMS.asc verifies with the signer's public key alone and fails
#   for a changed SHA256SUMS; pushed with skopeo copy --all --sign-by to the
#   registry (a file:// lookaside store), Podman under a policy that
#   requires that key pulls the image for every platform and refuses an
#   unsigned one and one signed by another key.
# With ANOTHER_DIST, also that both releases have the same SHA256SUMS.
#
# Usage: check.sh SOURCE_DIR DIST [ANOTHER_DIST]   (as root: it starts a
# Docker engine of its own; HC_RELEASE_SIGNER, the fingerprint of the key
# that signed it, in GNUPGHOME; SOURCE_DATE_EPOCH and HC_RELEASE_REVISION as
# the release had them, the commit of SOURCE_DIR by default)
set -uo pipefail
source_dir=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
another=${3:-}
export LC_ALL=C

source "$source_dir/tests/lib/checks.sh"

source "$source_dir/tests/lib/engine.sh"
engine_isolate docker "$@"
work=$(mktemp -d /tmp/hc-release-check.XXXXXX)
cleanup() {
  engine_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT

version=$(sed -n 's/^project(codesys-healthcheck VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
name=codesys-healthcheck-$version
targets=()  # the targets' names, from the one list of them
for row in "${engine_platforms[@]}"; do
  read -r _ target _ <<< "$row"
  targets+=("$target")
done
notices=share/doc/codesys-healthcheck/THIRD-PARTY-NOTICES

# licence_text NOTICES FILE: the text that NOTICES carries under FILE's
# heading, up to the next rule.
licence_text() {
  awk -v heading="Licence text: $2, as follows." '
    $0 == heading { on = 1; getline; next }
    on && /^=+$/ && length($0) == 79 { exit }
    on { print }' "$1"
}

# dpkg_purl PURL: the package URL that dpkg's data gives for the package
# that PURL names (by its name and arch).
purl_enc() { sed 's/%/%25/g; s/+/%2B/g; s/:/%3A/g; s/@/%40/g'; }
dpkg_purl() {
  local name arch version source sversion upstream=
  name=$(sed -E 's|^pkg:deb/debian/([^@]*)@.*|\1|; s/%2B/+/g; s/%3A/:/g; s/%25/%/g' <<< "$1")
  arch=$(sed -E 's/.*[?&]arch=([^&]*).*/\1/' <<< "$1")
  IFS='|' read -r version source sversion < <(
    dpkg-query -W -f '${Version}|${source:Package}|${source:Version}\n' "$name:$arch")
  if [[ $source != "$name" && $sversion == "$version" ]]; then
    upstream="&upstream=$(purl_enc <<< "$source")"
  elif [[ $source != "$name" ]]; then
    upstream="&upstream=$(purl_enc <<< "$source@$sversion")"
  fi
  echo "pkg:deb/debian/$(purl_enc <<< "$name")@$(purl_enc <<< "$version")?arch=$arch&distro=$(
    . /etc/os-release && echo "$ID-$VERSION_ID")$upstream"
}

# signed_images: the OCI archive pushed with skopeo copy --all, signed by
# the release's key, by another key and not at all, to three repositories
# of the registry, whose signatures go to a file:// lookaside store (set in
# registries.d, under a HOME of the check's own); then Podman, under a
# policy that accepts the registry's images only if signed by the release's
# key, pulls the first for every platform and refuses the others.
signed_images() {
  local home=$work/home store=$work/lookaside other=$work/other-gnupg podman_dir=$work/podman
  local source other_key row platform repository
  mkdir -p "$home/.config/containers/registries.d" "$store" "$podman_dir"
  printf 'docker:\n  %s:\n    lookaside: file://%s\n    lookaside-staging: file://%s\n' \
    "$registry" "$store" "$store" > "$home/.config/containers/registries.d/hc-suite.yaml"
  mkdir -m 0700 "$other"
  GNUPGHOME=$other gpg --batch --quiet --passphrase '' --quick-generate-key "another <another@invalid>" \
    ed25519 sign never 2>> "$work/gpg.log"
  other_key=$(GNUPGHOME=$other gpg --batch --with-colons --list-secret-keys | awk -F: '/^fpr:/ { print $10; exit }')
  source=oci-archive:$dist/$name-oci.tar:$version
  push() {
    local repository=$1
    shift
    if HOME=$home engine_private skopeo copy -q --all --dest-tls-verify=false "$@" "$source" \
      "docker://$registry/$repository:$version" > "$work/skopeo.log" 2>&1; then
      pass "skopeo copy --all $* to $repository"
    else
      cat "$work/skopeo.log"
      fail "skopeo copy --all $* to $repository"
    fi
  }
  push signed --sign-by "$signer"
  GNUPGHOME=$other push other-key --sign-by "$other_key"
  push unsigned
  expect_true "the lookaside store holds signatures of both signed repositories" \
    bash -c "compgen -G '$store/signed@sha256=*/signature-1' > /dev/null &&
             compgen -G '$store/other-key@sha256=*/signature-1' > /dev/null"

  # The release's repositories signed by its key; any other image taken as
  # before, as the manual's policy has it.
  push runtime
  jq -n --arg registry "$registry" --arg key "$work/release-key.gpg" '
    [{type: "signedBy", keyType: "GPGKeys", keyPath: $key, signedIdentity: {type: "matchRepository"}}] as $signed |
    {default: [{type: "insecureAcceptAnything"}],
     transports: {docker: {($registry + "/signed"): $signed, ($registry + "/unsigned"): $signed,
                           ($registry + "/other-key"): $signed}}}' \
    > "$work/policy.json"
  printf '[engine]\nevents_logger = "file"\nevents_logfile_path = "%s"\n' "$podman_dir/events.log" \
    > "$podman_dir/containers.conf"
  podman_pull() {
    # (not the Docker engine's client configuration, which has no auth file)
    (unset DOCKER_CONFIG
      HOME=$home CONTAINERS_CONF=$podman_dir/containers.conf engine_private "$podman" \
        --root "$podman_dir/root" --runroot "$podman_dir/runroot" --tmpdir "$podman_dir/tmp" \
        pull -q --tls-verify=false --signature-policy "$work/policy.json" "$@" > "$work/podman.log" 2>&1)
  }
  for row in "${engine_platforms[@]}"; do
    read -r platform _ <<< "$row"
    if podman_pull --platform "$platform" "$registry/signed:$version"; then
      pass "podman pull --platform $platform of the image signed by the release's key"
    else
      cat "$work/podman.log"
      fail "podman pull --platform $platform of the image signed by the release's key"
    fi
  done
  for repository in unsigned other-key; do
    podman_pull --platform linux/amd64 "$registry/$repository:$version"
    expect_true "podman pull of the $repository image is refused [$(tail -1 "$work/podman.log")]" \
      grep -q 'Source image rejected' "$work/podman.log"
  done
  if podman_pull --platform linux/amd64 "$registry/runtime:$version"; then
    pass "podman pull of an unsigned image of another repository (a runtime's own) is taken"
  else
    cat "$work/podman.log"
    fail "podman pull of an unsigned image of another repository (a runtime's own) is taken"
  fi
  GNUPGHOME=$other gpgconf --kill all > /dev/null 2>&1
}

# --- the sums ------------------------------------------------------------------
expect_true "SHA256SUMS verifies" bash -c "cd '$dist' && sha256sum -c --quiet SHA256SUMS"
expect "SHA256SUMS lists every file of dist/ but itself and its signature" \
  "$(find "$dist" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | grep -vx -e SHA256SUMS -e SHA256SUMS.asc | tr '\n' ' ')" \
  "$(awk '{ print $2 }' "$dist/SHA256SUMS" | sort | tr '\n' ' ')"
if [[ -n $another ]]; then
  expect_true "another folder's release has the same SHA256SUMS" \
    cmp -s "$dist/SHA256SUMS" "$another/SHA256SUMS"
  diff "$dist/SHA256SUMS" "$another/SHA256SUMS"
fi

# --- the signature ---------------------------------------------------------------
signer=${HC_RELEASE_SIGNER:-}
if [[ -n $signer ]]; then
  # What an operator has: the public key, published out of band, and
  # gpgv with that key alone as its keyring, as the manual verifies (gpg
  # --verify would take a good signature by any key in the keyring).
  gpg --batch --export "$signer" > "$work/release-key.gpg"
  verify() { gpgv --keyring "$work/release-key.gpg" "$@" 2>> "$work/gpg.log"; }
  expect_true "SHA256SUMS.asc verifies SHA256SUMS with gpgv and the public key alone" \
    verify "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS"
  sed '1s/^\(.\)/\1\1/' "$dist/SHA256SUMS" > "$work/SHA256SUMS.changed"
  expect_true "SHA256SUMS.asc fails for a changed SHA256SUMS" fails verify "$dist/SHA256SUMS.asc" "$work/SHA256SUMS.changed"
  # A good signature by another key, which that key's own keyring would
  # call good, is refused.
  stranger=$work/stranger
  if mkdir -m 0700 "$stranger" &&
    GNUPGHOME=$stranger gpg --batch --quiet --passphrase '' --quick-generate-key "a stranger <stranger@invalid>" \
      ed25519 sign never 2>> "$work/gpg.log" &&
    GNUPGHOME=$stranger gpg --batch --yes --detach-sign --armor -o "$work/SHA256SUMS.stranger.asc" "$dist/SHA256SUMS" 2>> "$work/gpg.log" &&
    GNUPGHOME=$stranger gpg --batch --verify "$work/SHA256SUMS.stranger.asc" "$dist/SHA256SUMS" 2>> "$work/gpg.log"; then
    expect_true "a signature of SHA256SUMS by another key, good in its own keyring, is refused by gpgv with the vendor's key" \
      fails verify "$work/SHA256SUMS.stranger.asc" "$dist/SHA256SUMS"
  else
    fail "no good signature of SHA256SUMS by another key to try"
  fi
  GNUPGHOME=$stranger gpgconf --kill all > /dev/null 2>&1
  ((failed == 0)) || cat "$work/gpg.log"
else
  fail "no HC_RELEASE_SIGNER: the signature cannot be checked"
fi

# --- the labels -------------------------------------------------------------------
# Those whose value the release fixes: the commit, its time, the version,
# and the licences (ours and those of what any target links in).
revision=${HC_RELEASE_REVISION:-$(git -C "$source_dir" rev-parse HEAD)}
licenses=$(jq -r '.components[] | select(.type == "library") | .licenses[0].expression' \
  "$dist"/*.cdx.json | sort -u | tr '\n' '|' | sed 's/|$//; s/|/ AND /g')
want_labels=$(jq -cnS --arg v "$version" --arg r "$revision" --arg l "LicenseRef-codesys-healthcheck AND $licenses" \
  --arg c "$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}" +%Y-%m-%dT%H:%M:%SZ)" \
  '{title: "codesys-healthcheck", version: $v, revision: $r, created: $c, licenses: $l,
    description: true, vendor: true}')
# fixed_labels LABELS: the fixed ones, and whether description and vendor are there.
fixed_labels() {
  jq -cS 'with_entries(.key |= ltrimstr("org.opencontainers.image.")) |
    {title, version, revision, created, licenses,
     description: (.description | length > 0), vendor: (.vendor | length > 0)}' <<< "$1"
}
labels=  # the first image's, which every other carrier must repeat

for target in "${targets[@]}"; do
  tarball=$dist/$name-linux-$target.tar.gz
  t=$work/$target
  mkdir -p "$t/tarball" "$t/relink" "$t/image"

  # --- notices ---------------------------------------------------------------
  tar -xzf "$tarball" -C "$t/tarball"
  top=$t/tarball/$name-linux-$target
  expect_true "$target tarball: $notices" test -s "$top/$notices"
  expect_true "$target tarball: the notices name c-ares, the C library, the GCC runtime and the JSON library" \
    bash -c "grep -q 'Package: libc-ares-dev' '$top/$notices' && grep -q 'Licence: LGPL-2.1-or-later' '$top/$notices' &&
             grep -q 'GCC-exception-3.1' '$top/$notices' && grep -q 'Package: nlohmann-json3-dev' '$top/$notices'"
  # Every licence text that the notices name by its place on a Debian
  # system is in them, in full, as Debian's base-files has it.
  while read -r licence; do
    expect_true "$target tarball: the notices hold $licence in full" \
      cmp -s <(licence_text "$top/$notices" "$(realpath "$licence")") <(cat "$licence"; echo)
  done < <(grep -o '/usr/share/common-licenses/[A-Za-z0-9][A-Za-z0-9.+_-]*' "$top/$notices" |
    sed 's/\.*$//' | sort -u)
  tar -xf "$dist/$name-linux-$target.image.tar" -C "$t/image"
  found=
  for layer in $(jq -r '.[0].Layers[]' "$t/image/manifest.json"); do
    if tar -xf "$t/image/$layer" -C "$t/image" "usr/$notices" 2>/dev/null; then found=1; fi
  done
  expect_true "$target image: /usr/$notices, the same as the tarball's" \
    bash -c "[[ -n '$found' ]] && cmp -s '$t/image/usr/$notices' '$top/$notices'"
  image_labels=$(jq -cS '.config.Labels // {}' "$t/image/$(jq -r '.[0].Config' "$t/image/manifest.json")")
  expect "$target image: its labels" "$(fixed_labels "$image_labels")" "$want_labels"
  [[ -n $labels ]] || labels=$image_labels
  expect "$target image: the same labels as the others" "$image_labels" "$labels"

  # --- relinking ---------------------------------------------------------------
  tar -xzf "$dist/$name-linux-$target-relink.tar.gz" -C "$t/relink"
  if "$t/relink/$name-linux-$target-relink/relink" "$t/relinked" > "$t/relink.log" 2>&1; then
    for program in healthcheck service; do
      expect_true "$target relink: $program is the released one, byte for byte" \
        cmp "$t/relinked/$program" "$top/bin/$program"
    done
  else
    cat "$t/relink.log"
    fail "$target relink: ./relink failed"
  fi

  # --- hardening ------------------------------------------------------------
  # The released programs, stripped, and the relink archive's objects and
  # our own libraries, where the canaries and fortified calls can be seen.
  kit=$t/relink/$name-linux-$target-relink
  own_libraries=$(find "$kit/lib" -name '*.a' ! -name libcares.a | sort)
  # shellcheck disable=SC2086
  expect_true "$target hardening: the released programs and the relink archive's objects" \
    bash "$source_dir/tests/hardening/check.sh" "$target" "$top/bin/healthcheck" "$top/bin/service" -- \
    "$kit"/healthcheck/*.o "$kit"/service/*.o $own_libraries
  # Debian's checksec on what it can judge of a stripped static program
  # (its canary and fortify verdicts read symbol tables, which a stripped
  # program has not: check.sh reads the objects for those).
  if [[ $target == armv7 ]]; then
    want_checksec='{"nx":"yes","pie":"no","relro":"partial"}'
  else
    want_checksec='{"nx":"yes","pie":"yes","relro":"full"}'
  fi
  command -v checksec > /dev/null || fail "checksec is missing (scripts/install-deps installs it)"
  for program in healthcheck service; do
    expect "$target $program: checksec's NX, PIE and RELRO" \
      "$(checksec --file="$top/bin/$program" --output=json 2>/dev/null | jq -cS '.[] | {nx, pie, relro}')" \
      "$want_checksec"
  done

  # --- the SBOM against the tarball --------------------------------------------
  sbom=$dist/$name-linux-$target.cdx.json
  for program in healthcheck service; do
    expect "$target SBOM: $program's SHA-256 is the tarball's" \
      "$(jq -r --arg p "$program" '.components[] | select(.name == $p) | .hashes[0].content' "$sbom")" \
      "$(sha256sum "$top/bin/$program" | awk '{ print $1 }')"
  done
  expect "$target SBOM: every library has a version, a Debian package URL and a licence" \
    "$(jq '[.components[] | select(.type == "library") |
            select((.version | length) > 0 and (.purl | startswith("pkg:deb/debian/")) and
                   (.licenses[0].expression | length) > 0)] | length' "$sbom")" \
    "$(jq '[.components[] | select(.type == "library")] | length' "$sbom")"
  # Each package URL as dpkg gives its parts: the package of that name and
  # architecture, its version, its source package (and the source's version
  # where that differs) and the distribution.
  purls=$(jq -r '.components[] | select(.type == "library") | .purl' "$sbom")
  expect "$target SBOM: every package URL is dpkg's, with distro and upstream" \
    "$purls" "$(while read -r purl; do dpkg_purl "$purl"; done <<< "$purls")"
  expect "$target SBOM: the C library's version is the native one's, libc6-dev $(dpkg-query -W -f '${Version}' libc6-dev:amd64)" \
    "$(jq -r '.components[] | select(any(.properties[]?; .name == "debian:source" and .value == "glibc")) | .version' "$sbom")" \
    "$(dpkg-query -W -f '${Version}' libc6-dev:amd64)"
  expect "$target SBOM: healthcheck depends on c-ares, the C library, the GCC runtime and the JSON library" \
    "$(jq -r '.dependencies[] | select(.ref == "healthcheck") | .dependsOn[]' "$sbom" |
      sed -E 's|pkg:deb/debian/([^@]*)@.*|\1|' | sed -E 's/-(armhf|arm64)-cross$//' | tr '\n' ' ')" \
    "libc-ares-dev libc6-dev libgcc-12-dev libstdc%2B%2B-12-dev nlohmann-json3-dev "
done

# --- the SBOMs against the schema ----------------------------------------------
if command -v node > /dev/null && command -v npm > /dev/null; then
  cp "$source_dir"/tests/release/sbom/{package.json,package-lock.json,validate.mjs} "$work/"
  if (cd "$work" && npm ci --no-audit --no-fund --loglevel=error > npm.log 2>&1); then
    for target in "${targets[@]}"; do
      expect_true "$target SBOM: valid CycloneDX 1.5 (strict JSON validator)" \
        node "$work/validate.mjs" "$dist/$name-linux-$target.cdx.json"
    done
  else
    cat "$work/npm.log"
    fail "npm ci of the CycloneDX library failed"
  fi
else
  fail "no node and npm to validate the SBOMs (scripts/install-deps installs them)"
fi

# --- the OCI archive's annotations ----------------------------------------------
mkdir "$work/oci"
tar -xf "$dist/$name-oci.tar" -C "$work/oci"
blob_of() { cat "$work/oci/blobs/${1/://}"; }
index=$(blob_of "$(jq -r '.manifests[0].digest' "$work/oci/index.json")")
expect "OCI archive: the index's annotations are the images' labels" \
  "$(jq -cS '.annotations // {}' <<< "$index")" "$labels"
for digest in $(jq -r '.manifests[].digest' <<< "$index"); do
  expect "OCI archive: manifest $digest: its annotations are the image's labels" \
    "$(blob_of "$digest" | jq -cS '.annotations // {}')" "$labels"
done

# --- one image for all devices, through a registry -----------------------------
registry=
for tool in docker-registry skopeo; do
  command -v $tool > /dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
for _ in 1 2 3 4 5; do  # a free port on loopback
  port=$((20000 + RANDOM % 20000))
  engine_registry 127.0.0.1:$port "$work/registry" > "$work/registry.log" && { registry=127.0.0.1:$port; break; }
done
if [[ -z $registry ]]; then
  cat "$work/registry.log"
  fail "the registry did not start"
elif ! engine_start docker; then
  fail "the Docker engine did not start"
else
  ref=$registry/codesys-healthcheck:$version
  if engine_private skopeo copy -q --all --dest-tls-verify=false "oci-archive:$dist/$name-oci.tar:$version" \
    "docker://$ref" > "$work/skopeo.log" 2>&1; then
    pass "skopeo copy --all of the OCI archive to the registry"
  else
    cat "$work/skopeo.log"
    fail "skopeo copy --all of the OCI archive to the registry"
  fi
  expect "registry: the index's annotations" \
    "$(engine_private skopeo inspect --raw --tls-verify=false "docker://$ref" | jq -cS '.annotations // {}')" \
    "$labels"
  for row in "${engine_platforms[@]}"; do
    read -r platform target _ <<< "$row"
    engine_binfmt "$row" || { fail "$platform: no binfmt handler"; continue; }
    if "${engine[@]}" pull -q --platform "$platform" "$ref" > /dev/null 2>&1; then
      expect "registry: docker pull --platform $platform gives that platform" \
        "$(engine_image_platform "$ref")" "$platform"
      expect "registry: $platform image: HEALTHCHECK in exec form, user 65532" \
        "$("${engine[@]}" image inspect "$ref" | jq -c '.[0].Config | [.Healthcheck.Test[0], .User]')" \
        '["CMD","65532:65532"]'
      help=$("${engine[@]}" run --rm --pull never --platform "$platform" --network none \
        --entrypoint /usr/local/bin/healthcheck "$ref" --help 2>&1)
      expect "registry: $platform image: healthcheck --help runs" "$(head -1 <<< "$help")" "Usage:"
      expect "registry: $platform image: its labels" \
        "$("${engine[@]}" image inspect "$ref" | jq -cS '.[0].Config.Labels')" "$labels"
      "${engine[@]}" rmi "$ref" > /dev/null 2>&1
    else
      fail "registry: docker pull --platform $platform"
    fi
  done
fi

# --- signed images, for Podman's policy -------------------------------------------
if [[ -n $registry && -n $signer ]]; then
  signed_images
fi

echo "release: $passed passed, $failed failed"
((failed == 0))
