#!/usr/bin/env bash
# Which DLLs zelk.exe maps, and when (make windows-test):
#
#   1. its import table (objdump -p, the DLLs mapped at every start) is the
#      list docs/building.md gives, and none of the DLLs that list says are
#      loaded on first use is in it;
#   2. under Wine, `zelk.exe version` maps none of those; a request maps
#      WinHTTP, a signed one CNG too, a credential saved ADVAPI32: each is
#      loaded by the first call of one of its functions;
#   3. a DLL that cannot be loaded (disabled in Wine) ends the command with
#      one line naming it and status 1, not a crash.
#
#   imports_test.sh ZELK_EXE BUILDING_MD LOADER
set -euo pipefail

exe=$1
doc=$2
loader=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "imports_test: $*" >&2
  exit 1
}
# sorted WORDS...: the words in byte order, one line, lower case (Windows
# names DLLs in any case).
sorted() { printf '%s\n' "$@" | tr '[:upper:]' '[:lower:]' | LC_ALL=C sort -u | paste -sd' ' -; }

# --- what the documentation says ---------------------------------------------
# The "One static program" item of docs/building.md: the sentence with "At
# start" names the imported DLLs, the one with "loaded on first use" those
# that are not.
item=$(awk '/^- \*\*One static program\.\*\*/ { on = 1 } on && /^- \*\*/ && !/One static program/ { exit }
  on { print }' "$doc" | tr '\n' ' ' | sed 's/  */ /g')
[ -n "$item" ] || fail "$doc has no \"One static program\" item"
# sentence TEXT: the sentence of the item that holds TEXT (sentences end
# with ". "; file names hold dots of their own).
sentence() { sed 's/\. /.\n/g' <<<"$item" | grep -F -- "$1" | head -n 1; }
dlls() { grep -o '`[A-Za-z0-9_]*\.dll`' <<<"$1" | tr -d '`'; }
# shellcheck disable=SC2046
documented=$(sorted $(dlls "$(sentence "At start")"))
# shellcheck disable=SC2046
delayed=$(sorted $(dlls "$(sentence "loaded on first use")"))
[ -n "$documented" ] || fail "docs/building.md names no DLL imported at start"
[ -n "$delayed" ] || fail "docs/building.md names no DLL loaded on first use"

# --- 1. the import table ---------------------------------------------------------
# shellcheck disable=SC2046
imported=$(sorted $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p'))
[ "$imported" = "$documented" ] ||
  fail "zelk.exe imports [$imported] at start; docs/building.md says [$documented]"
for d in $delayed; do
  [[ " $imported " != *" $d "* ]] || fail "$d is imported at start, not loaded on first use"
  # The delay-load descriptors name each DLL.
  strings -a "$exe" | tr '[:upper:]' '[:lower:]' | grep -qxF "$d" || fail "zelk.exe has no delay-load entry for $d"
done

# --- 2. what Wine maps -----------------------------------------------------------
export ZELK_CLI_HOME=$tmp/home
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
# loaded NAME ARGS...: runs zelk.exe with Wine's trace of loaded DLLs and
# prints the system DLLs it mapped, lower case, one line.
loaded() {
  local name=$1
  shift
  WINEDEBUG=+loaddll "$loader" "$exe" "$@" </dev/null >"$tmp/$name.out" 2>"$tmp/$name.err" || true
  # shellcheck disable=SC2046
  sorted $(sed -n 's/.*Loaded L"[^"]*\\\([^\\"]*\)" at .*/\1/p' "$tmp/$name.err")
}
# check_loads WHAT MAPPED: the DLLs in $want are among MAPPED, those in $not are not.
check_loads() {
  local what=$1 mapped=$2 d
  for d in $want; do
    [[ " $mapped " == *" $d "* ]] || fail "$what: $d was not loaded (loaded: $mapped)"
  done
  for d in $not; do
    [[ " $mapped " != *" $d "* ]] || fail "$what: $d was loaded (loaded: $mapped)"
  done
}

want="" not=$delayed
check_loads "zelk.exe version" "$(loaded version version)"
grep -q '^zelk ' "$tmp/version.out" || fail "zelk.exe version printed [$(cat "$tmp/version.out")]"

# Saving a credential: the owner-only access list (ADVAPI32) and no request.
want=advapi32.dll not="winhttp.dll"
check_loads "auth login" "$(loaded login auth login --name t --profile local --token tok)"
grep -q 'Saved human-interactive credential "t"' "$tmp/login.out" || fail "auth login printed [$(cat "$tmp/login.out")]"

# A request to a port nothing listens on: WinHTTP is loaded to send it, and
# the refusal is the usual one.
want=winhttp.dll not=""
check_loads "a bearer request" "$(loaded request org get --org o1 --auth t --api-base-url http://127.0.0.1:9)"
grep -q 'connection refused' "$tmp/request.err" || fail "the request did not end in a refusal: $(grep -v ':loaddll:' "$tmp/request.err")"

# A signed request: CNG for the signature.
"$loader" "$exe" configure --name ci --profile local --account-id a --access-key-id AK --secret-access-key s \
  </dev/null >/dev/null 2>&1 || fail "configure failed"
want="bcrypt.dll winhttp.dll" not=""
check_loads "a signed request" "$(loaded signed twins get --thing t1 --auth ci --api-base-url http://127.0.0.1:9)"

# --- 3. a DLL that cannot be loaded ------------------------------------------------
status=0
WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winhttp=" "$loader" "$exe" org get --org o1 --auth t \
  --api-base-url http://127.0.0.1:9 </dev/null >"$tmp/disabled.out" 2>"$tmp/disabled.err" || status=$?
[ "$status" = 1 ] || fail "with WinHTTP disabled: status $status, expected 1 ($(cat "$tmp/disabled.err"))"
grep -qi '^zelk: cannot load winhttp\.dll: ' "$tmp/disabled.err" ||
  fail "with WinHTTP disabled: [$(cat "$tmp/disabled.err")]"
[ "$(wc -l <"$tmp/disabled.err")" = 1 ] || fail "with WinHTTP disabled, more than one line: [$(cat "$tmp/disabled.err")]"
[ ! -s "$tmp/disabled.out" ] || fail "with WinHTTP disabled, output: [$(cat "$tmp/disabled.out")]"

echo "imports_test: at start [$imported]; on first use [$delayed], none of them for zelk.exe version"
