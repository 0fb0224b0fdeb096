#!/usr/bin/env bash
# Builds the Debian package from the build directory (cpack), checks its
# control fields and contents, installs it into a scratch root with dpkg,
# runs the installed program, and removes the package again.
#
#   deb_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "deb_test: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
}
debs=("$tmp"/out/zelk_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one zelk_*.deb, found: ${debs[*]}"
deb=${debs[0]}

# --- control fields ----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $(field Package) == zelk ]] || fail "Package is [$(field Package)]"
[[ $(field Version) == "$version" ]] || fail "Version is [$(field Version)], the project's is [$version]"
[[ $(field Section) == utils ]] || fail "Section is [$(field Section)]"
[[ $(field Recommends) == *ca-certificates* ]] || fail "Recommends is [$(field Recommends)]"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
[[ $deb == *"_${version}_$(field Architecture).deb" ]] || fail "file name $deb"

depends=$(field Depends)
for dep in "libcurl4 (>= 7.88)" libssl3 libc6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends [$depends] lacks $dep"
done
# Each library the binary names is declared.
while read -r lib; do
  case $lib in
    libstdc++.so.6) pkg=libstdc++6 ;;
    libgcc_s.so.1) pkg=libgcc-s1 ;;
    libc.so.6 | libm.so.6) pkg=libc6 ;;
    *) continue ;;
  esac
  [[ ", $depends," == *", $pkg"[\ ,]* ]] || fail "the binary needs $lib but Depends [$depends] lacks $pkg"
done < <(objdump -p "$build/zelk" | sed -n 's/^ *NEEDED *//p')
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

# --- contents ----------------------------------------------------------------
listing=$(dpkg-deb -c "$deb")
for entry in "-rwxr-xr-x root/root .* ./usr/bin/zelk" \
  "-rw-r--r-- root/root .* ./usr/share/man/man1/zelk.1.gz" \
  "-rw-r--r-- root/root .* ./usr/share/bash-completion/completions/zelk" \
  "-rw-r--r-- root/root .* ./usr/share/zsh/vendor-completions/_zelk" \
  "-rw-r--r-- root/root .* ./usr/share/doc/zelk/README.md"; do
  grep -qE -- "^$entry\$" <<<"$listing" || fail "the package lacks [$entry]"
done
others=$(grep -vE '^(d|-)[rwx-]{9} root/root ' <<<"$listing" || true)
[[ -z $others ]] || fail "entries not owned by root: $others"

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

if $as_root; then
  dpkg_root -r zelk >"$tmp/dpkg.log" 2>&1 || {
    cat "$tmp/dpkg.log" >&2
    fail "dpkg -r failed"
  }
  left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*")
  [[ -z $left ]] || fail "left behind after removal: $left"
fi
