#!/bin/sh
# Makes ~50 MiB PDFs (classic xref and xref stream), a test key and an NSS
# database for pdfsig, and runs the signing benchmark on them.
#   bench/pdfsign/run.sh [build folder] [--runs N] [--mib M]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
runs=5
mib=50
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
bench=$build/bench/pdfsign/quelvar-bench-pdfsign
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build --preset default)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/pdfsign/make_inputs.py" "$work" "$mib" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 30 \
  -subj "/CN=Quelvar Bench" 2>/dev/null
nss=""
if command -v certutil >/dev/null 2>&1 && command -v pk12util >/dev/null 2>&1; then
  mkdir -p "$work/nss"
  certutil -N -d "sql:$work/nss" --empty-password
  openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" -name bench -passout pass: -out "$work/key.p12"
  pk12util -i "$work/key.p12" -d "sql:$work/nss" -W "" >/dev/null
  nss="--nssdir sql:$work/nss"
fi
# shellcheck disable=SC2086
"$bench" --key "$work/key.pem" --cert "$work/cert.pem" $nss --runs "$runs" --work "$work" \
  "$work/big-classic.pdf" "$work/big-xrefstream.pdf"
