#!/usr/bin/env bash
# Starts the helper in the foreground (development mode). When no vendor token
# module is installed, a demo SoftHSM2 token is made (or reused) under
# build/demo-token and the helper is pointed at it. The demo web app is served
# on http://127.0.0.1:5050 while the helper runs; its token login trusts the
# demo token's CA, or the CA file named by DEMO_WEB_CA (a real token's issuer).
set -euo pipefail
cd "$(dirname "$0")/.."

HELPER=build/default/helper/quelvar-helper
[ -x "$HELPER" ] || { echo "Primero compilá: make build" >&2; exit 1; }

vendor=""
for m in /usr/lib/libeTPkcs11.so /usr/lib/libeToken.so; do
  [ -f "$m" ] && { vendor="$m"; break; }
done

pin=""
ca_args=(--no-ca)
if [ -n "${DEMO_WEB_CA:-}" ]; then
  ca_args=(--ca "$DEMO_WEB_CA")
fi
if [ -z "$vendor" ]; then
  echo "[demo] No hay módulo de token instalado: uso un token demo de SoftHSM2."
  provisioned=$(./tools/provision/provision-demo-token.sh build/demo-token)
  conf_line=$(printf '%s\n' "$provisioned" | grep -E '^SOFTHSM2_CONF=' | tail -n1)
  pin=$(printf '%s\n' "$provisioned" | sed -n 's/^PIN del token demo: //p' | tail -n1)
  export SOFTHSM2_CONF="${conf_line#SOFTHSM2_CONF=}"
  export HELPER_PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so
  [ -n "${DEMO_WEB_CA:-}" ] || ca_args=(--ca build/demo-token/demo-ca.pem)
fi

web_pid=""
if [ -f tools/demo-web/server.mjs ] && command -v node >/dev/null 2>&1; then
  node tools/demo-web/server.mjs --port 5050 "${ca_args[@]}" &
  web_pid=$!
  trap '[ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null || true' EXIT
  sleep 0.3
  echo
  echo "[demo] Abrí http://127.0.0.1:5050 en el navegador."
  if [ -n "$pin" ]; then
    echo "[demo] En \"Ingreso con token\" escribí el PIN del token demo: $pin"
  else
    echo "[demo] En \"Ingreso con token\" escribí el PIN de tu token."
  fi
  echo
fi

"$HELPER"
