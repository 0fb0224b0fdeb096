#!/usr/bin/env bash
# Builds the Debian packages from the build directory (scripts/package:
# dpkg-buildpackage with debian/), checks their control fields, their
# contents and their documentation, installs them into a scratch root with
# dpkg, runs the installed programs, and removes the packages again.
#
#   deb_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "deb_test: $*" >&2
  exit 1
}

mkdir "$tmp/out"
"$source_dir/scripts/package" "$build" "$tmp/out" >"$tmp/package.out" 2>"$tmp/package.err" || {
  cat "$tmp/package.err" >&2
  fail "scripts/package failed"
}
[[ ! -s $tmp/package.err ]] || fail "scripts/package wrote to its error stream: $(cat "$tmp/package.err")"
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
revision=${ZELK_PACKAGE_REVISION:-1}
control=$source_dir/debian/control
maintainer=$(sed -n 's/^Maintainer: //p' "$control")
repository=$(sed -n 's/^Homepage: //p' "$control")
[[ -n $maintainer && -n $repository ]] || fail "debian/control names no Maintainer or Homepage"
# What scripts/package prints: the path of each package, the client first.
deb_zelk=$tmp/out/zelk_${version}-${revision}_$arch.deb
deb_gateway=$tmp/out/zelk-gateway_${version}-${revision}_$arch.deb
[[ $(cat "$tmp/package.out") == "$deb_zelk"$'\n'"$deb_gateway" ]] ||
  fail "scripts/package printed [$(cat "$tmp/package.out")], expected the paths $deb_zelk and $deb_gateway"
debs=$(cd "$tmp/out" && ls ./*.deb)
[[ $debs == $'./zelk-gateway_'*$'\n./zelk_'* && $(wc -l <<<"$debs") -eq 2 ]] || fail "expected two packages, found: $debs"

# The source's build dependencies are those of the build and gateway groups
# of scripts/deps (make package installs those), with debhelper's level.
build_depends=$(awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, "") } on && /^[^ ]/ && !/^Build-Depends/ { on = 0 }
  on { print }' "$control" | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v '^$' | LC_ALL=C sort)
deps_groups=$(cd "$source_dir" && scripts/deps --list build gateway | grep -vx make | LC_ALL=C sort)
[[ $build_depends == "$(printf '%s\n' "debhelper-compat (= 13)" "$deps_groups" | LC_ALL=C sort)" ]] ||
  fail "Build-Depends [$(tr '\n' ' ' <<<"$build_depends")] is not scripts/deps build gateway [$(tr '\n' ' ' <<<"$deps_groups")] and debhelper-compat (= 13)"

gcc_source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' \
  "$(dpkg-query -S "$(readlink -f "$(g++ -print-file-name=libstdc++.a)")" | head -n 1 | cut -d: -f1)")
boost_source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' \
  "$(dpkg-query -S /usr/include/boost/json.hpp | head -n 1 | cut -d: -f1)")
asio_source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' \
  "$(dpkg-query -S /usr/include/boost/asio.hpp | head -n 1 | cut -d: -f1)")
epoch=$(git -C "$source_dir" log -1 --format=%ct)

# lists PACKAGE LISTING ENTRY...: every ENTRY (a pattern of dpkg-deb -c's
# lines) is a line of LISTING.
lists() {
  local package=$1 listing=$2 entry
  shift 2
  for entry in "$@"; do
    grep -qE -- "^$entry\$" <<<"$listing" || fail "$package lacks [$entry]"
  done
}

# has LIST ITEM: whether the comma-separated LIST names the package ITEM
# (alone or with a version).
has() { [[ ", $1," == *", $2"[\ ,]* ]]; }

# check_package DEB PACKAGE PROGRAM: the fields, dependencies and files of
# one package, whose program is usr/bin/PROGRAM.
check_package() {
  local deb=$1 package=$2 program=$3
  field() { dpkg-deb -f "$deb" "$1"; }
  [[ $(field Package) == "$package" ]] || fail "$package: Package is [$(field Package)]"
  [[ $(field Version) == "$version-$revision" ]] || fail "$package: Version is [$(field Version)], expected [$version-$revision]"
  [[ $(field Architecture) == "$arch" ]] || fail "$package: Architecture is [$(field Architecture)]"
  [[ $(field Section) == utils ]] || fail "$package: Section is [$(field Section)]"
  [[ $(field Maintainer) == "$maintainer" ]] || fail "$package: Maintainer is [$(field Maintainer)], debian/control [$maintainer]"
  [[ $(field Homepage) == "$repository" ]] || fail "$package: Homepage is [$(field Homepage)], debian/control [$repository]"
  [[ $(field Description) == *"Report problems at $repository/issues."* ]] ||
    fail "$package: the description does not say where to report problems"
  [[ $(field Installed-Size) =~ ^[0-9]+$ ]] || fail "$package: Installed-Size is [$(field Installed-Size)]"

  local depends needed lib pkg
  depends=$(field Depends)
  has "$depends" libc6 || fail "$package: Depends [$depends] lacks libc6"
  # Each library the program names is declared.
  needed=$(objdump -p "$build/$program" | sed -n 's/^ *NEEDED *//p')
  while read -r lib; do
    case $lib in
      libstdc++.so.6) pkg=libstdc++6 ;;
      libgcc_s.so.1) pkg=libgcc-s1 ;;
      libc.so.6 | libm.so.6) pkg=libc6 ;;
      libsqlite3.so.0) pkg=libsqlite3-0 ;;
      *) continue ;;
    esac
    has "$depends" "$pkg" || fail "$package: $program needs $lib but Depends [$depends] lacks $pkg"
  done <<<"$needed"
  # Packed relative relocations need glibc 2.36.
  if objdump -p "$build/$program" | grep GLIBC_ABI_DT_RELR >/dev/null; then
    [[ $depends =~ libc6\ \(\>=\ ([^\)]+)\) ]] && dpkg --compare-versions "${BASH_REMATCH[1]}" ge 2.36 ||
      fail "$package: $program has packed relocations but Depends [$depends] allows a libc6 older than 2.36"
  fi
  # Every declared dependency is satisfied by this machine's packages.
  local items item name have
  IFS=',' read -ra items <<<"$depends"
  for item in "${items[@]}"; do
    item=${item# }
    name=${item%% *}
    have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
    [[ -n $have ]] || have=$(dpkg-query -W -f='${Version}' "$name:$arch" 2>/dev/null || true)
    [[ -n $have ]] || fail "$package: $name (from Depends) is not installed here"
    if [[ $item =~ \(\>=\ ([^\)]+)\) ]]; then
      dpkg --compare-versions "$have" ge "${BASH_REMATCH[1]}" || fail "$package: $item: this machine has $have"
    fi
  done
  # What is compiled in without being linked at run time is declared with
  # the exact source version: the compiler's run-time libraries when
  # libstdc++ is not linked dynamically, and Boost.JSON always.
  local static
  static=$(field Static-Built-Using)
  has "$static" "$boost_source" || fail "$package: Static-Built-Using [$static] lacks $boost_source"
  if grep -qx 'libstdc++.so.6' <<<"$needed"; then
    [[ $static != *"$gcc_source"* ]] || fail "$package: libstdc++ is linked dynamically, yet Static-Built-Using names $gcc_source"
  else
    has "$static" "$gcc_source" || fail "$package: libstdc++ is linked statically, but Static-Built-Using [$static] lacks $gcc_source"
  fi

  # --- contents --------------------------------------------------------------
  local listing others stamps
  listing=$(dpkg-deb -c "$deb")
  lists "$package" "$listing" "-rwxr-xr-x root/root .* ./usr/bin/$program" \
    "-rw-r--r-- root/root .* ./usr/share/man/man1/$program.1.gz" \
    "-rw-r--r-- root/root .* ./usr/share/doc/$package/copyright" \
    "-rw-r--r-- root/root .* ./usr/share/doc/$package/changelog.Debian.gz" \
    "-rw-r--r-- root/root .* ./usr/share/lintian/overrides/$package"
  [[ $(grep -c ' \./usr/bin/.' <<<"$listing") -eq 1 ]] || fail "$package holds more than usr/bin/$program: $listing"
  others=$(grep -vE '^(d|-)[rwx-]{9} root/root ' <<<"$listing" || true)
  [[ -z $others ]] || fail "$package: entries not owned by root: $others"
  # Every time stamp is the commit's.
  stamps=$(awk '{ print $4, $5 }' <<<"$listing" | sort -u)
  [[ $stamps == "$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M')" ]] || fail "$package: time stamps other than the commit's: $stamps"

  local unpacked=$tmp/unpacked-$package doc changelog
  dpkg-deb -R "$deb" "$unpacked"
  # No maintainer scripts: the control archive holds the fields and md5sums.
  [[ $(cd "$unpacked/DEBIAN" && ls | tr '\n' ' ') == "control md5sums " ]] ||
    fail "$package: control members $(cd "$unpacked/DEBIAN" && ls | tr '\n' ' ')"
  # md5sums covers every file.
  (cd "$unpacked" && md5sum --quiet -c DEBIAN/md5sums) || fail "$package: DEBIAN/md5sums does not match the files"
  [[ $(wc -l <"$unpacked/DEBIAN/md5sums") -eq $(cd "$unpacked" && find usr -type f | wc -l) ]] ||
    fail "$package: DEBIAN/md5sums does not list every file"
  # The program is stripped.
  readelf -S -W "$unpacked/usr/bin/$program" | grep -q ' \.symtab ' && fail "the packaged $program is not stripped"
  # The copyright file is machine-readable (DEP-5) and names the licence.
  doc=$unpacked/usr/share/doc/$package
  head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package: the copyright file is not in the machine-readable format"
  grep -qx 'License: Apache-2.0' "$doc/copyright" || fail "$package: the copyright file does not name Apache-2.0"
  grep -qF "Source: $repository" "$doc/copyright" || fail "$package: the copyright file does not name the repository"
  # The changelog: the newest entry is this version, signed by the maintainer.
  changelog=$(zcat "$doc/changelog.Debian.gz")
  [[ $(head -n 1 <<<"$changelog") == "zelk ($version-$revision) unstable; urgency=medium" ]] ||
    fail "$package: the changelog starts with [$(head -n 1 <<<"$changelog")]"
  grep -q "^ -- $maintainer  " <<<"$changelog" || fail "$package: the changelog's entries are not signed by the maintainer"
  [[ $(grep -c '^zelk (' <<<"$changelog") -eq $(grep -c '^## ' "$source_dir/CHANGELOG.md") ]] ||
    fail "$package: the changelog has not one entry per version of CHANGELOG.md"
}

check_package "$deb_zelk" zelk zelk
check_package "$deb_gateway" zelk-gateway zelk-gateway

# The client alone: no server library, no SQLite, not the gateway's files.
depends=$(dpkg-deb -f "$deb_zelk" Depends)
for dep in "libcurl4 (>= 7.88)" libssl3; do
  has "$depends" "$dep" || fail "zelk: Depends [$depends] lacks $dep"
done
[[ $depends != *sqlite* && $depends != *boost* && $depends != *httplib* ]] ||
  fail "zelk: Depends [$depends] names a library of the server"
[[ $(dpkg-deb -f "$deb_zelk" Recommends) == *ca-certificates* ]] || fail "zelk: Recommends is [$(dpkg-deb -f "$deb_zelk" Recommends)]"
listing=$(dpkg-deb -c "$deb_zelk")
lists zelk "$listing" "-rw-r--r-- root/root .* ./usr/share/bash-completion/completions/zelk" \
  "-rw-r--r-- root/root .* ./usr/share/zsh/vendor-completions/_zelk" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/README.md" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/docs/performance.md" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/docs/hardening.md"
! grep -q 'gateway' <<<"$listing" || fail "zelk holds files of zelk-gateway: $(grep gateway <<<"$listing")"
# The server: SQLite linked, libcrypto opened at run time; Boost.Asio, its
# listener, compiled in from headers: no HTTP library is a dependency.
depends=$(dpkg-deb -f "$deb_gateway" Depends)
for dep in libsqlite3-0 libssl3; do
  has "$depends" "$dep" || fail "zelk-gateway: Depends [$depends] lacks $dep"
done
[[ $depends != *libcpp-httplib* && $depends != *libcurl* ]] || fail "zelk-gateway: Depends [$depends] names an HTTP library"
has "$(dpkg-deb -f "$deb_gateway" Static-Built-Using)" "$asio_source" ||
  fail "zelk-gateway: Static-Built-Using lacks $asio_source (Boost.Asio)"
listing=$(dpkg-deb -c "$deb_gateway")
! grep -qE 'completion|README|/zelk\.1\.gz' <<<"$listing" || fail "zelk-gateway holds files of zelk: $listing"

# The links of the installed documentation lead to installed files.
# (grep prints "page:](target)" for each link without a scheme.)
doc=$tmp/unpacked-zelk/usr/share/doc/zelk
links=$(grep -roE '\]\([^)#:]+(#[^)]*)?\)' "$doc" --include='*.md' | sed -E 's/^([^:]*):\]\(([^)#]*).*$/\1:\2/')
[[ $links == *"README.md:docs/performance.md"* ]] || fail "the installed README does not link docs/performance.md"
while IFS=: read -r page target; do
  [[ -e $(dirname "$page")/$target ]] || fail "${page#"$doc/"} links to $target, which is not installed"
done <<<"$links"

# --- install into a scratch root, use, remove ---------------------------------
# As root, dpkg installs and removes the packages in a scratch root of its
# own (--root, with an empty package database); otherwise the packages are
# only unpacked (dpkg-deb -x), since dpkg cannot give the files to root.
root=$tmp/root
as_root=false
[[ $(id -u) -eq 0 ]] && as_root=true
dpkg_root() { dpkg --root="$root" --force-not-root --force-depends --log=/dev/null "$@"; }
if $as_root; then
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  dpkg_root -i "$deb_zelk" "$deb_gateway" >"$tmp/dpkg.log" 2>&1 || {
    cat "$tmp/dpkg.log" >&2
    fail "dpkg -i failed"
  }
  for p in zelk zelk-gateway; do
    [[ $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$p") == "install ok installed" ]] ||
      fail "$p is not installed in the scratch root"
  done
else
  dpkg-deb -x "$deb_zelk" "$root"
  dpkg-deb -x "$deb_gateway" "$root"
fi

zelk=$root/usr/bin/zelk
export ZELK_CLI_HOME=$tmp/home
[[ $("$zelk" version) == "zelk v$version ("*")" ]] || fail "installed zelk version printed [$("$zelk" version)]"
[[ $("$zelk" --json profiles show local) == *'"name": "local"'* ]] || fail "installed zelk profiles show failed"
# A tier command loads libcurl at run time: a refused connection is a
# transport error (status 1), not a missing library.
set +e
out=$("$zelk" twins get --thing t1 --api-base-url http://127.0.0.1:9 2>&1)
rc=$?
set -e
[[ $rc -eq 1 && $out == "zelk twins get: "* && $out != *"cannot load"* ]] ||
  fail "installed zelk twins get gave status $rc: $out"
[[ $(zcat "$root/usr/share/man/man1/zelk.1.gz") == *$'\n.TH ZELK 1 '* ]] || fail "the installed manual page is no zelk(1)"
[[ $("$root/usr/bin/zelk-gateway" --help) == *"--listen HOST:PORT"* ]] || fail "installed zelk-gateway --help lacks --listen"
[[ $(zcat "$root/usr/share/man/man1/zelk-gateway.1.gz") == *$'\n.TH ZELK-GATEWAY 1 '* ]] ||
  fail "the installed manual page is no zelk-gateway(1)"

if $as_root; then
  dpkg_root -r zelk zelk-gateway >"$tmp/dpkg.log" 2>&1 || {
    cat "$tmp/dpkg.log" >&2
    fail "dpkg -r failed"
  }
  left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*")
  [[ -z $left ]] || fail "left behind after removal: $left"
fi
