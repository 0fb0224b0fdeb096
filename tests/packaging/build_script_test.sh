#!/usr/bin/env bash
# Runs scripts/build off a terminal on a small project of its own (a copy of
# the script beside a CMakeLists.txt whose targets copy a file, or fail) and
# checks what each stream gets: when there is work, one line on the error
# stream as the build starts and one as it ends, with the time; the step
# lines on the output stream unless --quiet; nothing at all when nothing
# needs building; the build's own output when it fails.
#
#   build_script_test.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "build_script_test: $*" >&2
  exit 1
}

project=$tmp/project
mkdir -p "$project/scripts"
cp "$here/../../scripts/build" "$project/scripts/build"
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(build_script_test LANGUAGES NONE)
# The options scripts/build looks for in the cache, as the real project has them.
option(ZELK_BUILD_TESTS "" OFF)
option(ZELK_BUILD_GATEWAY "" OFF)
add_custom_command(OUTPUT copy.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/input.txt copy.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/input.txt)
add_custom_target(zelk ALL DEPENDS copy.txt)
# A part of the build that exists only when it is asked for (--tests).
if(ZELK_BUILD_TESTS)
  add_custom_command(OUTPUT part.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/input.txt part.txt
    DEPENDS ${CMAKE_SOURCE_DIR}/input.txt)
  add_custom_target(tests_part DEPENDS part.txt)
endif()
add_custom_target(broken COMMAND ${CMAKE_COMMAND} -E echo "the broken step says why"
  COMMAND ${CMAKE_COMMAND} -E false)
EOF
echo one >"$project/input.txt"

clock='[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
took="$clock, after [0-9]+ s"

# run CASE STATUS ARGS...: scripts/build off a terminal (no terminal on any
# stream), its streams in $tmp/out and $tmp/err; STATUS is the one expected.
run() {
  local what=$1 expected=$2 status=0
  shift 2
  (cd "$project" && BUILD_DIR=build JOBS=1 scripts/build "$@" </dev/null >"$tmp/out" 2>"$tmp/err") || status=$?
  [ "$status" = "$expected" ] ||
    fail "$what: exit status $status, expected $expected; output [$(cat "$tmp/out")], errors [$(cat "$tmp/err")]"
}
# lines FILE: the number of lines in it.
lines() { wc -l <"$1" | tr -d ' '; }
expect_empty() {
  [ ! -s "$tmp/$2" ] || fail "$1: the $2 stream holds [$(cat "$tmp/$2")]"
}
# expect_start_and_end_of WHAT TARGET: the error stream is the two lines of a
# build of TARGET, nothing else.
expect_start_and_end_of() {
  [ "$(lines "$tmp/err")" = 2 ] || fail "$1: the error stream is not two lines: [$(cat "$tmp/err")]"
  sed -n 1p "$tmp/err" | grep -Eq "^scripts/build: building $2 in build/ \($clock\)\$" ||
    fail "$1: no start line: [$(cat "$tmp/err")]"
  sed -n 2p "$tmp/err" | grep -Eq "^scripts/build: built $2 in build/ \($took\)\$" ||
    fail "$1: no end line: [$(cat "$tmp/err")]"
}
expect_start_and_end() { expect_start_and_end_of "$1" zelk; }

# A fresh clone: configuring and building, quietly (make run, make demo).
run "first quiet build" 0 --quiet zelk
expect_start_and_end "first quiet build"
expect_empty "first quiet build" out
[ "$(cat "$project/build/copy.txt")" = one ] || fail "the target was not built"

# Nothing to build: not a byte on either stream (make run prints zelk's words only).
for args in "--quiet zelk" "zelk"; do
  # shellcheck disable=SC2086
  run "nothing to build ($args)" 0 $args
  expect_empty "nothing to build ($args)" out
  expect_empty "nothing to build ($args)" err
done

# Work without --quiet (make test, make install in a CI log): the step lines
# go to the output stream, the start and end lines to the error stream.
echo two >"$project/input.txt"
run "a build with a log" 0 zelk
expect_start_and_end "a build with a log"
grep -q 'copy\.txt' "$tmp/out" || fail "a build with a log: no step line on the output stream: [$(cat "$tmp/out")]"
[ "$(cat "$project/build/copy.txt")" = two ] || fail "the target was not rebuilt"

# A part asked for in a build directory configured without it is turned on
# and built; asked for again, it costs not a byte on either stream.
run "a part turned on" 0 --tests tests_part
expect_start_and_end_of "a part turned on" tests_part
[ "$(cat "$project/build/part.txt")" = two ] || fail "the part asked for was not built"
run "a part already on" 0 --quiet --tests tests_part
expect_empty "a part already on" out
expect_empty "a part already on" err

# A failed quiet build: the build's own words, then one line with the time.
run "a failed quiet build" 1 --quiet broken
expect_empty "a failed quiet build" out
sed -n 1p "$tmp/err" | grep -Eq "^scripts/build: building broken in build/ \($clock\)\$" ||
  fail "a failed quiet build: no start line: [$(cat "$tmp/err")]"
grep -qF "the broken step says why" "$tmp/err" || fail "a failed quiet build: the build's output is missing: [$(cat "$tmp/err")]"
tail -n 1 "$tmp/err" | grep -Eq "^scripts/build: building broken in build/ failed \($took\)\$" ||
  fail "a failed quiet build: no last line with the time: [$(cat "$tmp/err")]"

echo "build_script_test: start and end lines on the error stream, nothing when there is nothing to build"
