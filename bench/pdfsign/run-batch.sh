#!/bin/sh
# 20 PDFs of about 1 MiB signed in one POST /sign-pdf-batch on a SoftHSM2
# token with the test time-stamp service on loopback, beside the engine's
# cost for the same documents one by one.
#   bench/pdfsign/run-batch.sh [build folder] [--count N] [--runs R] [--mib M]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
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
for f in "$bench" "$build/helper/quelvar-helper" "$build/tools/tsa/quelvar-test-tsa"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build --preset default)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/pdfsign/make_inputs.py" "$work" "$mib" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.der" -outform DER -days 30 \
  -subj "/CN=Quelvar Bench" -addext keyUsage=critical,digitalSignature,nonRepudiation 2>/dev/null
mkdir -p "$work/tokens" "$work/tsa"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" > "$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf" HELPER_PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so
softhsm2-util --init-token --free --label bench --pin 123456 --so-pin 12345678 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -out "$work/key.p8"
softhsm2-util --import "$work/key.p8" --token bench --label Firma --id 01 --pin 123456 >/dev/null
pkcs11-tool --module "$HELPER_PKCS11_MODULES" --token-label bench --login --pin 123456 \
  --write-object "$work/cert.der" --type cert --id 01 --label Firma >/dev/null 2>&1
set --
if command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  set -- unshare -n sh -c 'ip link set lo up && exec "$@"' sh
fi
"$@" "$bench" --helper "$build/helper/quelvar-helper" --tsa "$build/tools/tsa/quelvar-test-tsa" --pin 123456 \
  --count "$count" --runs "$runs" --work "$work/tsa" "$work/big-classic.pdf"
