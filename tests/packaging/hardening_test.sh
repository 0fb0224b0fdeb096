#!/usr/bin/env bash
# Checks that the built programs carry the hardening of a Debian package:
# position-independent, stack protector, fortified functions, full RELRO
# (RELRO and immediate binding), stack clash probes, control-flow
# protection where the toolchain can mark a program with it, and no path of
# the build machine.
#
#   hardening_test.sh BUILD_DIR [PROGRAM...]      default: zelk
set -euo pipefail

build=$(cd "$1" && pwd)
shift
[ $# -gt 0 ] || set -- zelk
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=()
fail() { failures+=("$1"); }

# Whether this toolchain marks a program built with -fcf-protection as
# protected (it does not when its start files lack the marks, as on
# Debian 12): only then must the programs carry the marks too.
printf 'int main() { return 0; }\n' >"$tmp/t.cpp"
cet=false
if "$compiler" -fcf-protection -O2 "$tmp/t.cpp" -o "$tmp/t" 2>/dev/null &&
  readelf -n "$tmp/t" | grep 'x86 feature: IBT, SHSTK' >/dev/null; then
  cet=true
fi

stack_clash=false
grep -q '^ZELK_HAS_fstack_clash_protection:INTERNAL=1$' "$build/CMakeCache.txt" && stack_clash=true
# An instrumented build (make check) is no release: it leaves the fortified
# functions out (AddressSanitizer checks those accesses itself), and the
# sanitizers record the source files of the objects they guard.
release=true
grep -qE '^ZELK_SANITIZE:STRING=.+' "$build/CMakeCache.txt" && release=false

for name in "$@"; do
  bin=$build/$name
  [ -x "$bin" ] || { fail "$name: $bin is missing"; continue; }
  header=$(readelf -h "$bin")
  dynamic=$(readelf -d "$bin")
  segments=$(readelf -l -W "$bin")
  imports=$(readelf --dyn-syms -W "$bin" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')

  grep -qE 'Type: +DYN' <<<"$header" && grep -qE 'FLAGS_1.*\bPIE\b' <<<"$dynamic" ||
    fail "$name: not a position-independent executable"
  grep -qx '__stack_chk_fail' <<<"$imports" || fail "$name: no stack protector (__stack_chk_fail is not used)"
  if $release; then
    grep -qE '^__[a-z0-9_]+_chk$' <<<"$(grep -vx '__stack_chk_fail' <<<"$imports")" ||
      fail "$name: no fortified function (__*_chk) is used"
  fi
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$name: no RELRO segment"
  grep -qE '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "$name: not bound at start (-z now)"
  grep -q 'TEXTREL' <<<"$dynamic" && fail "$name: relocations in the text"
  grep -q 'GNU_STACK.*RWE' <<<"$segments" && fail "$name: executable stack"
  # Stack clash protection probes each page of a large stack frame.
  if $stack_clash; then
    probes=$(objdump -d --no-show-raw-insn "$bin" | grep -cE 'or[q]? +\$0x0,\(%rsp\)' || true)
    [ "$probes" -gt 0 ] || fail "$name: no stack probe (-fstack-clash-protection)"
  fi
  if $cet; then
    readelf -n "$bin" | grep 'x86 feature: IBT, SHSTK' >/dev/null || fail "$name: no IBT/SHSTK marks (-fcf-protection)"
  fi
  # Neither the source nor the build directory may show in the program.
  if $release; then
    for dir in "$source_dir" "$build"; do
      [ -n "$dir" ] && grep -qaF -- "$dir" "$bin" && fail "$name: holds the path $dir"
    done
  fi
  # Debian's own checker, when installed (devscripts), must agree.
  if command -v hardening-check >/dev/null 2>&1; then
    skip=()
    $cet || skip+=(--nocfprotection)
    $release || skip+=(--nofortify)
    hardening-check "${skip[@]}" "$bin" >"$tmp/hc" 2>&1 || fail "$name: hardening-check: $(tr '\n' ' ' <"$tmp/hc")"
  fi
done

if [ ${#failures[@]} -gt 0 ]; then
  printf 'hardening_test: %s\n' "${failures[@]}" >&2
  exit 1
fi
