#!/usr/bin/env bash
# Installs the build into a scratch root (cmake --install --prefix /usr with
# DESTDIR) and uses what was installed: the program, the manual page, and the
# bash and zsh completions in real shells.
#
#   install_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "install_test: $*" >&2
  exit 1
}

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

# expect_words WHAT "WORD..." "OUTPUT": every word is a line of the output.
expect_words() {
  local w
  for w in $2; do
    grep -qxF -- "$w" <<<"$3" || fail "$1: [$w] missing from [$(tr '\n' ' ' <<<"$3")]"
  done
}

root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
}

# --- what is installed, with which modes ------------------------------------
check_mode() {
  [[ -f $root/$1 ]] || fail "$1 is not installed"
  expect_equal "mode of $1" "$2" "$(stat -c %a "$root/$1")"
}
check_mode usr/bin/zelk 755
check_mode usr/share/man/man1/zelk.1.gz 644
check_mode usr/share/bash-completion/completions/zelk 644
check_mode usr/share/zsh/vendor-completions/_zelk 644
check_mode usr/share/doc/zelk/README.md 644
check_mode usr/share/doc/zelk/docs/output.md 644
check_mode usr/share/doc/zelk/docs/performance.md 644
check_mode usr/share/doc/zelk/copyright 644

# With another prefix zsh's completion goes where zsh looks for local ones.
DESTDIR=$tmp/local cmake --install "$build" --prefix /usr/local >/dev/null 2>&1 || fail "install under /usr/local failed"
[[ -f $tmp/local/usr/local/share/zsh/site-functions/_zelk ]] || fail "no zsh completion in /usr/local/share/zsh/site-functions"
[[ -x $tmp/local/usr/local/bin/zelk ]] || fail "no /usr/local/bin/zelk"

# --- make install and make uninstall (scripts/install) -----------------------
install_script=$here/../../scripts/install
# tree DIR: every path under DIR, one a line, with its type.
tree() { (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort); }
# A prefix that already holds other programs' files: they stay, and so do
# the directories that were there before.
prefix=$tmp/prefix
mkdir -p "$prefix/bin" "$prefix/share/man/man1"
echo other >"$prefix/bin/other"
echo page >"$prefix/share/man/man1/other.1"
before=$(tree "$prefix")
PREFIX=$prefix BUILD_DIR=$build "$install_script" >"$tmp/install.log" 2>&1 ||
  fail "make install failed: $(cat "$tmp/install.log")"
[[ -x $prefix/bin/zelk && -f $prefix/share/zsh/site-functions/_zelk ]] || fail "make install installed no zelk"
grep -qx "file $prefix/bin/zelk" "$prefix/share/zelk/install-manifest" || fail "the manifest does not list bin/zelk"
# In between, from the same build directory: a DESTDIR staging by make
# install, and the packages' install into debian/tmp (debian/rules).
PREFIX=/usr DESTDIR=$tmp/stage BUILD_DIR=$build "$install_script" >/dev/null 2>&1 || fail "make install with DESTDIR failed"
DESTDIR=$tmp/package cmake --install "$build" --prefix /usr >/dev/null 2>&1 || fail "the package's install failed"
# A second install to the same place (an upgrade) changes nothing below.
PREFIX=$prefix BUILD_DIR=$build "$install_script" >/dev/null 2>&1 || fail "a second make install failed"
# make uninstall needs no build directory.
PREFIX=$prefix BUILD_DIR=$tmp/no-build "$install_script" --uninstall >"$tmp/uninstall.log" 2>&1 ||
  fail "make uninstall failed: $(cat "$tmp/uninstall.log")"
expect_equal "the prefix after make uninstall" "$before" "$(tree "$prefix")"
# The staging's own uninstall leaves its root empty: every directory in it was the install's.
PREFIX=/usr DESTDIR=$tmp/stage "$install_script" --uninstall >/dev/null 2>&1 || fail "make uninstall with DESTDIR failed"
expect_equal "the staging root after make uninstall" "" "$(tree "$tmp/stage")"
# A prefix that did not exist is gone.
PREFIX=$tmp/new/zelk BUILD_DIR=$build "$install_script" >/dev/null 2>&1 || fail "make install into a new prefix failed"
PREFIX=$tmp/new/zelk "$install_script" --uninstall >/dev/null 2>&1 || fail "make uninstall of a new prefix failed"
[[ ! -e $tmp/new/zelk ]] || fail "make uninstall left $(tree "$tmp/new/zelk" | tr '\n' ' ')in a prefix it made"
# Nothing installed there, or a list that names a path outside the prefix:
# status 1, one line, nothing removed.
uninstall_refused() {
  local status=0
  PREFIX=$1 "$install_script" --uninstall >"$tmp/uninstall-refused.out" 2>"$tmp/uninstall-refused.err" || status=$?
  expect_equal "make uninstall refused ($2): status" 1 "$status"
  grep -qF -- "$2" "$tmp/uninstall-refused.err" || fail "make uninstall refused: [$2] not in [$(cat "$tmp/uninstall-refused.err")]"
  [[ $(wc -l <"$tmp/uninstall-refused.err") == 1 ]] || fail "make uninstall refused: more than one line: [$(cat "$tmp/uninstall-refused.err")]"
}
uninstall_refused "$prefix" "nothing to remove: $prefix/share/zelk/install-manifest is missing"
mkdir -p "$tmp/hostile/share/zelk"
echo keep >"$tmp/keep"
printf 'file %s\nfile %s\n' "$tmp/hostile/share/zelk/install-manifest" "$tmp/hostile/../keep" \
  >"$tmp/hostile/share/zelk/install-manifest"
uninstall_refused "$tmp/hostile" "is not under $tmp/hostile; nothing was removed"
[[ -f $tmp/keep && -f $tmp/hostile/share/zelk/install-manifest ]] || fail "a refused uninstall removed files"

# --- the installed program -------------------------------------------------
zelk=$root/usr/bin/zelk
export ZELK_CLI_HOME=$tmp/home
version=$("$zelk" version)
[[ $version =~ ^zelk\ v[0-9]+\.[0-9]+\.[0-9]+.*\ \(.+\)$ ]] || fail "zelk version printed [$version]"
expect_equal "profiles list" "local" "$("$zelk" profiles list | sed -n '1s/ .*//p')"
"$zelk" auth login --name ops --token t1 >/dev/null
"$zelk" auth login --name ci --profile local --token t2 >/dev/null
expect_equal "auth status" "ci ops" "$("$zelk" auth status | cut -d' ' -f1 | tr '\n' ' ' | sed 's/ $//')"

# --- the manual page -------------------------------------------------------
man_page=$root/usr/share/man/man1/zelk.1.gz
page=$(MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings -l "$man_page" 2>"$tmp/man.err" | col -b)
[[ ! -s $tmp/man.err ]] || fail "man reports: $(cat "$tmp/man.err")"
zcat "$man_page" | groff -man -Tutf8 -k -ww -z 2>"$tmp/groff.err" || fail "groff failed"
[[ ! -s $tmp/groff.err ]] || fail "groff reports: $(cat "$tmp/groff.err")"
for heading in NAME SYNOPSIS DESCRIPTION "FOUNDATION COMMANDS" "FRAMEWORK FLAGS" "TIER COMMANDS" CREDENTIALS \
  "ENVIRONMENT PROFILES" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$heading" <<<"$page" || fail "the manual page has no $heading section"
done
for text in "zelk twins get --thing id" "zelk licenses requests-create" "zelk identity role get --account id --role id" \
  "zelk auth login --profile NAME --token TOKEN" "ZELK_CLI_HOME" "ZELK_TARNEL_SCOPE" "ZELK_PELLOMIRE_SCOPE" \
  "SSL_CERT_FILE" "NO_PROXY" "--idempotency-key key" "Also reached as licenses." "$(cut -d' ' -f2 <<<"$version")"; do
  grep -qF -- "$text" <<<"$page" || fail "the manual page does not mention [$text]"
done
# Every group of the root help has its own section.
for group in $("$zelk" help | sed -n '/^Tier commands/,/^$/p' | sed -n 's/^  \([a-z-]*\) .*/\1/p'); do
  grep -qx "   $group" <<<"$page" || fail "the manual page has no section for the group $group"
done

# --- bash completion (loaded by bash-completion from the installed place) ---
complete_bash() {
  PATH=$root/usr/bin:$PATH bash --norc --noprofile "$here/complete.bash" "$root/usr/share" "$@"
}
expect_equal "zelk twi<Tab>" "twins" "$(complete_bash zelk twi)"
expect_words "zelk twins get --<Tab>" "--thing --auth --profile --api-base-url --context-id --region --json" \
  "$(complete_bash zelk twins get --)"
expect_words "zelk id ro<Tab>" "role root-credential" "$(complete_bash zelk id ro)"
expect_equal "zelk id rol<Tab>" "role" "$(complete_bash zelk id rol)"
expect_equal "zelk identity role get --ro<Tab>" "--role" "$(complete_bash zelk identity role get --ro)"
expect_words "zelk licenses requests-create --<Tab>" "--body --body-file --idempotency-key" \
  "$(complete_bash zelk licenses requests-create --)"
expect_equal "zelk --json twi<Tab>" "twins" "$(complete_bash zelk --json twi)"
expect_equal "zelk twins get --thing t --th<Tab> (already given)" "" "$(complete_bash zelk twins get --thing t --th)"
expect_equal "zelk twins get --profile <Tab>" "$(printf 'local\nlocalstack\nprod-intl')" \
  "$(complete_bash zelk twins get --profile '')"
expect_equal "zelk twins get --profile=lo<Tab>" "$(printf 'local\nlocalstack')" \
  "$(complete_bash zelk twins get --profile = lo)"
expect_equal "zelk twins get --auth <Tab>" "$(printf 'ci\nops')" "$(complete_bash zelk twins get --auth '')"
expect_equal "zelk auth status --name <Tab>" "$(printf 'ci\nops')" "$(complete_bash zelk auth status --name '')"
expect_equal "zelk auth <Tab>" "$(printf 'modes\nlogin\nservice-user\nworkload\nstatus\nlogout')" \
  "$(complete_bash zelk auth '')"
expect_equal "zelk auth workload <Tab>" "configure" "$(complete_bash zelk auth workload '')"
expect_equal "zelk configure --kind <Tab>" "service-user" "$(complete_bash zelk configure --kind '')"
expect_equal "zelk profiles show <Tab>" "$(printf 'local\nlocalstack\nprod-intl')" \
  "$(complete_bash zelk profiles show '')"
expect_equal "zelk profiles show local <Tab>" "" "$(complete_bash zelk profiles show local '')"
expect_equal "zelk sts <Tab>" "exchange-token" "$(complete_bash zelk sts '')"
expect_equal "zelk twins get --output <Tab>" "json" "$(complete_bash zelk twins get --output '')"
expect_equal "zelk twins get --thing <Tab>" "" "$(complete_bash zelk twins get --thing '')"
touch "$tmp/req.json"
expect_equal "zelk licenses requests-create --body-file $tmp/re<Tab>" "$tmp/req.json" \
  "$(complete_bash zelk licenses requests-create --body-file "$tmp/re")"

# --- zsh completion ----------------------------------------------------------
zsh -n "$root/usr/share/zsh/vendor-completions/_zelk" || fail "the zsh completion does not parse"
# All lines in one zsh session; the candidates of line N land in zsh/N.
zsh_lines=(
  'zelk twi'
  'zelk twins get --'
  'zelk id ro'
  'zelk auth status --name '
  'zelk twins get --profile=lo'
  'zelk auth login --'
  'zelk licenses requests-create --'
)
mkdir "$tmp/zsh"
PATH=$root/usr/bin:$PATH zsh -f "$here/complete.zsh" "$root/usr/share/zsh/vendor-completions" "$tmp/zsh" \
  "${zsh_lines[@]}" || fail "zsh completion did not run"
zsh_result() { sort "$tmp/zsh/$1"; }
expect_equal "zsh: zelk twi<Tab>" "twins" "$(zsh_result 1)"
expect_words "zsh: zelk twins get --<Tab>" "--thing --auth --profile --api-base-url --context-id --region --json" \
  "$(zsh_result 2)"
expect_equal "zsh: zelk id ro<Tab>" "$(printf 'role\nroot-credential')" "$(zsh_result 3)"
expect_equal "zsh: zelk auth status --name <Tab>" "$(printf 'ci\nops')" "$(zsh_result 4)"
expect_equal "zsh: zelk twins get --profile=lo<Tab>" "$(printf 'local\nlocalstack')" "$(zsh_result 5)"
expect_words "zsh: zelk auth login --<Tab>" "--profile --token --context-id --name --json" "$(zsh_result 6)"
expect_words "zsh: zelk licenses requests-create --<Tab>" "--body --body-file --idempotency-key" "$(zsh_result 7)"
