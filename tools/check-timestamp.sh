#!/usr/bin/env bash
# Checks the RFC 3161 time-stamp inside a PDF signature, which pdfsig does
# not show: extracts each signature (pdfsig -dump), takes its
# signature-time-stamp token and verifies it with openssl ts -verify against
# the time-stamp service's CA and the signature value it stamps.
#
#   tools/check-timestamp.sh firmado.pdf [tsa-ca.pem]
#
# The CA defaults to the test service's, build/demo-tsa/ca.pem (make run).
set -euo pipefail
pdf=$(realpath "$1")
ca=$(realpath "${2:-$(dirname "$0")/../build/demo-tsa/ca.pem}")
work=$(mktemp -d "${TMPDIR:-/tmp}/quelvar-ts.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
pdfsig -dump "$pdf" >/dev/null
shopt -s nullglob
sigs=(*.sig[0-9]*)
[ "${#sigs[@]}" -gt 0 ] || { echo "El PDF no tiene firmas." >&2; exit 1; }
status=0
for sig in "${sigs[@]}"; do
  openssl asn1parse -inform DER -in "$sig" >parsed.txt
  # The token: the SEQUENCE inside the SET after the attribute type
  # id-smime-aa-timeStampToken. The signature value: the OCTET STRING right
  # before the unsigned attributes ([1]) at the same depth. Each as
  # "offset length" of its bytes in the file.
  read -r token_at token_len value_at value_len < <(awk '
    { match($0, /[0-9]+:/); off = substr($0, RSTART, RLENGTH - 1) + 0
      match($0, /d= *[0-9]+/); depth = substr($0, RSTART + 2, RLENGTH - 2) + 0
      match($0, /hl= *[0-9]+/); hl = substr($0, RSTART + 3, RLENGTH - 3) + 0
      match($0, /l= *[0-9]+ (prim|cons)/); len = substr($0, RSTART + 2, RLENGTH - 7) + 0 }
    /prim: OCTET STRING/ { octet_at[depth] = off + hl; octet_len[depth] = len }
    /cont \[ 1 \]/ { v_at = octet_at[depth]; v_len = octet_len[depth] }
    in_set && /cons: SEQUENCE/ { print off, hl + len, v_at, v_len; exit }
    found && /cons: SET/ { in_set = 1 }
    /:id-smime-aa-timeStampToken/ { found = 1 }' parsed.txt) || true
  if [ -z "${token_at:-}" ]; then
    echo "$sig: sin sello de tiempo"
    status=1
    continue
  fi
  dd if="$sig" of=token.der iflag=skip_bytes,count_bytes skip="$token_at" count="$token_len" status=none
  dd if="$sig" of=value.bin iflag=skip_bytes,count_bytes skip="$value_at" count="$value_len" status=none
  if openssl ts -verify -token_in -in token.der -data value.bin -CAfile "$ca" >verify.txt 2>&1; then
    when=$(openssl ts -reply -token_in -in token.der -text 2>/dev/null | sed -n 's/^Time stamp: //p')
    echo "$sig: sello de tiempo válido ($when)"
  else
    echo "$sig: el sello de tiempo NO verifica:"
    sed 's/^/  /' verify.txt
    status=1
  fi
done
exit "$status"
