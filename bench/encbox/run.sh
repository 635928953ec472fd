#!/bin/sh
# Runs the container benchmark in a network namespace of its own (its helper
# serves 127.0.0.1:5099), with its files in /dev/shm.
#   bench/encbox/run.sh [build folder] [--mib N] [--runs R]
# Needs age, ssh-keygen and openssl on the PATH.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/run-lib.sh"
build=$(cd "${1:-$root/build/default}" && pwd)  # module paths must be absolute
[ $# -gt 0 ] && shift
bench=$build/bench/encbox/quelvar-bench-encbox
helper=$build/helper/quelvar-helper
module=$build/tools/fake_pkcs11/libquelvar_fake_pkcs11.so
need_built "$bench" "$helper" "$module"
for t in age ssh-keygen openssl; do
  command -v "$t" >/dev/null || { echo "missing $t (apt-get install age openssh-client openssl)" >&2; exit 2; }
done
exec unshare -n sh -c 'ip link set lo up; exec "$0" "$@"' "$bench" "$helper" "$module" "$@"
