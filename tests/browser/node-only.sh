#!/bin/sh
# Runs Node.js on a file of this folder that needs no browser (the API
# description's checks): tests/browser/node-only.sh <file> [arguments...]
# Ends with code 77 (skipped) when Node.js or the npm packages are missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $1" >&2; exit 77; }
command -v node >/dev/null 2>&1 || skip "node is not installed"
[ -d "$here/node_modules/ajv" ] && [ -d "$here/node_modules/yaml" ] || skip "ajv or yaml is missing: run npm ci in $here"
cd "$here"
exec node "$@"
