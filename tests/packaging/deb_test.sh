#!/usr/bin/env bash
# Builds the Debian package from the build directory (scripts/package),
# checks its control fields, its contents and its documentation, installs it
# into a scratch root with dpkg, runs the installed program, and removes the
# package again.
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

# A copy of the build directory's package inputs would do as well; the
# package goes to a directory of its own.
mkdir "$tmp/out"
"$source_dir/scripts/package" "$build" "$tmp/out" >"$tmp/package.log" 2>&1 || {
  cat "$tmp/package.log" >&2
  fail "scripts/package failed"
}
debs=("$tmp"/out/zelk_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one zelk_*.deb, found: ${debs[*]}"
deb=${debs[0]}
# The programs of the build (package.conf, cmake/Install.cmake): zelk, and
# zelk-gateway where it is built.
programs=$(. "$build/package.conf" && echo "${PROGRAMS:-zelk}")
gateway=false
[[ " $programs " == *" zelk-gateway "* ]] && gateway=true

# --- control fields ----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
revision=$(sed -n 's/^ZELK_PACKAGE_REVISION:STRING=//p' "$build/CMakeCache.txt")
maintainer=$(sed -n 's/^ZELK_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
repository=$(sed -n 's/^ZELK_REPOSITORY_URL:STRING=//p' "$build/CMakeCache.txt")
[[ $(field Package) == zelk ]] || fail "Package is [$(field Package)]"
[[ $(field Version) == "$version-$revision" ]] || fail "Version is [$(field Version)], expected [$version-$revision]"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is [$(field Architecture)]"
[[ $(field Section) == utils ]] || fail "Section is [$(field Section)]"
[[ $(field Recommends) == *ca-certificates* ]] || fail "Recommends is [$(field Recommends)]"
[[ $(field Maintainer) == "$maintainer" ]] || fail "Maintainer is [$(field Maintainer)], the setting [$maintainer]"
[[ $(field Homepage) == "$repository" ]] || fail "Homepage is [$(field Homepage)], the setting [$repository]"
[[ $(field Description) == *"Report problems at $repository/issues."* ]] || fail "the description does not say where to report problems"
[[ $(field Installed-Size) =~ ^[0-9]+$ ]] || fail "Installed-Size is [$(field Installed-Size)]"
[[ $deb == *"/zelk_${version}-${revision}_$(field Architecture).deb" ]] || fail "file name $deb"

depends=$(field Depends)
for dep in "libcurl4 (>= 7.88)" libssl3 libc6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends [$depends] lacks $dep"
done
# Each library the binary names is declared.
needed=$(objdump -p "$build/zelk" | sed -n 's/^ *NEEDED *//p')
while read -r lib; do
  case $lib in
    libstdc++.so.6) pkg=libstdc++6 ;;
    libgcc_s.so.1) pkg=libgcc-s1 ;;
    libc.so.6 | libm.so.6) pkg=libc6 ;;
    *) continue ;;
  esac
  [[ ", $depends," == *", $pkg"[\ ,]* ]] || fail "the binary needs $lib but Depends [$depends] lacks $pkg"
done <<<"$needed"
# zelk-gateway links SQLite; dpkg-shlibdeps finds it. Its HTTP listener
# (Boost.Asio) is compiled in from headers: no HTTP library is a dependency.
if $gateway; then
  for pkg in libsqlite3-0; do
    [[ ", $depends," == *", $pkg"[\ ,]* ]] || fail "zelk-gateway needs $pkg but Depends [$depends] lacks it"
  done
  [[ $depends != *libcpp-httplib* ]] || fail "Depends [$depends] names cpp-httplib, which no program links"
fi
# Packed relative relocations need glibc 2.36.
if objdump -p "$build/zelk" | grep GLIBC_ABI_DT_RELR >/dev/null; then
  [[ $depends =~ libc6\ \(\>=\ ([^\)]+)\) ]] && dpkg --compare-versions "${BASH_REMATCH[1]}" ge 2.36 ||
    fail "the binary has packed relocations but Depends [$depends] allows a libc6 older than 2.36"
fi
# Every declared dependency is satisfied by this machine's packages.
IFS=',' read -ra items <<<"$depends"
for item in "${items[@]}"; do
  item=${item# }
  name=${item%% *}
  have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
  [[ -n $have ]] || have=$(dpkg-query -W -f='${Version}' "$name:$(dpkg --print-architecture)" 2>/dev/null || true)
  [[ -n $have ]] || fail "$name (from Depends) is not installed here"
  if [[ $item =~ \(\>=\ ([^\)]+)\) ]]; then
    dpkg --compare-versions "$have" ge "${BASH_REMATCH[1]}" || fail "$item: this machine has $have"
  fi
done
# What is compiled in without being linked at run time is declared with the
# exact source version: the compiler's run-time libraries when libstdc++ is
# not linked dynamically, and Boost.JSON always.
static=$(field Static-Built-Using)
gcc_source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' \
  "$(dpkg-query -S "$(readlink -f "$(g++ -print-file-name=libstdc++.a)")" | head -n 1 | cut -d: -f1)")
boost_source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' \
  "$(dpkg-query -S /usr/include/boost/json.hpp | head -n 1 | cut -d: -f1)")
[[ ", $static," == *", $boost_source,"* ]] || fail "Static-Built-Using [$static] lacks $boost_source"
if grep -qx 'libstdc++.so.6' <<<"$needed"; then
  [[ $static != *"$gcc_source"* ]] || fail "libstdc++ is linked dynamically, yet Static-Built-Using names $gcc_source"
else
  [[ ", $static," == *", $gcc_source,"* ]] || fail "libstdc++ is linked statically, but Static-Built-Using [$static] lacks $gcc_source"
fi

# --- contents ----------------------------------------------------------------
listing=$(dpkg-deb -c "$deb")
for entry in "-rwxr-xr-x root/root .* ./usr/bin/zelk" \
  "-rw-r--r-- root/root .* ./usr/share/man/man1/zelk.1.gz" \
  "-rw-r--r-- root/root .* ./usr/share/bash-completion/completions/zelk" \
  "-rw-r--r-- root/root .* ./usr/share/zsh/vendor-completions/_zelk" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/README.md" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/copyright" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/changelog.Debian.gz" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/docs/performance.md" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/docs/hardening.md"; do
  grep -qE -- "^$entry\$" <<<"$listing" || fail "the package lacks [$entry]"
done
for p in $programs; do
  for entry in "-rwxr-xr-x root/root .* ./usr/bin/$p" "-rw-r--r-- root/root .* ./usr/share/man/man1/$p.1.gz"; do
    grep -qE -- "^$entry\$" <<<"$listing" || fail "the package lacks [$entry]"
  done
done
others=$(grep -vE '^(d|-)[rwx-]{9} root/root ' <<<"$listing" || true)
[[ -z $others ]] || fail "entries not owned by root: $others"
# Every time stamp is the commit's.
epoch=$(git -C "$source_dir" log -1 --format=%ct)
stamps=$(awk '{ print $4, $5 }' <<<"$listing" | sort -u)
[[ $stamps == "$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M')" ]] || fail "time stamps other than the commit's: $stamps"

unpacked=$tmp/unpacked
dpkg-deb -R "$deb" "$unpacked"
# md5sums covers every file.
(cd "$unpacked" && md5sum --quiet -c DEBIAN/md5sums) || fail "DEBIAN/md5sums does not match the files"
[[ $(wc -l <"$unpacked/DEBIAN/md5sums") -eq $(cd "$unpacked" && find usr -type f | wc -l) ]] ||
  fail "DEBIAN/md5sums does not list every file"
# The programs are stripped.
for p in $programs; do
  readelf -S -W "$unpacked/usr/bin/$p" | grep -q ' \.symtab ' && fail "the packaged $p is not stripped"
done
# The copyright file is machine-readable (DEP-5) and names the licence.
doc=$unpacked/usr/share/doc/zelk
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Apache-2.0' "$doc/copyright" || fail "the copyright file does not name Apache-2.0"
grep -qF "Source: $repository" "$doc/copyright" || fail "the copyright file does not name the repository"
# The changelog: the newest entry is this version, signed by the maintainer.
changelog=$(zcat "$doc/changelog.Debian.gz")
[[ $(head -n 1 <<<"$changelog") == "zelk ($version-$revision) unstable; urgency=medium" ]] ||
  fail "the changelog starts with [$(head -n 1 <<<"$changelog")]"
grep -q "^ -- $maintainer  " <<<"$changelog" || fail "the changelog's entries are not signed by the maintainer"
[[ $(grep -c '^zelk (' <<<"$changelog") -eq $(grep -c '^## ' "$source_dir/CHANGELOG.md") ]] ||
  fail "the changelog has not one entry per version of CHANGELOG.md"
# The links of the installed documentation lead to installed files.
# (grep prints "page:](target)" for each link without a scheme.)
links=$(grep -roE '\]\([^)#:]+(#[^)]*)?\)' "$doc" --include='*.md' | sed -E 's/^([^:]*):\]\(([^)#]*).*$/\1:\2/')
[[ $links == *"README.md:docs/performance.md"* ]] || fail "the installed README does not link docs/performance.md"
while IFS=: read -r page target; do
  [[ -e $(dirname "$page")/$target ]] || fail "${page#"$doc/"} links to $target, which is not installed"
done <<<"$links"

# --- install into a scratch root, use, remove ---------------------------------
# As root, dpkg installs and removes the package in a scratch root of its own
# (--root, with an empty package database); otherwise the package is only
# unpacked (dpkg-deb -x), since dpkg cannot give the files to root.
root=$tmp/root
as_root=false
[[ $(id -u) -eq 0 ]] && as_root=true
dpkg_root() { dpkg --root="$root" --force-not-root --force-depends --log=/dev/null "$@"; }
if $as_root; then
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  dpkg_root -i "$deb" >"$tmp/dpkg.log" 2>&1 || {
    cat "$tmp/dpkg.log" >&2
    fail "dpkg -i failed"
  }
  [[ $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' zelk) == "install ok installed" ]] ||
    fail "zelk is not installed in the scratch root"
else
  dpkg-deb -x "$deb" "$root"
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
if $gateway; then
  [[ $("$root/usr/bin/zelk-gateway" --help) == *"--listen HOST:PORT"* ]] || fail "installed zelk-gateway --help lacks --listen"
  [[ $(zcat "$root/usr/share/man/man1/zelk-gateway.1.gz") == *$'\n.TH ZELK-GATEWAY 1 '* ]] ||
    fail "the installed manual page is no zelk-gateway(1)"
fi

if $as_root; then
  dpkg_root -r zelk >"$tmp/dpkg.log" 2>&1 || {
    cat "$tmp/dpkg.log" >&2
    fail "dpkg -r failed"
  }
  left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*")
  [[ -z $left ]] || fail "left behind after removal: $left"
fi
