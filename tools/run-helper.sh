#!/usr/bin/env bash
# Starts the helper in the foreground (development mode). When no vendor token
# module is installed, a demo SoftHSM2 token is made (or reused) under
# build/demo-token and the helper is pointed at it. The demo web app is served
# on http://127.0.0.1:5050 while the helper runs; its token login trusts the
# demo token's CA, or the CA file named by DEMO_WEB_CA (a real token's issuer).
# The test time-stamp service (quelvar-test-tsa, its CA under build/demo-tsa)
# runs on a loopback port beside them, and the demo page offers its URL, so a
# PDF signed with a time-stamp needs no network. With the demo token, the
# demo CA's OCSP responder and caIssuers address (tools/demo-web/
# ocsp-responder.mjs, answering with `openssl ocsp`) run on 127.0.0.1:5098,
# where the demo and time-stamp certificates point: B-LT and B-LTA need no
# network either.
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
  if [ -f build/demo-token/demo-pin ] && [ ! -f build/demo-token/ocsp/index.txt ]; then
    # A token made before the demo CA had a revocation service: made anew
    # (with a new PIN) so that B-LT and B-LTA work.
    echo "[demo] El token demo es de una versión anterior (sin datos de revocación): lo creo de nuevo."
    rm -rf build/demo-token
  fi
  provisioned=$(./tools/provision/provision-demo-token.sh build/demo-token)
  conf_line=$(printf '%s\n' "$provisioned" | grep -E '^SOFTHSM2_CONF=' | tail -n1)
  pin=$(printf '%s\n' "$provisioned" | sed -n 's/^PIN del token demo: //p' | tail -n1)
  export SOFTHSM2_CONF="${conf_line#SOFTHSM2_CONF=}"
  export HELPER_PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so
  [ -n "${DEMO_WEB_CA:-}" ] || ca_args=(--ca build/demo-token/demo-ca.pem)
fi

# True when HELPER_ALLOWED_ORIGINS is set (it then replaces the built-in list)
# and does not name the origin $1 (items comma-separated, blanks trimmed).
demo_origin_refused() {
  local list=${HELPER_ALLOWED_ORIGINS:-} item
  [ -n "${list//[[:space:]]/}" ] || return 1
  IFS=, read -ra items <<<"$list"
  for item in "${items[@]}"; do
    item="${item#"${item%%[![:space:]]*}"}"
    item="${item%"${item##*[![:space:]]}"}"
    [ "$item" = "$1" ] && return 1
  done
  return 0
}

web_pid=""
tsa_pid=""
ocsp_pid=""
tsa_url=""
stop_demo() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null
  [ -n "$tsa_pid" ] && kill "$tsa_pid" 2>/dev/null
  [ -n "$ocsp_pid" ] && kill "$ocsp_pid" 2>/dev/null
  return 0
}
trap stop_demo EXIT

demo_pki=""
if [ -z "$vendor" ] && [ -f build/demo-token/ocsp/index.txt ] && command -v node >/dev/null 2>&1; then
  demo_pki=build/demo-token
  node tools/demo-web/ocsp-responder.mjs --dir "$demo_pki/ocsp" --port 5098 &
  ocsp_pid=$!
fi

TSA=build/default/tools/tsa/quelvar-test-tsa
if [ -x "$TSA" ]; then
  mkdir -p build/demo-tsa
  rm -f build/demo-tsa/port.txt
  # With the demo PKI the service signs as the demo CA's time-stamp service,
  # whose certificate names its OCSP responder.
  [ -n "$demo_pki" ] && cp "$demo_pki/tsa/ca.pem" "$demo_pki/tsa/tsa.pem" "$demo_pki/tsa/tsa.key" build/demo-tsa/
  "$TSA" --dir build/demo-tsa --port 0 >build/demo-tsa/port.txt &
  tsa_pid=$!
  for _ in $(seq 50); do
    tsa_port=$(sed -n 's/^port //p' build/demo-tsa/port.txt 2>/dev/null || true)
    [ -n "$tsa_port" ] && break
    sleep 0.1
  done
  if [ -n "${tsa_port:-}" ]; then
    tsa_url="http://127.0.0.1:$tsa_port/tsa"
    # The test service listens on loopback, which the helper refuses as a
    # time-stamp address unless this setting allows it.
    export HELPER_TSA_ALLOW_LOOPBACK=1
    echo "[demo] Sello de tiempo de prueba en $tsa_url (su CA: build/demo-tsa/ca.pem)"
  else
    echo "[demo] No pude iniciar el servicio de sello de tiempo de prueba." >&2
  fi
fi

if [ -f tools/demo-web/server.mjs ] && command -v node >/dev/null 2>&1; then
  node tools/demo-web/server.mjs --port 5050 "${ca_args[@]}" ${tsa_url:+--tsa-url "$tsa_url"} &
  web_pid=$!
  sleep 0.3
  echo
  if demo_origin_refused "http://127.0.0.1:5050"; then
    echo "[demo] Atención: HELPER_ALLOWED_ORIGINS reemplaza la lista de orígenes del helper (no se suma a ella) y no"
    echo "[demo] incluye http://127.0.0.1:5050, así que el helper no va a atender a la página demo. Agregalo:"
    echo "[demo]   HELPER_ALLOWED_ORIGINS=\"http://127.0.0.1:5050,${HELPER_ALLOWED_ORIGINS}\" make run"
  else
    echo "[demo] Abrí http://127.0.0.1:5050 en el navegador."
  fi
  if [ -n "$pin" ]; then
    echo "[demo] En \"Ingreso con token\" escribí el PIN del token demo: $pin"
  else
    echo "[demo] En \"Ingreso con token\" escribí el PIN de tu token."
  fi
  echo
fi

"$HELPER"
