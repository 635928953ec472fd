#!/bin/bash
# tools/check-timestamp.sh, the README's check of a PDF's time-stamp, on PDFs
# the real helper signed with the demo token and the test time-stamp
# service: valid against the service's CA, refused against another CA, and a
# signature without a time-stamp said so.
#   tests/ci/check_timestamp_test.sh <quelvar-helper> <quelvar-test-tsa>
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
helper_bin=$1 tsa_bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quelvar-tscheck.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

provisioned=$("$root/tools/provision/provision-demo-token.sh" "$work/token") || exit 1
export SOFTHSM2_CONF="$work/token/softhsm2.conf" HELPER_PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so
# The test time-stamp service listens on loopback, which the helper refuses
# as a time-stamp address unless this setting allows it.
export HELPER_TSA_ALLOW_LOOPBACK=1
pin=$(printf '%s\n' "$provisioned" | sed -n 's/^PIN del token demo: //p' | tail -n1)
"$tsa_bin" --dir "$work/tsa" --port 0 >"$work/tsa-port" &
pids+=($!)
"$helper_bin" >"$work/helper.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  port=$(sed -n 's/^port //p' "$work/tsa-port" 2>/dev/null)
  [ -n "$port" ] && curl -s -o /dev/null http://127.0.0.1:5099/status && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the test time-stamp service did not start"; exit 1; }

sign() {  # sign <tsa_url> <out>
  curl -s -H 'Origin: http://127.0.0.1:5050' -F "file=@$root/tests/pdfsign/regressions/sparse-object-numbers.pdf" \
    -F "pin=$pin" --form-string "tsa_url=$1" -o "$2" http://127.0.0.1:5099/sign-pdf
  head -c 5 "$2" | grep -q '%PDF' || { echo "signing failed: $(head -c 300 "$2")"; cat "$work/helper.log"; exit 1; }
}
sign "http://127.0.0.1:$port/tsa" "$work/stamped.pdf"
sign " " "$work/plain.pdf"

fails=0
expect() {  # expect <exit code> <text in the output> <what> <pdf> <ca>
  out=$("$root/tools/check-timestamp.sh" "$4" "$5" 2>&1)
  rc=$?
  if [ "$rc" -ne "$1" ] || ! grep -q "$2" <<<"$out"; then
    echo "FAIL: $3: exit $rc"
    sed 's/^/    /' <<<"$out"
    fails=$((fails + 1))
  else
    echo "ok: $3"
  fi
}
expect 0 "sello de tiempo válido" "a time-stamp verified against the service's CA" "$work/stamped.pdf" "$work/tsa/ca.pem"
expect 1 "NO verifica" "the same against another CA" "$work/stamped.pdf" "$work/token/demo-ca.pem"
expect 1 "sin sello de tiempo" "a signature without a time-stamp" "$work/plain.pdf" "$work/tsa/ca.pem"
[ "$fails" -eq 0 ]
