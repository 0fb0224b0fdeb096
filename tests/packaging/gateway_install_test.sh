#!/usr/bin/env bash
# Installs the build into a scratch root (cmake --install --prefix /usr with
# DESTDIR) and uses the installed zelk-gateway: its manual page renders
# cleanly, and the program serves the installed zelk.
#
#   gateway_install_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "gateway_install_test: $*" >&2
  exit 1
}

root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
}

for entry in "usr/bin/zelk-gateway 755" "usr/share/man/man1/zelk-gateway.1.gz 644"; do
  read -r file mode <<<"$entry"
  [[ -f $root/$file ]] || fail "$file is not installed"
  [[ $(stat -c %a "$root/$file") == "$mode" ]] || fail "mode of $file is $(stat -c %a "$root/$file"), not $mode"
done

# --- the manual page -----------------------------------------------------------
page_file=$root/usr/share/man/man1/zelk-gateway.1.gz
page=$(MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings -l "$page_file" 2>"$tmp/man.err" | col -b)
[[ ! -s $tmp/man.err ]] || fail "man reports: $(cat "$tmp/man.err")"
zcat "$page_file" | groff -man -t -Tutf8 -ww -z 2>"$tmp/groff.err" || fail "groff failed"
[[ ! -s $tmp/groff.err ]] || fail "groff reports: $(cat "$tmp/groff.err")"
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ROUTES ERRORS LIMITS AUTHENTICATION "EXIT STATUS" EXAMPLES; do
  grep -qx "$heading" <<<"$page" || fail "the manual page has no $heading section"
done

# --- the installed program against the installed zelk ------------------------
gateway=$root/usr/bin/zelk-gateway
"$gateway" --help | grep -q -- "--listen HOST:PORT" || fail "zelk-gateway --help lacks --listen"
"$gateway" --listen 127.0.0.1:0 --token pkg-token 2>"$tmp/gateway.log" &
pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$tmp/gateway.log")
  [[ -n $port ]] && break
  kill -0 "$pid" 2>/dev/null || fail "zelk-gateway ended: $(cat "$tmp/gateway.log")"
  sleep 0.05
done
[[ -n $port ]] || fail "zelk-gateway did not say where it listens"
export ZELK_CLI_HOME=$tmp/home
zelk=$root/usr/bin/zelk
"$zelk" auth login --profile local --token pkg-token >/dev/null
out=$("$zelk" org create --body '{"name":"pkg"}' --api-base-url "http://127.0.0.1:$port") ||
  fail "zelk org create against the installed gateway failed"
[[ $out == *'"name": "pkg"'* ]] || fail "zelk org create printed [$out]"
kill "$pid"
wait "$pid" || fail "zelk-gateway did not stop cleanly"
pid=""
grep -q "POST /organizations/v1 201 " "$tmp/gateway.log" || fail "no log line: $(cat "$tmp/gateway.log")"
