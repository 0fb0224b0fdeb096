#!/usr/bin/env bash
# The OpenAPI document of zelk-gateway (--openapi) through Redocly's linter,
# with the rules of tools/openapi/redocly.yaml (its recommended set, every
# warning an error). The tools are installed by scripts/deps openapi.
#
#   tests/openapi/lint_test.sh ZELK_GATEWAY TOOLS_DIR
set -euo pipefail
gateway=$1
tools=$2
redocly=$tools/node_modules/.bin/redocly
if [ ! -x "$redocly" ]; then
  echo "lint_test: $redocly is missing: run scripts/deps openapi" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-openapi-lint.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$gateway" --openapi >"$work/openapi.json"
# No telemetry, no notice of newer versions: nothing leaves the machine.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
status=0
"$redocly" lint "$work/openapi.json" --config "$tools/redocly.yaml" --format=stylish >"$work/lint.txt" 2>&1 ||
  status=$?
# Its output without the frame of its notice about Node.js versions.
grep -v '^ *[╔║╚]' "$work/lint.txt" || true
exit "$status"
