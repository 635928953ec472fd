#!/bin/sh
# Runs every benchmark that has a run.sh (or run-<name>.sh), against the default build.
#   bench/run-all.sh [build folder]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
status=0
for script in "$root"/bench/*/run.sh "$root"/bench/*/run-*.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  "$script" "$build" || status=1
done
exit $status
