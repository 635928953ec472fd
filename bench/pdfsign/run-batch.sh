#!/bin/sh
# 20 PDFs of about 1 MiB signed in one POST /sign-pdf-batch on a SoftHSM2
# token with the test time-stamp service on loopback, beside the engine's
# cost for the same documents one by one.
#   bench/pdfsign/run-batch.sh [build folder] [--count N] [--runs R] [--mib M]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/run-lib.sh"
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
count=20
runs=3
mib=1
bench_options "count runs mib" "$@"
bench=$build/bench/pdfsign/quelvar-bench-batch
need_built "$bench" "$build/helper/quelvar-helper" "$build/tools/tsa/quelvar-test-tsa"
bench_work_with_inputs "$mib"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.der" -outform DER -days 30 \
  -subj "/CN=Quelvar Bench" -addext keyUsage=critical,digitalSignature,nonRepudiation 2>/dev/null
mkdir -p "$work/tsa"
bench_token "$work"
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -out "$work/key.p8"
bench_token_import "$work/key.p8" "$work/cert.der" 01 Firma
set --
if command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  set -- unshare -n sh -c 'ip link set lo up && exec "$@"' sh
fi
"$@" "$bench" --helper "$build/helper/quelvar-helper" --tsa "$build/tools/tsa/quelvar-test-tsa" --pin 123456 \
  --count "$count" --runs "$runs" --work "$work/tsa" "$work/big-classic.pdf"
