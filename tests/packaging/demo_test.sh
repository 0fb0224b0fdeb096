#!/usr/bin/env bash
# Runs make demo's script against a built build directory, with the local
# profile's port (ZELK_DEMO_PROFILE_PORT) pointed at ports it cannot take,
# and checks that the whole session still passes and that the demo says why
# it left the token exchange out, what holds the port and how to free it.
#
#   demo_test.sh BUILD_DIR       (zelk and zelk-gateway built)
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
demo=$here/../../scripts/demo
tmp=$(mktemp -d)
holder=""
cleanup() {
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "demo_test: $*" >&2
  exit 1
}

# expect_text WHAT TEXT: the demo's output holds TEXT; refuse_text: it does not
# (in any letter case).
expect_text() {
  grep -qF -- "$2" "$tmp/out" || fail "$1: [$2] is not in the demo's output:
$(cat "$tmp/out")"
}
refuse_text() {
  ! grep -qiF -- "$2" "$tmp/out" || fail "$1: [$2] is in the demo's output:
$(cat "$tmp/out")"
}

# run_demo PORT: the demo with the profile's port replaced; it must pass.
run_demo() {
  local status=0
  BUILD_DIR=$build ZELK_DEMO_PROFILE_PORT=$1 TMPDIR=$tmp bash "$demo" </dev/null >"$tmp/out" 2>"$tmp/err" ||
    status=$?
  [ "$status" = 0 ] || fail "the demo exited $status with the port $1: $(cat "$tmp/out" "$tmp/err")"
  [ ! -s "$tmp/err" ] || fail "the demo wrote on its error stream with the port $1: $(cat "$tmp/err")"
  expect_text "the end of the demo" "The demo is over"
}

# --- a port another program listens on ---------------------------------------
# A gateway of the test's own holds a free port; the demo is pointed at it.
# Its first line names the port; the test reads it through a pipe it keeps
# open, with a deadline.
mkfifo "$tmp/holder.pipe"
"$build/zelk-gateway" --listen 127.0.0.1:0 --quiet 2>"$tmp/holder.pipe" &
holder=$!
exec 4<"$tmp/holder.pipe"
line=""
IFS= read -r -t 30 line <&4 || fail "the holding gateway said nothing in 30 s"
port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\),.*|\1|p' <<<"$line")
[ -n "$port" ] || fail "the holding gateway did not say its port: $line"

run_demo "$port"
expect_text "the exchange skipped" "(skipped: zelk sts exchange-token reaches the local profile's address, 127.0.0.1:$port"
expect_text "the port in use" "another program listens on port $port"
expect_text "how to free it" "Stop that program, or move it to another port, and run make demo again"
refuse_text "no advice to become root for a port in use" "as root, or"
refuse_text "no advice to become root for a port in use" "run make demo as root"
if command -v ss >/dev/null 2>&1; then
  # ss names the programs of the user who runs it: this test's own gateway.
  expect_text "the program that holds the port" "port $port: zelk-gateway (pid $holder)."
  expect_text "where to see it" "ss -ltnp 'sport = :$port'"
fi
# The rest of the session ran on a free port of its own.
expect_text "the session's gateway" "\$ zelk-gateway --listen 127.0.0.1:"
expect_text "a signed request" "zelk licenses requests-create --auth ci --idempotency-key demo-order-1"

# --- a port below 1024 without the right to bind it ---------------------------
if [ "$(id -u)" != 0 ]; then
  run_demo 1
  expect_text "the exchange skipped" "(skipped: zelk sts exchange-token reaches the local profile's address, 127.0.0.1:1"
  expect_text "why" "a port below 1024 needs root or CAP_NET_BIND_SERVICE"
  expect_text "how to get the right" "sudo setcap cap_net_bind_service=+ep $build/zelk-gateway"
else
  echo "demo_test: run as root, which may bind any port: the case of a port below 1024 is not tried"
fi
echo "demo_test: the demo passed and explained the port it could not take"
