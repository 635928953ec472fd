#!/usr/bin/env bash
# Signs Windows executables and installers in place with osslsigncode
# (Authenticode, SHA-256):
#   sign.sh <file>...
# The certificate and its key come from a PKCS#12 file named by
# QUELVAR_SIGN_PFX, its password from the file QUELVAR_SIGN_PASSWORD_FILE
# (or QUELVAR_SIGN_PASSWORD); either way osslsigncode reads it from a file
# or its standard input, never from its command line, where every process
# of the machine could read it. A release signature carries an RFC 3161
# time-stamp (QUELVAR_SIGN_TIMESTAMP_URL), so that it outlives the
# certificate: without one the script refuses, unless QUELVAR_SIGN_TEST=1
# says the certificate is a throwaway one of the checks. Without
# QUELVAR_SIGN_PFX it does nothing and says so (development builds).
set -euo pipefail
if [ -z "${QUELVAR_SIGN_PFX:-}" ]; then
  echo "sign: QUELVAR_SIGN_PFX not set, $# file(s) left unsigned" >&2
  exit 0
fi
[ -f "$QUELVAR_SIGN_PFX" ] || { echo "sign: no certificate file at $QUELVAR_SIGN_PFX" >&2; exit 1; }
if [ -z "${QUELVAR_SIGN_TIMESTAMP_URL:-}" ] && [ "${QUELVAR_SIGN_TEST:-}" != 1 ]; then
  echo "sign: a release signature needs a time-stamp: set QUELVAR_SIGN_TIMESTAMP_URL (QUELVAR_SIGN_TEST=1 only for test certificates)" >&2
  exit 1
fi
ts=()
[ -z "${QUELVAR_SIGN_TIMESTAMP_URL:-}" ] || ts=(-ts "$QUELVAR_SIGN_TIMESTAMP_URL")
sign_one() { # file [password-file]
  local pass=()
  [ -z "${2:-}" ] || pass=(-readpass "$2")
  osslsigncode sign -pkcs12 "$QUELVAR_SIGN_PFX" "${pass[@]}" "${ts[@]}" -h sha256 \
    -n "Quelvar" -i "https://quelvar.example" -in "$1" -out "$1.signed" >/dev/null
}
for f in "$@"; do
  if [ -n "${QUELVAR_SIGN_PASSWORD_FILE:-}" ]; then sign_one "$f" "$QUELVAR_SIGN_PASSWORD_FILE"
  elif [ -n "${QUELVAR_SIGN_PASSWORD:-}" ]; then printf '%s' "$QUELVAR_SIGN_PASSWORD" | sign_one "$f" /dev/stdin
  else sign_one "$f"
  fi
  mv "$f.signed" "$f"
done
