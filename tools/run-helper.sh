#!/usr/bin/env bash
# Starts the helper in the foreground (development mode). When no vendor token
# module is installed, a demo SoftHSM2 token is made (or reused) under
# build/demo-token and the helper is pointed at it. The demo web app is served
# on http://127.0.0.1:5050 while the helper runs.
set -euo pipefail
cd "$(dirname "$0")/.."

HELPER=build/default/helper/quelvar-helper
[ -x "$HELPER" ] || { echo "Primero compilá: make build" >&2; exit 1; }

vendor=""
for m in /usr/lib/libeTPkcs11.so /usr/lib/libeToken.so; do
  [ -f "$m" ] && { vendor="$m"; break; }
done

if [ -z "$vendor" ]; then
  echo "[demo] No hay módulo de token instalado: uso un token demo de SoftHSM2."
  conf_line=$(./tools/provision/provision-demo-token.sh build/demo-token | tee /dev/stderr | grep -E '^SOFTHSM2_CONF=' | tail -n1)
  export SOFTHSM2_CONF="${conf_line#SOFTHSM2_CONF=}"
  export HELPER_PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so
fi

web_pid=""
if [ -f tools/demo-web/server.mjs ] && command -v node >/dev/null 2>&1; then
  node tools/demo-web/server.mjs --port 5050 >/dev/null 2>&1 &
  web_pid=$!
  trap '[ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null || true' EXIT
  echo "[demo] Aplicación demo en http://127.0.0.1:5050"
fi

"$HELPER"
