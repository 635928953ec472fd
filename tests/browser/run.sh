#!/bin/sh
# Runs the browser tests against a helper binary:
#   tests/browser/run.sh <quelvar-helper> [output folder [test files...]]
# Without test files: the CORS and demo-server tests.
# Ends with code 77 (skipped) when Node.js, Chromium, SoftHSM2 or the npm
# packages (npm ci in tests/browser) are missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <quelvar-helper binary> [output folder]" >&2
  exit 2
fi
skip() { echo "SKIP: $1" >&2; exit 77; }
command -v node >/dev/null 2>&1 || skip "node is not installed"
command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 || skip "chromium is not on PATH"
command -v softhsm2-util >/dev/null 2>&1 || skip "softhsm2-util is not installed"
[ -f /usr/lib/softhsm/libsofthsm2.so ] || skip "the SoftHSM2 module is not installed"
[ -d "$here/node_modules/playwright-core" ] || skip "playwright-core is missing: run npm ci in $here"

QUELVAR_HELPER_BIN=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=${2:-${TMPDIR:-/tmp}/quelvar-browser-output}
shift $(( $# < 2 ? $# : 2 ))
[ $# -gt 0 ] || set -- cors.test.mjs demo-server.test.mjs
mkdir -p "$out"
QUELVAR_TEST_OUTPUT_DIR=$(cd "$out" && pwd)
export QUELVAR_HELPER_BIN QUELVAR_TEST_OUTPUT_DIR
cd "$here"
exec node --test --test-reporter=spec "$@"
