#!/usr/bin/env bash
# The helper on Windows: cross-builds quelvar-helper.exe (development and
# packaged flavours), the fake PKCS#11 module as a DLL, the helper's unit
# tests and the launcher (packaged), packages the MSI, and checks all of it
# under Wine in a throwaway WINEPREFIX, inside a network namespace of its own
# so that port 5099 is ours:
#   - the helper's unit tests;
#   - the development helper: banner, /status from the Linux side, the fake
#     module found through HELPER_PKCS11_MODULES, /certs, /sign-challenge
#     verified by openssl, a second instance refused, a PDF signed through
#     /sign-pdf (checked by pdfsig and qpdf --check), a file sealed with
#     /encrypt and opened with /decrypt, /shutdown;
#   - the packaged helper: its log file under the prefix's %LOCALAPPDATA%;
#   - the MSI: per-user install with msiexec /qn, files where the helper and
#     the launcher look for them, the installed launcher starting the
#     installed helper, uninstall leaving nothing behind.
# Prints "N passed, N failed" last; exits non-zero on any failure.
# Needs: tools/install-deps.sh's packages (mingw-w64, wine64, msitools, wixl,
# libz-mingw-w64-dev, dpkg-dev, curl, openssl, python3, poppler-utils, qpdf).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
dev="$root/build/mingw-helper"
pkg="$root/build/mingw-packaged"
msi="$root/build/windows/quelvar.msi"
msi_next="$root/build/mingw-packaged/quelvar-next.msi"
jobs=${QUELVAR_JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6

if [ "${1:-}" != "--wine-checks" ]; then
  # CI builds in a fresh clone each time, where build/ never holds the
  # dependency cache: there it lives in the user's cache folder instead.
  if [ "${CI:-}" = true ] && [ -z "${QUELVAR_WINDOWS_DEPS_CACHE:-}" ]; then
    export QUELVAR_WINDOWS_DEPS_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/quelvar/mingw-deps"
  fi
  t0=$(date +%s)
  prefix=$("$root/tools/windows/build-deps.sh" | tail -1)
  t_deps=$(date +%s)
  # A build made against another dependency prefix starts afresh (its cache
  # names the old libraries).
  for b in "$dev" "$pkg"; do
    [ "$(cat "$b/.deps-prefix" 2>/dev/null)" = "$prefix" ] || { rm -rf "$b"; mkdir -p "$b"; echo "$prefix" > "$b/.deps-prefix"; }
  done
  common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
          -DQUELVAR_MINGW_PREFIX="$prefix" -DQUELVAR_BUILD_BENCH=OFF)
  cmake -S "$root" -B "$dev" "${common[@]}" -DQUELVAR_BUILD_LAUNCHER=OFF -DQUELVAR_BUILD_TESTS=ON >/dev/null
  cmake --build "$dev" -j"$jobs" --target quelvar-helper quelvar_fake_pkcs11 helper_unit_tests fake-powershell
  cmake -S "$root" -B "$pkg" "${common[@]}" -DQUELVAR_PACKAGED=ON -DQUELVAR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$pkg" -j"$jobs" --target quelvar-helper quelvar-launcher
  "$root/tools/windows/build-msi.sh" "$pkg/helper/quelvar-helper.exe" "$pkg/launcher/quelvar-launcher.exe" "$msi" >/dev/null
  # The same programs under the next version number, to install as an upgrade.
  version=$(sed -n 's/^project(quelvar VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  "$root/tools/windows/build-msi.sh" "$pkg/helper/quelvar-helper.exe" "$pkg/launcher/quelvar-launcher.exe" \
    "$msi_next" "${version%.*}.$(( ${version##*.} + 1 ))" >/dev/null
  t_build=$(date +%s)
  echo "windows-helper: dependencies $((t_deps - t0)) s, programs and MSI $((t_build - t_deps)) s"
  # Port 5099 in a namespace of our own where one can be made.
  exec "$root/cmake/netns-run.sh" "$0" --wine-checks
fi

# ---- under Wine --------------------------------------------------------------
t_wine=$(date +%s)
wine=/usr/lib/wine/wine64
if command -v wineserver >/dev/null 2>&1; then wineserver=$(command -v wineserver); else wineserver=/usr/lib/wine/wineserver64; fi
export WINESERVER="$wineserver" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY LOCALAPPDATA APPDATA HELPER_ALLOWED_ORIGINS
work=$(mktemp -d /tmp/quelvar-winhelper.XXXXXX)
export WINEPREFIX="$work/prefix"
started=()   # PIDs of the Wine processes we started
cleanup() {
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true

user=$(id -un)
profile="$WINEPREFIX/drive_c/users/$user"
winpath() { printf 'Z:%s' "${1//\//\\}"; }

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "  ok: $1"; }
bad() { failed=$((failed + 1)); echo "  FAILED: $1"; }
check() { # description command...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
contains() { grep -qF -- "$2" "$1"; }

origin='http://127.0.0.1:5050'
get() { curl -s --max-time 10 -H "Origin: $origin" "http://127.0.0.1:5099$1"; }
post_json() { curl -s --max-time 30 -H "Origin: $origin" -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:5099$1"; }
json_field() { python3 -c 'import json,sys; v=json.load(sys.stdin); [v:=v[int(k)] if isinstance(v,list) else v[k] for k in sys.argv[1:]]; print(v if not isinstance(v,bool) else str(v).lower())' "$@"; }
wait_status() { # seconds: until /status answers ok
  local i
  for ((i = 0; i < $1 * 5; i++)); do
    [ "$(get /status 2>/dev/null | json_field ok 2>/dev/null)" = "true" ] && return 0
    sleep 0.2
  done
  return 1
}
wait_exit() { # pid seconds: the process's exit code, or 124 when still running
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; return $?; fi
    sleep 0.2
  done
  return 124
}
port_free() { ! curl -s --max-time 1 -o /dev/null "http://127.0.0.1:5099/status"; }

# Signing a PDF and sealing and opening a container through the Windows build,
# with the fake module's token: POST /sign-pdf (no time-stamp service) and
# validate the output with pdfsig and qpdf --check on this side, then /encrypt
# a file for the token's certificate and /decrypt it with the token (the fake
# module unwraps with RSA-OAEP-SHA256), comparing the bytes.
make_pdf() { # path: a one-page PDF with a line of text
  python3 - "$1" <<'PY'
import sys
content = b"BT /F1 18 Tf 72 720 Td (Contrato de prueba) Tj ET"
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for i, o in enumerate(objs, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for off in offsets:
    out += b"%010d 00000 n \n" % off
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY
}
documents_smoke() {
  local code
  make_pdf "$work/doc.pdf"
  code=$(curl -s -o "$work/signed.pdf" -w '%{http_code}' --max-time 60 -H "Origin: $origin" \
    -F "file=@$work/doc.pdf;type=application/pdf;filename=contrato.pdf" --form-string pin=123456 \
    --form-string "cert_fingerprint=$fingerprint" --form-string 'tsa_url= ' http://127.0.0.1:5099/sign-pdf)
  check "/sign-pdf answers 200 with a PDF" sh -c "[ '$code' = 200 ] && head -c 5 '$work/signed.pdf' | grep -q '%PDF-'"
  [ "$code" = 200 ] || head -c 400 "$work/signed.pdf"
  check "/sign-pdf keeps the original bytes (incremental update)" \
    cmp -s -n "$(stat -c %s "$work/doc.pdf")" "$work/doc.pdf" "$work/signed.pdf"
  pdfsig "$work/signed.pdf" > "$work/pdfsig.out" 2>&1 || true
  check "pdfsig: the signature is valid" contains "$work/pdfsig.out" "Signature Validation: Signature is Valid."
  check "pdfsig: the signer is the token's certificate" contains "$work/pdfsig.out" "Prueba Wine"
  check "qpdf --check passes on the signed PDF" sh -c "qpdf --check '$work/signed.pdf' >'$work/qpdf.out' 2>&1"

  # Some content of every byte value, and a name with accents.
  python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 300 + "informe año ñ\n".encode())' > "$work/plain.bin"
  local cert_b64
  cert_b64=$(base64 -w0 "$work/cert.der")
  code=$(curl -s -o "$work/sealed.encbox" -w '%{http_code}' --max-time 60 -H "Origin: $origin" \
    -F "file=@$work/plain.bin;filename=informe.bin" --form-string 'original_name=informe año.bin' \
    --form-string "recipients_json=[{\"cert_der_b64\": \"$cert_b64\", \"common_name\": \"Prueba Wine\"}]" \
    http://127.0.0.1:5099/encrypt)
  check "/encrypt answers 200 with a CRBX container" sh -c "[ '$code' = 200 ] && head -c 4 '$work/sealed.encbox' | grep -q CRBX"
  [ "$code" = 200 ] || head -c 400 "$work/sealed.encbox"
  code=$(curl -s -o "$work/opened.bin" -w '%{http_code}' --max-time 60 -H "Origin: $origin" \
    -F "file=@$work/sealed.encbox;filename=informe.encbox" --form-string pin=123456 http://127.0.0.1:5099/decrypt)
  check "/decrypt with the token gives back the same bytes" sh -c "[ '$code' = 200 ] && cmp -s '$work/plain.bin' '$work/opened.bin'"
  [ "$code" = 200 ] || head -c 400 "$work/opened.bin"
}

# ---- the helper's unit tests ----------------------------------------------------
echo "== helper_unit_tests (Wine)"
xml="$work/unit.xml"
(cd "$dev/tests/unit" && "$wine" ./helper_unit_tests.exe --gtest_output="xml:$(winpath "$xml")") > "$work/unit.out" 2>&1 || true
if [ -f "$xml" ]; then
  total=$(grep -o '<testsuites tests="[0-9]*"' "$xml" | grep -o '[0-9]*' | head -1)
  fails=$(grep -o '<testsuites tests="[0-9]*" failures="[0-9]*"' "$xml" | grep -o 'failures="[0-9]*"' | grep -o '[0-9]*')
  disabled=$(grep -o '<testsuites [^>]*disabled="[0-9]*"' "$xml" | grep -o 'disabled="[0-9]*"' | grep -o '[0-9]*' || echo 0)
  passed=$((passed + total - fails - disabled))
  failed=$((failed + fails))
  echo "  $((total - fails - disabled)) passed, $fails failed"
  [ "$fails" -eq 0 ] || grep -E '^\[  FAILED|Failure' "$work/unit.out" | head -40
else
  bad "helper_unit_tests.exe left no result file"
  tail -20 "$work/unit.out"
fi

# ---- a token for the fake module --------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 30 \
  -subj "/CN=Prueba Wine/serialNumber=CUIT 20123456786" >/dev/null 2>&1
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
fingerprint=$(openssl dgst -sha256 -r "$work/cert.der" | cut -c1-64)
python3 - "$work" <<'PY'
import base64, json, sys
w = sys.argv[1]
cert = base64.b64encode(open(w + "/cert.der", "rb").read()).decode()
key = open(w + "/key.pem").read()
json.dump({"slots": [{"label": "Token Wine", "serial": "0000WINE", "pin": "123456", "objects": [
    {"class": "certificate", "id": "01", "label": "Firma", "value_b64": cert},
    {"class": "private_key", "id": "01", "label": "Firma", "key_pem": key}]}]},
    open(w + "/fake.json", "w"))
PY
export QUELVAR_FAKE_PKCS11_CONFIG
QUELVAR_FAKE_PKCS11_CONFIG=$(winpath "$work/fake.json")
fake_dll=$(winpath "$dev/tools/fake_pkcs11/quelvar_fake_pkcs11.dll")
# A missing module first: the list is split at ";" and the next entry used.
export HELPER_PKCS11_MODULES="C:\\Quelvar\\no-existe.dll;$fake_dll"

# ---- the development helper --------------------------------------------------------
echo "== quelvar-helper.exe (development flavour)"
out1="$work/helper1.out"
(cd "$dev/helper" && exec "$wine" ./quelvar-helper.exe) > "$out1" 2>&1 &
h1=$!
started+=("$h1")
if wait_status 60; then
  ok "/status answers ok on 127.0.0.1:5099"
  check "banner printed" contains "$out1" "   Quelvar Helper Local  (puerto 5099)"
  check "banner names the fake module from HELPER_PKCS11_MODULES" contains "$out1" "   DLL token:   $fake_dll"
  check "banner: token layer loaded" contains "$out1" "   PKCS11 OK:    True"

  certs=$(get /certs)
  check "/certs lists the token's certificate" \
    test "$(echo "$certs" | json_field certs 0 fingerprint 2>/dev/null)" = "$fingerprint"

  nonce="wine-$(date +%s%N)"
  reply=$(post_json /sign-challenge "{\"nonce\": \"$nonce\", \"pin\": \"123456\", \"cert_fingerprint\": \"$fingerprint\"}")
  printf '%s' "$nonce" > "$work/nonce.txt"
  echo "$reply" | json_field signature_b64 2>/dev/null | base64 -d > "$work/sig.bin" 2>/dev/null || true
  check "/sign-challenge signature verifies with openssl" \
    sh -c "openssl dgst -sha256 -verify '$work/pub.pem' -signature '$work/sig.bin' '$work/nonce.txt' >/dev/null"

  out2="$work/helper2.out"
  code=0
  (cd "$dev/helper" && timeout 60 "$wine" ./quelvar-helper.exe) > "$out2" 2>&1 || code=$?
  check "second instance exits 0" test "$code" -eq 0
  check "second instance says a helper runs" contains "$out2" "[helper] Ya hay un helper corriendo en el puerto 5099. Salgo."
  check "first helper still answers" wait_status 5

  documents_smoke

  check "/shutdown answers ok" test "$(curl -s --max-time 10 -d '' http://127.0.0.1:5099/shutdown | json_field ok 2>/dev/null)" = "true"
  code=0; wait_exit "$h1" 10 || code=$?
  check "helper ends with exit code 0 after /shutdown" test "$code" -eq 0
else
  bad "development helper did not answer /status"
  cat "$out1"
fi
check "port 5099 free again" port_free

# The port bound by another program that does not accept connections: the
# probe finds no helper, the bind fails, and the helper says so and ends.
# Connections of the helper that just ended may hold the port in TIME_WAIT for
# up to a minute: the blocker retries its bind until it has the port.
rm -f "$work/blocker.ready"
python3 -c '
import socket, sys, time
s = socket.socket()
for _ in range(750):
    try:
        s.bind(("127.0.0.1", 5099))
        break
    except OSError:
        time.sleep(0.1)
open(sys.argv[1], "w").close()
time.sleep(30)' "$work/blocker.ready" &
blocker=$!
for _ in $(seq 1 800); do [ -e "$work/blocker.ready" ] && break; sleep 0.1; done
code=0
(cd "$dev/helper" && timeout 60 "$wine" ./quelvar-helper.exe) > "$work/taken.out" 2>&1 || code=$?
kill "$blocker" 2>/dev/null || true
wait "$blocker" 2>/dev/null || true
check "port taken: helper exits 0" test "$code" -eq 0
check "port taken: helper names the socket error" \
  grep -qE '^\[helper\] No pude tomar el puerto 5099 \(.*10048.*\)\. Probablemente ya hay un helper\. Salgo\.' "$work/taken.out"

# ---- the packaged helper --------------------------------------------------------
echo "== quelvar-helper.exe (packaged flavour)"
log="$profile/AppData/Local/Quelvar/logs/helper.log"
check "packaged helper has no console window (GUI subsystem)" \
  sh -c "x86_64-w64-mingw32-objdump -p '$pkg/helper/quelvar-helper.exe' | grep -q '^Subsystem.*Windows GUI'"
# No token module this time, and a stand-in powershell.exe on the search path
# that reports a SafeNet token: the missing-driver answer names it.
(cd "$pkg/helper" && unset HELPER_PKCS11_MODULES &&
   WINEPATH=$(winpath "$dev/tests/unit/fake-powershell") exec "$wine" ./quelvar-helper.exe) > "$work/packaged.out" 2>&1 &
h3=$!
started+=("$h3")
if wait_status 60; then
  ok "/status answers ok"
  check "log file under the prefix's %LOCALAPPDATA%\\Quelvar\\logs" test -f "$log"
  check "log file marks the start" grep -qE '^========== Helper iniciado [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]{6})? ==========' "$log"
  check "banner goes to the log file" contains "$log" "   Quelvar Helper Local  (puerto 5099)"
  check "banner: no token module on disk" contains "$log" "   DLL token:   NO ENCONTRADA"
  # A second packaged helper logs its refusal into the same file and ends.
  code=0
  (cd "$pkg/helper" && timeout 60 "$wine" ./quelvar-helper.exe) > /dev/null 2>&1 || code=$?
  check "second packaged helper exits 0" test "$code" -eq 0
  check "second packaged helper logs that a helper runs" contains "$log" "[helper] Ya hay un helper corriendo en el puerto 5099. Salgo."
  certs=$(get /certs)
  check "/certs: missing driver for the token PowerShell reports" \
    test "$(echo "$certs" | json_field error 2>/dev/null)" = "Se detectó un token SafeNet / Thales eToken pero falta su driver"
  curl -s --max-time 10 -o /dev/null -d '' http://127.0.0.1:5099/shutdown || true
  code=0; wait_exit "$h3" 10 || code=$?
  check "packaged helper ends with exit code 0" test "$code" -eq 0
else
  bad "packaged helper did not answer /status"
  cat "$work/packaged.out" "$log" 2>/dev/null || true
fi

# ---- the installer --------------------------------------------------------------
echo "== quelvar.msi"
appdir="$profile/AppData/Local/Programs/Quelvar"
menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quelvar"
code=0
timeout 120 "$wine" msiexec /i "$(winpath "$msi")" /qn > "$work/msi-install.out" 2>&1 || code=$?
check "msiexec /i /qn succeeds" test "$code" -eq 0
for f in quelvar-launcher.exe assets/tray.ico quelvar-helper/quelvar-helper.exe installer/config.json; do
  check "installed: $f" test -f "$appdir/$f"
done
check "Start-menu shortcut to the launcher" test -f "$menu/Quelvar.lnk"
check "installed config.json is the repository's" cmp -s "$appdir/installer/config.json" "$root/installer/config.json"

if [ -f "$appdir/quelvar-launcher.exe" ]; then
  # The helper reads installer\config.json beside its folder: an origin of our
  # own shows in its banner. The launcher finds and starts the installed helper.
  printf '{"allowed_origins": ["http://instalado.example:8080"]}\n' > "$appdir/installer/config.json"
  : > "$log"
  (cd "$appdir" && exec "$wine" ./quelvar-launcher.exe --silent) > "$work/launcher.out" 2>&1 &
  l1=$!
  started+=("$l1")
  if wait_status 60; then
    ok "installed launcher started the installed helper"
    check "installed helper read installer\\config.json" contains "$log" "     - http://instalado.example:8080"
    curl -s --max-time 10 -o /dev/null -d '' http://127.0.0.1:5099/shutdown || true
    for ((i = 0; i < 50; i++)); do port_free && break; sleep 0.2; done
  else
    bad "installed launcher did not bring up the helper"
    cat "$work/launcher.out" "$log" 2>/dev/null || true
  fi
  kill "$l1" 2>/dev/null || true
  wait "$l1" 2>/dev/null || true
fi
"$wineserver" -w >/dev/null 2>&1 &
waiter=$!
wait_exit "$waiter" 20 >/dev/null 2>&1 || true

code=0
timeout 120 "$wine" msiexec /x "$(winpath "$msi")" /qn > "$work/msi-remove.out" 2>&1 || code=$?
check "msiexec /x /qn succeeds" test "$code" -eq 0
check "uninstall removes the program folder" test ! -e "$appdir"
check "uninstall removes the Start-menu entry" test ! -e "$menu"

# An upgrade replaces the installed version: removing the new one then leaves
# nothing of either.
msiexec_qn() { timeout 120 "$wine" msiexec "$1" "$(winpath "$2")" /qn >> "$work/msi-upgrade.out" 2>&1; }
if msiexec_qn /i "$msi" && msiexec_qn /i "$msi_next"; then
  ok "install, then upgrade to the next version"
  check "upgrade keeps the programs in place" test -f "$appdir/quelvar-helper/quelvar-helper.exe"
  check "removing the upgrade succeeds" msiexec_qn /x "$msi_next"
  check "nothing of the older version stays behind" test ! -e "$appdir"
else
  bad "install, then upgrade to the next version"
fi

echo "windows-helper: Wine checks $(( $(date +%s) - t_wine )) s"
echo "windows-helper: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
