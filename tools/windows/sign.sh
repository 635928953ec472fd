#!/usr/bin/env bash
# Signs Windows executables and installers in place with osslsigncode
# (Authenticode, SHA-256):
#   sign.sh <file>...
# The certificate and its key come from a PKCS#12 file named by
# QUELVAR_SIGN_PFX, its password from QUELVAR_SIGN_PASSWORD (or the file
# QUELVAR_SIGN_PASSWORD_FILE); QUELVAR_SIGN_TIMESTAMP_URL, when set, adds an
# RFC 3161 time-stamp so the signature outlives the certificate. Without
# QUELVAR_SIGN_PFX it does nothing and says so (development builds).
set -euo pipefail
if [ -z "${QUELVAR_SIGN_PFX:-}" ]; then
  echo "sign: QUELVAR_SIGN_PFX not set, $# file(s) left unsigned" >&2
  exit 0
fi
[ -f "$QUELVAR_SIGN_PFX" ] || { echo "sign: no certificate file at $QUELVAR_SIGN_PFX" >&2; exit 1; }
pass=()
if [ -n "${QUELVAR_SIGN_PASSWORD_FILE:-}" ]; then pass=(-readpass "$QUELVAR_SIGN_PASSWORD_FILE")
elif [ -n "${QUELVAR_SIGN_PASSWORD:-}" ]; then pass=(-pass "$QUELVAR_SIGN_PASSWORD")
fi
ts=()
[ -z "${QUELVAR_SIGN_TIMESTAMP_URL:-}" ] || ts=(-ts "$QUELVAR_SIGN_TIMESTAMP_URL")
for f in "$@"; do
  osslsigncode sign -pkcs12 "$QUELVAR_SIGN_PFX" "${pass[@]}" "${ts[@]}" -h sha256 \
    -n "Quelvar" -i "https://quelvar.example" -in "$f" -out "$f.signed" >/dev/null
  mv "$f.signed" "$f"
done
