#!/usr/bin/env bash
# Builds the Debian packages twice from the commit checked out, each time in
# a fresh clone at another path, with another umask and at another time,
# and checks that each package is the same bytes both times. On a
# difference, says which members and files differ.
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
    scripts/package build "$tmp/$name"
  ) >"$tmp/$name.log" 2>&1 || {
    tail -n 40 "$tmp/$name.log" >&2
    fail "building the package in $clone failed"
  }
}

build_package one "$tmp/a/zelk" 022
build_package two "$tmp/second/clone/of/zelk" 077

one=$(cd "$tmp/one" && ls ./*.deb)
two=$(cd "$tmp/two" && ls ./*.deb)
[[ $(wc -l <<<"$one") -eq 2 ]] || fail "expected two packages per build: $one"
[[ $one == "$two" ]] || fail "different packages: $one and $two"

# What differs, member by member and file by file.
report=()
while IFS= read -r deb; do
  deb=${deb#./}
  cmp -s "$tmp/one/$deb" "$tmp/two/$deb" && continue
  found=${#report[@]}
  for side in one two; do
    mkdir -p "$tmp/x-$side/$deb"
    (cd "$tmp/x-$side/$deb" && ar x "$tmp/$side/$deb")
    dpkg-deb -R "$tmp/$side/$deb" "$tmp/x-$side/$deb/root"
  done
  for member in $(cd "$tmp/x-one/$deb" && ls); do
    [[ -f $tmp/x-one/$deb/$member ]] || continue
    cmp -s "$tmp/x-one/$deb/$member" "$tmp/x-two/$deb/$member" || report+=("$deb: member $member differs")
  done
  diff <(dpkg-deb -c "$tmp/one/$deb") <(dpkg-deb -c "$tmp/two/$deb") >"$tmp/listing.diff" ||
    report+=("$deb: listings differ: $(head -c 2000 "$tmp/listing.diff")")
  while IFS= read -r -d '' f; do
    rel=${f#"$tmp/x-one/$deb/root/"}
    cmp -s "$f" "$tmp/x-two/$deb/root/$rel" || report+=("$deb: file $rel differs")
  done < <(find "$tmp/x-one/$deb/root" -type f -print0)
  [[ ${#report[@]} -gt $found ]] || report+=("$deb differs")
done <<<"$one"
[[ ${#report[@]} -eq 0 ]] && exit 0
printf 'reproducible_test: %s\n' "${report[@]}" >&2
fail "two builds of $commit gave different packages"
