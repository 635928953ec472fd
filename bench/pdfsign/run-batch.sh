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
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
bench=$build/bench/pdfsign/quelvar-bench-batch
need_built "$bench" "$build/helper/quelvar-helper" "$build/tools/tsa/quelvar-test-tsa"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/pdfsign/make_inputs.py" "$work" "$mib" >/dev/null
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
