#!/bin/sh
# Runs the hostile-load benchmark in a network namespace of its own, so that
# its helpers on 127.0.0.1:5099 meet no other helper on this machine.
#   bench/hostile/run.sh <before helper> [build folder] [benchmark options]
# The "after" helper is the build folder's (default build/default); options
# go to the benchmark (--mib M --slow N --nginx N; nginx from Debian, started
# by the benchmark on 127.0.0.1:5199 in the same namespace).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/run-lib.sh"
before=${1:?usage: run.sh <before helper> [build folder] [options]}
shift
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
bench=$build/bench/hostile/quelvar-bench-hostile
after=$build/helper/quelvar-helper
need_built "$bench" "$before" "$after"
exec unshare -n sh -c 'ip link set lo up; exec "$0" "$@"' "$bench" "$before" "$after" "$@"
