#!/usr/bin/env bash
# The examples of the documents never overwrite the reader's credentials: in
# every code example of the README and the manual pages, and in the example
# of `zelk-gateway --help`, a command that stores a credential (auth login,
# configure, auth service-user configure, auth workload configure) names it
# with --name, unless the section it stands in has first given the shell a
# scratch credential directory (export ZELK_CLI_HOME=$(mktemp -d)).
#
#   docs_examples_test.sh SOURCE_DIR BUILD_DIR     (zelk-gateway built)
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$build/zelk-gateway" --help >"$tmp/gateway-help.txt"

# check FILE KIND: prints "FILE:LINE: TEXT" for each example that stores the
# default credential. KIND says how the file marks sections and examples:
#   markdown  sections are "## " headings, examples fenced with ```
#   man       sections are .SH, examples between .EX/.EE or .nf/.fi
#   help      one section; the examples are the lines after "Example"
check() {
  awk -v kind="$2" -v name="$1" '
    function section() { scratch = 0 }
    {
      line = $0
      if (kind == "man") { gsub(/\\-/, "-", line); gsub(/\\e/, "\\", line) }
    }
    kind == "markdown" && /^## / { section(); next }
    kind == "man" && /^\.SH/ { section(); next }
    kind == "markdown" && /^```/ { code = !code; next }
    kind == "man" && (/^\.EX/ || /^\.nf/) { code = 1; next }
    kind == "man" && (/^\.EE/ || /^\.fi/) { code = 0; next }
    kind == "help" && /^Example/ { code = 1; next }
    index(line, "ZELK_CLI_HOME=$(mktemp") { scratch = 1 }
    code && !scratch && line ~ /(^|[^-[:alnum:]_])zelk (auth login|configure|auth service-user configure|auth workload configure)( |$)/ &&
      line !~ / --name[ =]/ { printf "%s:%d: %s\n", name, FNR, line }
  ' "$1"
}

: >"$tmp/found"
check "$source_dir/README.md" markdown >>"$tmp/found"
check "$source_dir/docs/man/zelk.1.in" man >>"$tmp/found"
check "$source_dir/docs/man/zelk-gateway.1" man >>"$tmp/found"
check "$tmp/gateway-help.txt" help >>"$tmp/found"
if [ -s "$tmp/found" ]; then
  echo "docs_examples_test: these examples store the reader's default credential; name the credential" >&2
  echo "(--name) or give the section a scratch ZELK_CLI_HOME first:" >&2
  sed "s|^$source_dir/||; s|^$tmp/gateway-help.txt|zelk-gateway --help|" "$tmp/found" >&2
  exit 1
fi

# The rule finds what it should: an example of each kind that stores the
# default credential is reported.
printf '## A\n```sh\nzelk auth login --profile local --token t\n```\n' >"$tmp/bad.md"
printf '.SH EXAMPLES\n.nf\nzelk configure \\-\\-account\\-id a \\-\\-access\\-key\\-id k \\-\\-secret\\-access\\-key s\n.fi\n' >"$tmp/bad.1"
printf 'Example:\n  build/zelk auth workload configure --subject-token-file f --audience a\n' >"$tmp/bad.txt"
printf '## B\n```sh\nexport ZELK_CLI_HOME=$(mktemp -d)\n```\n```sh\nzelk auth login --token t\n```\n## C\nzelk auth login in prose\n' >"$tmp/good.md"
[ "$(check "$tmp/bad.md" markdown | wc -l)" = 1 ] || fail_self=1
[ "$(check "$tmp/bad.1" man | wc -l)" = 1 ] || fail_self=1
[ "$(check "$tmp/bad.txt" help | wc -l)" = 1 ] || fail_self=1
[ -z "$(check "$tmp/good.md" markdown)" ] || fail_self=1
if [ -n "${fail_self:-}" ]; then
  echo "docs_examples_test: the check itself misses or misreports its own cases" >&2
  exit 1
fi
echo "docs_examples_test: no example stores the reader's default credential"
