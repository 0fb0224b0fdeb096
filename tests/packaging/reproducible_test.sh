#!/usr/bin/env bash
# Builds the Debian package twice from the commit checked out, each time in
# a fresh clone at another path, with another umask and at another time,
# and checks that the two .deb files are the same bytes. On a difference,
# says which members and files differ.
#
#   reproducible_test.sh            (several minutes: two Release builds)
#
# Only committed files take part: the clones are made from the commit.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$source_dir" rev-parse HEAD)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelk-reproducible.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "reproducible_test: $*" >&2
  exit 1
}

# build_package NAME CLONE_PATH UMASK
build_package() {
  local name=$1 clone=$2 mask=$3
  mkdir -p "$(dirname "$clone")" "$tmp/$name"
  git clone --quiet --no-checkout "$source_dir" "$clone"
  git -C "$clone" checkout --quiet --detach "$commit"
  (
    cd "$clone"
    umask "$mask"
    unset SOURCE_DATE_EPOCH
    BUILD_DIR=build scripts/build --gateway zelk zelk_docs &&
      scripts/package build "$tmp/$name"
  ) >"$tmp/$name.log" 2>&1 || {
    tail -n 40 "$tmp/$name.log" >&2
    fail "building the package in $clone failed"
  }
}

build_package one "$tmp/a/zelk" 022
build_package two "$tmp/second/clone/of/zelk" 077

one=("$tmp"/one/*.deb)
two=("$tmp"/two/*.deb)
[[ ${#one[@]} -eq 1 && ${#two[@]} -eq 1 ]] || fail "expected one package per build: ${one[*]} ${two[*]}"
[[ $(basename "${one[0]}") == "$(basename "${two[0]}")" ]] || fail "different names: ${one[0]} ${two[0]}"
if cmp -s "${one[0]}" "${two[0]}"; then
  exit 0
fi

# What differs, member by member and file by file.
report=()
for side in one two; do
  mkdir -p "$tmp/x-$side"
  (cd "$tmp/x-$side" && ar x "$tmp/$side"/*.deb)
  dpkg-deb -R "$tmp/$side"/*.deb "$tmp/x-$side/root"
done
for member in $(cd "$tmp/x-one" && ls); do
  [[ -f $tmp/x-one/$member ]] || continue
  cmp -s "$tmp/x-one/$member" "$tmp/x-two/$member" || report+=("member $member differs")
done
diff <(dpkg-deb -c "${one[0]}") <(dpkg-deb -c "${two[0]}") >"$tmp/listing.diff" ||
  report+=("listings differ: $(head -c 2000 "$tmp/listing.diff")")
while IFS= read -r -d '' f; do
  rel=${f#"$tmp/x-one/root/"}
  cmp -s "$f" "$tmp/x-two/root/$rel" || report+=("file $rel differs")
done < <(find "$tmp/x-one/root" -type f -print0)
printf 'reproducible_test: %s\n' "${report[@]}" >&2
fail "two builds of $commit gave different packages"
