#!/bin/sh
# Makes ~50 MiB PDFs (classic xref and xref stream), a test key and an NSS
# database for pdfsig, and runs the signing benchmark on them.
#   bench/pdfsign/run.sh [build folder] [--runs N] [--mib M]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/run-lib.sh"
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
runs=5
mib=50
bench_options "runs mib" "$@"
bench=$build/bench/pdfsign/quelvar-bench-pdfsign
need_built "$bench"
bench_work_with_inputs "$mib"
bench_key_pair "$work"
nss=""
if command -v certutil >/dev/null 2>&1 && command -v pk12util >/dev/null 2>&1; then
  mkdir -p "$work/nss"
  certutil -N -d "sql:$work/nss" --empty-password
  openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" -name bench -passout pass: -out "$work/key.p12"
  pk12util -i "$work/key.p12" -d "sql:$work/nss" -W "" >/dev/null
  nss="--nssdir sql:$work/nss"
fi
# The engine on a SoftHSM2 token holding the same key and certificate.
engine=""
if [ -f /usr/lib/softhsm/libsofthsm2.so ] && command -v softhsm2-util >/dev/null 2>&1 && command -v pkcs11-tool >/dev/null 2>&1; then
  bench_token "$work"
  openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -out "$work/key.p8"
  openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
  bench_token_import "$work/key.p8" "$work/cert.der" 01 Firma
  engine="--engine-pin 123456 --engine-fp $(sha256sum < "$work/cert.der" | cut -c1-64)"
  # An EC P-256 key and certificate on the same token, for the EC row.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec-key.pem" \
    -out "$work/ec-cert.pem" -days 30 -subj "/CN=Quelvar Bench EC" 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -in "$work/ec-key.pem" -out "$work/ec-key.p8"
  openssl x509 -in "$work/ec-cert.pem" -outform DER -out "$work/ec-cert.der"
  bench_token_import "$work/ec-key.p8" "$work/ec-cert.der" 02 FirmaEC
  engine="$engine --engine-ec-fp $(sha256sum < "$work/ec-cert.der" | cut -c1-64)"
  # The end-to-end row: the helper binary over HTTP on the same token.
  [ -x "$build/helper/quelvar-helper" ] && engine="$engine --helper $build/helper/quelvar-helper"
fi
# The helper serves on 127.0.0.1:5099: everything runs in a network namespace
# of its own with only loopback (as cmake/netns-run.sh does for the tests),
# so that a helper already running on this machine is not in the way.
set --
if command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  set -- unshare -n sh -c 'ip link set lo up && exec "$@"' sh
fi
concurrent=""
case "$engine" in *--helper*) concurrent="--concurrent $work/many-objects.pdf" ;; esac
# shellcheck disable=SC2086
"$@" "$bench" --key "$work/key.pem" --cert "$work/cert.pem" $nss $engine $concurrent --runs "$runs" --work "$work" \
  "$work/big-classic.pdf" "$work/big-xrefstream.pdf"
