#!/usr/bin/env bash
# Checks a release's dist/ as a customer and an auditor would:
# - every file is in SHA256SUMS and matches it;
# - every tarball and every image holds the third-party notices, with every
#   licence text they name by its place on a Debian system in full;
# - each relink archive's ./relink OUT, with the stock toolchain, gives the
#   released programs byte for byte;
# - each SBOM is valid CycloneDX 1.5 (the CycloneDX library's strict JSON
#   validator, npm packages pinned by package-lock.json, run by node), names
#   the tarball's programs by their SHA-256 and every library by the package
#   URL that dpkg's data gives (distro and upstream source included), and
#   the C library at the native one's version;
# - the OCI archive, pushed with skopeo to a registry of our own on
#   loopback (Debian's docker-registry, private storage), gives with
#   `docker pull --platform P` an image of each platform whose healthcheck
#   --help runs (through binfmt) and whose HEALTHCHECK is in exec form.
# With ANOTHER_DIST, also that both releases have the same SHA256SUMS.
#
# Usage: check.sh SOURCE_DIR DIST [ANOTHER_DIST]   (as root: it starts a
# Docker engine of its own)
set -uo pipefail
source_dir=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
another=${3:-}
export LC_ALL=C

source "$source_dir/tests/checks.sh"

source "$source_dir/scripts/engine.sh"
engine_isolate docker "$@"
work=$(mktemp -d /tmp/hc-release-check.XXXXXX)
registry_pid=
cleanup() {
  [[ -n $registry_pid ]] && { kill "$registry_pid" 2>/dev/null; wait "$registry_pid" 2>/dev/null; }
  engine_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT

version=$(sed -n 's/^project(codesys-healthcheck VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
name=codesys-healthcheck-$version
targets=(x86_64 armv7 arm64)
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

# --- the sums ------------------------------------------------------------------
expect_true "SHA256SUMS verifies" bash -c "cd '$dist' && sha256sum -c --quiet SHA256SUMS"
expect "SHA256SUMS lists every file of dist/" \
  "$(cd "$dist" && ls | grep -vx SHA256SUMS | tr '\n' ' ')" \
  "$(awk '{ print $2 }' "$dist/SHA256SUMS" | sort | tr '\n' ' ')"
if [[ -n $another ]]; then
  expect_true "another folder's release has the same SHA256SUMS" \
    cmp -s "$dist/SHA256SUMS" "$another/SHA256SUMS"
  diff "$dist/SHA256SUMS" "$another/SHA256SUMS"
fi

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
  for licence in $(grep -o '/usr/share/common-licenses/[A-Za-z0-9][A-Za-z0-9.+_-]*' "$top/$notices" |
    sed 's/\.*$//' | sort -u); do
    expect_true "$target tarball: the notices hold $licence in full" \
      cmp -s <(licence_text "$top/$notices" "$(realpath "$licence")") <(cat "$licence"; echo)
  done
  tar -xf "$dist/$name-linux-$target.image.tar" -C "$t/image"
  found=
  for layer in $(jq -r '.[0].Layers[]' "$t/image/manifest.json"); do
    if tar -xf "$t/image/$layer" -C "$t/image" "usr/$notices" 2>/dev/null; then found=1; fi
  done
  expect_true "$target image: /usr/$notices, the same as the tarball's" \
    bash -c "[[ -n '$found' ]] && cmp -s '$t/image/usr/$notices' '$top/$notices'"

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
    "$(jq -r '.components[] | select(.properties[] | .name == "debian:source" and .value == "glibc") | .version' "$sbom")" \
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

# --- one image for all devices, through a registry -----------------------------
registry=
for tool in docker-registry skopeo; do
  command -v $tool > /dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
for _ in 1 2 3 4 5; do  # a free port on loopback
  port=$((20000 + RANDOM % 20000))
  cat > "$work/registry.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:$port
EOF
  docker-registry serve "$work/registry.yml" > "$work/registry.log" 2>&1 &
  registry_pid=$!
  for _ in $(seq 50); do
    if curl -fsS "http://127.0.0.1:$port/v2/" > /dev/null 2>&1; then registry=127.0.0.1:$port; break 2; fi
    kill -0 $registry_pid 2>/dev/null || break
    sleep 0.1
  done
  kill $registry_pid 2>/dev/null
  wait $registry_pid 2>/dev/null
  registry_pid=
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
      "${engine[@]}" rmi "$ref" > /dev/null 2>&1
    else
      fail "registry: docker pull --platform $platform"
    fi
  done
fi

echo "release: $passed passed, $failed failed"
((failed == 0))
