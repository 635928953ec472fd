#!/bin/sh
# Runs the /status benchmark in a network namespace of its own, so that its
# helper on 127.0.0.1:5099 meets no other helper on this machine.
#   bench/status/run.sh [build folder] [benchmark options]
# The build folder defaults to build/default; options go to the benchmark
# (--requests N --pollers P --starts S --module path).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/run-lib.sh"
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
bench=$build/bench/status/quelvar-bench-status
helper=$build/helper/quelvar-helper
need_built "$bench" "$helper"
exec unshare -n sh -c 'ip link set lo up; exec "$0" "$@"' "$bench" "$helper" "$@"
