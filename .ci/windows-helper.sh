#!/usr/bin/env bash
# The helper on Windows: cross-builds quelvar-helper.exe (development and
# packaged flavours), the fake PKCS#11 module as a DLL, the helper's unit
# tests and the launcher (packaged), packages the MSI, and checks all of it
# under Wine in a throwaway WINEPREFIX, inside a network namespace of its own
# so that port 5099 is ours:
#   - the packaged helper making the desktop's first window keeps its log
#     to itself; then the prefix's desktop is held for the whole run (made
#     again when Wine gave its process too little time to start);
#   - the helper's unit tests;
#   - the development helper: banner, /status from the Linux side, the fake
#     module found through HELPER_PKCS11_MODULES, /certs, /sign-challenge
#     verified by openssl, a second instance refused, a PDF signed through
#     /sign-pdf (checked by pdfsig and qpdf --check), a file sealed with
#     /encrypt and opened with /decrypt, /shutdown;
#   - a PDF time-stamped over https (the loopback test time-stamp service
#     behind TLS, its CA put into the prefix's trusted roots), validated by
#     pdfsig and openssl ts -verify; a server of an untrusted CA refused, and
#     one of the trusted CA whose certificate names 127.0.0.1 only as a name;
#     by name (localhost), a server of that name taken, one of another refused;
#   - time-stamps over http and https through a loopback forward proxy set
#     as the user's system proxy, the proxy's log showing both requests;
#   - the packaged helper: its log file under the prefix's %LOCALAPPDATA%;
#   - the per-user MSI, on a virtual screen: installed with ALLOWED_ORIGINS,
#     LOGIN_URL and AUTOSTART, the installed helper using them; signatures
#     (osslsigncode verify), version resources and manifests; a killed
#     helper started again by the launcher with the tooltip saying so (a
#     screenshot), a second launcher handing over; the same version again
#     repairing; an upgrade and a removal while both programs run, leaving
#     no old process, no .tmp file, no autostart value, no log folder, and
#     keeping the settings edited after the install;
#   - the per-machine MSI under Program Files with ALLOWED_ORIGINS in HKLM,
#     and the launcher's --quit;
#   - what a fleet meets (.ci/windows-fleet-checks.sh).
# Prints "N passed, N failed" last; exits non-zero on any failure.
# Needs: tools/install-deps.sh's packages (mingw-w64, wine64, msitools, wixl,
# libz-mingw-w64-dev, dpkg-dev, curl, openssl, python3, poppler-utils, qpdf,
# osslsigncode, xvfb, imagemagick, xdotool) and the Linux build's
# quelvar-test-tsa (built here when missing).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
dev="$root/build/mingw-helper"
pkg="$root/build/mingw-packaged"
msi="$root/build/windows/quelvar.msi"
msi_machine="$root/build/windows/quelvar-per-machine.msi"
# Packages made only to be installed over the real ones here, kept apart and
# named so that nobody ships one: the same programs labelled one version
# higher, and a second build of this version.
testpkg="$root/build/windows-test-only"
version=$(sed -n 's/^project(quelvar VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
next_version="${version%.*}.$(( ${version##*.} + 1 ))"
msi_next="$testpkg/quelvar-$next_version-upgrade-test-NOT-FOR-RELEASE.msi"
msi_machine_next="$testpkg/quelvar-per-machine-$next_version-upgrade-test-NOT-FOR-RELEASE.msi"
msi_rebuild="$testpkg/quelvar-$version-rebuild-test-NOT-FOR-RELEASE.msi"
tsa_tool="$root/build/default/tools/tsa/quelvar-test-tsa"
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
          -DQUELVAR_MINGW_PREFIX="$prefix" -DQUELVAR_BUILD_BENCH=OFF -DQUELVAR_WERROR=ON)
  cmake -S "$root" -B "$dev" "${common[@]}" -DQUELVAR_BUILD_LAUNCHER=OFF -DQUELVAR_BUILD_TESTS=ON >/dev/null
  cmake --build "$dev" -j"$jobs" --target quelvar-helper quelvar_fake_pkcs11 helper_unit_tests fake-powershell
  # Puts a test CA into the prefix's trusted roots (the TLS time-stamp check).
  x86_64-w64-mingw32-gcc-posix -municode -O2 -Wall -o "$dev/add-root-cert.exe" \
    "$root/tools/windows/add-root-cert.c" -lcrypt32
  # Holds the prefix's desktop while the checks run.
  x86_64-w64-mingw32-gcc-posix -municode -O2 -Wall -o "$dev/hold-desktop.exe" "$root/tools/windows/hold-desktop.c"
  cmake -S "$root" -B "$pkg" "${common[@]}" -DQUELVAR_PACKAGED=ON -DQUELVAR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$pkg" -j"$jobs" --target quelvar-helper quelvar-launcher

  # Signing: a release names its certificate in QUELVAR_SIGN_PFX
  # (tools/windows/sign.sh); without one, a code-signing certificate of a
  # throwaway CA made here, which the checks below verify against.
  if [ -z "${QUELVAR_SIGN_PFX:-}" ]; then
    sd="$root/build/windows/test-signing"
    rm -rf "$sd"; mkdir -p "$sd"
    openssl req -x509 -newkey rsa:3072 -nodes -keyout "$sd/ca.key" -out "$sd/ca.pem" -days 2 \
      -subj "/O=Quelvar Prueba/CN=Quelvar Prueba CA de firma de codigo" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
    openssl req -newkey rsa:3072 -nodes -keyout "$sd/code.key" -out "$sd/code.csr" \
      -subj "/O=Quelvar Prueba/CN=Quelvar Prueba firma de codigo" >/dev/null 2>&1
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$sd/code.ext"
    openssl x509 -req -in "$sd/code.csr" -CA "$sd/ca.pem" -CAkey "$sd/ca.key" -set_serial 2 -days 2 \
      -extfile "$sd/code.ext" -out "$sd/code.pem" >/dev/null 2>&1
    openssl pkcs12 -export -inkey "$sd/code.key" -in "$sd/code.pem" -certfile "$sd/ca.pem" \
      -passout pass:prueba -out "$sd/code.pfx"
    export QUELVAR_SIGN_PFX="$sd/code.pfx" QUELVAR_SIGN_PASSWORD=prueba QUELVAR_TEST_SIGN_CA="$sd/ca.pem" QUELVAR_SIGN_TEST=1
  fi
  build_msi() { "$root/tools/windows/build-msi.sh" "$pkg/helper/quelvar-helper.exe" "$pkg/launcher/quelvar-launcher.exe" "$@" >/dev/null; }
  build_msi "$msi" "$version" perUser
  build_msi "$msi_machine" "$version" perMachine
  rm -rf "$testpkg"; mkdir -p "$testpkg"
  QUELVAR_MSI_TEST_CODES=1 build_msi "$msi_next" "$next_version" perUser
  QUELVAR_MSI_TEST_CODES=1 build_msi "$msi_machine_next" "$next_version" perMachine
  build_msi "$msi_rebuild" "$version" perUser
  # The loopback time-stamp service the TLS check puts behind TLS.
  if [ ! -x "$tsa_tool" ]; then
    [ -f "$root/build/default/CMakeCache.txt" ] || cmake --preset default -S "$root" >/dev/null
    cmake --build "$root/build/default" --target quelvar-test-tsa >/dev/null
  fi
  t_build=$(date +%s)
  echo "windows-helper: dependencies $((t_deps - t0)) s, programs and MSI $((t_build - t_deps)) s"
  # Port 5099 in a namespace of our own where one can be made.
  exec "$root/cmake/netns-run.sh" "$0" --wine-checks
fi

# ---- under Wine --------------------------------------------------------------
t_wine=$(date +%s)
wine=/usr/lib/wine/wine64
if command -v wineserver >/dev/null 2>&1; then wineserver=$(command -v wineserver); else wineserver=/usr/lib/wine/wineserver64; fi
# Wine's menu builder off: installing writes no .desktop files or icons into
# this machine's home (XDG_DATA_HOME points into the throwaway folder, where
# the check below looks for any).
export WINESERVER="$wineserver" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY LOCALAPPDATA APPDATA HELPER_ALLOWED_ORIGINS
work=$(mktemp -d /tmp/quelvar-winhelper.XXXXXX)
export WINEPREFIX="$work/prefix" XDG_DATA_HOME="$work/xdg-data"
started=()   # PIDs of the Wine processes we started
cleanup() {
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# A virtual screen from the start: windows (the launcher's tray, the hidden
# windows that end both programs) need a display driver, and the prefix's
# desktop keeps the one it started with.
xvfb_display=""
if command -v Xvfb >/dev/null 2>&1; then
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/xvfb.display" >/dev/null 2>&1 &
  started+=("$!")
  # A loaded machine may take seconds to bring the virtual screen up; without
  # it every launcher ends at once for want of a tray.
  for _ in $(seq 1 300); do [ -s "$work/xvfb.display" ] && break; sleep 0.1; done
  [ -s "$work/xvfb.display" ] && xvfb_display=":$(cat "$work/xvfb.display")" && export DISPLAY="$xvfb_display"
fi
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
# The Wine processes of this prefix with their parent, start time and
# command line, marking those that hold the helper's log open (Wine keeps a
# Unix descriptor per open file): what a failure dump shows.
prefix_processes() {
  local d start btime tick
  btime=$(sed -n 's/^btime //p' /proc/stat) tick=$(getconf CLK_TCK)
  for d in /proc/[0-9]*; do
    grep -qzxF -- "WINEPREFIX=$WINEPREFIX" "$d/environ" 2>/dev/null || continue
    start=$(sed 's/.*) //' "$d/stat" 2>/dev/null | cut -d' ' -f20)
    echo "  process ${d#/proc/} (parent $(sed 's/.*) //' "$d/stat" | cut -d' ' -f2), started $(date -d "@$((btime + start / tick))" +%H:%M:%S)):" \
      "$(tr '\0' ' ' < "$d/cmdline" 2>/dev/null)$(ls -l "$d/fd" 2>/dev/null | grep -q 'Quelvar/logs/helper.log' && echo ' [holds the log]')"
  done
}
# The prefix's programs other than the helper that hold the helper's log open.
log_holders() {
  local d
  for d in /proc/[0-9]*; do
    grep -qzxF -- "WINEPREFIX=$WINEPREFIX" "$d/environ" 2>/dev/null || continue
    ls -l "$d/fd" 2>/dev/null | grep -q 'Quelvar/logs/helper.log' || continue
    case "$(tr '\0' ' ' < "$d/cmdline" 2>/dev/null)" in *quelvar-helper.exe* | *wineserver*) ;; *) tr '\0' ' ' < "$d/cmdline"; echo ;; esac
  done
}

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

# A time-stamp over https from the Windows build: the loopback test
# time-stamp service behind TLS, its server certificate from a CA put into
# the prefix's trusted roots (as an office puts its own CA there); the
# signed PDF is validated here by pdfsig and its time-stamp token by
# openssl ts -verify. A server whose CA the store does not hold is refused.
timestamp_token() { # signed.pdf out-token out-signature-value: from the last signature's CMS
  python3 - "$@" <<'PY'
import re, sys
pdf = open(sys.argv[1], "rb").read()
der = bytes.fromhex(re.findall(rb"/Contents\s*<([0-9A-Fa-f]+)>", pdf)[-1].decode())
def tlv(b, i):
    tag, n = b[i], b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    return tag, i, i + n  # tag, start and end of the value
def children(b, start, end):
    out, i = [], start
    while i < end:
        t, s, e = tlv(b, i)
        out.append((t, i, s, e))
        i = e
    return out
_, s, e = tlv(der, 0)                          # ContentInfo
_, s, e = tlv(der, children(der, s, e)[1][2])  # [0] -> SignedData
signer_infos = [c for c in children(der, s, e) if c[0] == 0x31][-1]
_, si_s, si_e = tlv(der, children(der, signer_infos[2], signer_infos[3])[0][1])
parts = children(der, si_s, si_e)
signature = [c for c in parts if c[0] == 0x04][0]
unsigned = [c for c in parts if c[0] == 0xA1][0]
oid = bytes.fromhex("060B2A864886F70D010910020E")
for attr in children(der, unsigned[2], unsigned[3]):
    inner = children(der, attr[2], attr[3])
    if der[inner[0][1]:inner[0][3]] == oid:
        token = children(der, inner[1][2], inner[1][3])[0]
        open(sys.argv[2], "wb").write(der[token[1]:token[3]])
        open(sys.argv[3], "wb").write(der[signature[2]:signature[3]])
        sys.exit(0)
sys.exit("no time-stamp token in the signature")
PY
}
tls_timestamp_smoke() {
  local d="$work/tsa" code i port good rogue
  mkdir -p "$d/id"
  "$tsa_tool" --dir "$d/id" --port 0 > "$d/tsa.out" 2>&1 &
  started+=("$!")
  for i in $(seq 1 100); do grep -q '^port ' "$d/tsa.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^port //p' "$d/tsa.out")
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 \
    -subj "/CN=Quelvar Prueba CA de servidores" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  # Named by its IP address in subjectAltName only (the CN is no address).
  openssl req -newkey rsa:2048 -nodes -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=good" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 7 -days 2 \
    -extfile "$d/server.ext" -out "$d/server.pem" >/dev/null 2>&1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/rogue.key" -out "$d/rogue.pem" -days 2 -subj "/CN=127.0.0.1" \
    -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
  openssl x509 -in "$d/ca.pem" -outform DER -out "$d/ca.der"
  python3 "$root/tools/windows/tls-forward.py" "$d/server.pem" "$d/server.key" "$port" "$d/good.port" 2>"$d/good.err" &
  started+=("$!")
  python3 "$root/tools/windows/tls-forward.py" "$d/rogue.pem" "$d/rogue.key" "$port" "$d/rogue.port" 2>/dev/null &
  started+=("$!")
  for i in $(seq 1 100); do [ -s "$d/good.port" ] && [ -s "$d/rogue.port" ] && break; sleep 0.1; done
  good=$(cat "$d/good.port" 2>/dev/null) rogue=$(cat "$d/rogue.port" 2>/dev/null)
  check "test CA added to the prefix's trusted roots" \
    sh -c "'$wine' '$(winpath "$dev/add-root-cert.exe")' '$(winpath "$d/ca.der")' >/dev/null 2>&1"
  code=$(curl -s -o "$work/stamped.pdf" -w '%{http_code}' --max-time 90 -H "Origin: $origin" \
    -F "file=@$work/doc.pdf;type=application/pdf;filename=contrato.pdf" --form-string pin=123456 \
    --form-string "cert_fingerprint=$fingerprint" --form-string "tsa_url=https://127.0.0.1:$good/" \
    http://127.0.0.1:5099/sign-pdf)
  check "/sign-pdf with an https time-stamp service answers 200" test "$code" = 200
  [ "$code" = 200 ] || { head -c 600 "$work/stamped.pdf"; echo; cat "$d/good.err"; }
  pdfsig "$work/stamped.pdf" > "$work/pdfsig-ts.out" 2>&1 || true
  check "pdfsig: the time-stamped signature is valid" contains "$work/pdfsig-ts.out" "Signature Validation: Signature is Valid."
  if timestamp_token "$work/stamped.pdf" "$d/token.der" "$d/value.bin" 2>"$d/token.err"; then
    openssl ts -verify -token_in -in "$d/token.der" -data "$d/value.bin" -CAfile "$d/id/ca.pem" > "$d/verify.out" 2>&1 || true
    check "openssl ts -verify: the time-stamp token covers the signature" contains "$d/verify.out" "Verification: OK"
  else
    bad "the signature carries a time-stamp token ($(cat "$d/token.err"))"
  fi
  code=$(curl -s -o "$work/rogue.out" -w '%{http_code}' --max-time 90 -H "Origin: $origin" \
    -F "file=@$work/doc.pdf;type=application/pdf;filename=contrato.pdf" --form-string pin=123456 \
    --form-string "cert_fingerprint=$fingerprint" --form-string "tsa_url=https://127.0.0.1:$rogue/" \
    http://127.0.0.1:5099/sign-pdf)
  check "an https time-stamp server the store does not trust is refused" test "$code" != 200
  check "the refusal speaks of the service's certificate, not the connection" \
    sh -c "grep -q 'el certificado del servicio de sello de tiempo' '$work/rogue.out' && ! grep -q 'conexión a internet' '$work/rogue.out'"
}

# A server of the trusted test CA whose certificate names the address only
# as a DNS name and in its CN, with another address as its iPAddress entry:
# an address is matched against iPAddress entries only, so it is refused,
# with the sentence about the service's certificate. Needs
# tls_timestamp_smoke's CA and service.
tls_address_smoke() {
  local d="$work/tsa" tsa_port wrong code
  tsa_port=$(sed -n 's/^port //p' "$d/tsa.out")
  openssl req -newkey rsa:2048 -nodes -keyout "$d/wrong.key" -out "$d/wrong.csr" -subj "/CN=127.0.0.1" >/dev/null 2>&1
  printf 'subjectAltName=DNS:127.0.0.1,IP:127.0.0.2\nextendedKeyUsage=serverAuth\n' > "$d/wrong.ext"
  openssl x509 -req -in "$d/wrong.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 8 -days 2 \
    -extfile "$d/wrong.ext" -out "$d/wrong.pem" >/dev/null 2>&1
  python3 "$root/tools/windows/tls-forward.py" "$d/wrong.pem" "$d/wrong.key" "$tsa_port" "$d/wrong.port" 2>/dev/null &
  started+=("$!")
  for _ in $(seq 1 100); do [ -s "$d/wrong.port" ] && break; sleep 0.1; done
  wrong=$(cat "$d/wrong.port" 2>/dev/null)
  code=$(curl -s -o "$work/wrong.out" -w '%{http_code}' --max-time 90 -H "Origin: $origin" \
    -F "file=@$work/doc.pdf;type=application/pdf;filename=contrato.pdf" --form-string pin=123456 \
    --form-string "cert_fingerprint=$fingerprint" --form-string "tsa_url=https://127.0.0.1:$wrong/" \
    http://127.0.0.1:5099/sign-pdf)
  check "a trusted certificate naming the address only as a DNS name is refused" test "$code" != 200
  check "that refusal speaks of the service's certificate" \
    sh -c "grep -q 'el certificado del servicio de sello de tiempo' '$work/wrong.out' && grep -q 'IP address mismatch' '$work/wrong.out'"
  [ "$code" != 200 ] || head -c 400 "$work/wrong.out"
  # By name: a certificate for "localhost" passes the system's name check
  # there; the server named by its address only is refused for that name,
  # with the same sentence (Wine reports that refusal as a channel error,
  # which the client looks into).
  openssl req -newkey rsa:2048 -nodes -keyout "$d/named.key" -out "$d/named.csr" -subj "/CN=named" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$d/named.ext"
  openssl x509 -req -in "$d/named.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 9 -days 2 \
    -extfile "$d/named.ext" -out "$d/named.pem" >/dev/null 2>&1
  python3 "$root/tools/windows/tls-forward.py" "$d/named.pem" "$d/named.key" "$tsa_port" "$d/named.port" 2>/dev/null &
  started+=("$!")
  for _ in $(seq 1 100); do [ -s "$d/named.port" ] && break; sleep 0.1; done
  code=$(curl -s -o "$work/named.pdf" -w '%{http_code}' --max-time 90 -H "Origin: $origin" \
    -F "file=@$work/doc.pdf;type=application/pdf;filename=contrato.pdf" --form-string pin=123456 \
    --form-string "cert_fingerprint=$fingerprint" --form-string "tsa_url=https://localhost:$(cat "$d/named.port")/" \
    http://127.0.0.1:5099/sign-pdf)
  check "/sign-pdf with an https time-stamp service named localhost answers 200" test "$code" = 200
  [ "$code" = 200 ] || head -c 600 "$work/named.pdf"
  code=$(curl -s -o "$work/unnamed.out" -w '%{http_code}' --max-time 90 -H "Origin: $origin" \
    -F "file=@$work/doc.pdf;type=application/pdf;filename=contrato.pdf" --form-string pin=123456 \
    --form-string "cert_fingerprint=$fingerprint" --form-string "tsa_url=https://localhost:$(cat "$d/good.port")/" \
    http://127.0.0.1:5099/sign-pdf)
  check "a certificate not for the name asked is refused, speaking of the service's certificate" \
    sh -c "[ '$code' != 200 ] && grep -q 'el certificado del servicio de sello de tiempo' '$work/unnamed.out'"
  [ "$code" != 200 ] || head -c 400 "$work/unnamed.out"
}

# Time-stamps through a proxy set as the user's system proxy: a loopback
# forward proxy (tools/windows/forward-proxy.py) named in the user's
# connection settings, the binary value DefaultConnectionSettings that the
# Internet Options dialog writes (Wine's WinHTTP reads that one, not
# ProxyEnable/ProxyServer, and its netsh has no "winhttp set proxy"). A
# plain-http service is asked through the proxy in absolute form, an https
# one through a CONNECT tunnel; the proxy's log shows both. The proxy
# listens on 127.0.0.2: Wine's WinHTTP takes a proxy of the same host name
# as the service for no proxy at all. Needs tls_timestamp_smoke's services.
proxy_timestamp_smoke() {
  local d="$work/proxy" tsa_port good code key blob
  mkdir -p "$d"
  tsa_port=$(sed -n 's/^port //p' "$work/tsa/tsa.out")
  good=$(cat "$work/tsa/good.port" 2>/dev/null)
  python3 "$root/tools/windows/forward-proxy.py" "$d/port" "$d/requests.log" 127.0.0.2 2>"$d/proxy.err" &
  started+=("$!")
  for _ in $(seq 1 100); do [ -s "$d/port" ] && break; sleep 0.1; done
  key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
  # Version 0x46, a counter, flags 3 (direct | named proxy), the proxy, no
  # bypass list, no configuration script.
  blob=$(python3 -c 'import struct,sys; p=sys.argv[1].encode(); sys.stdout.write((struct.pack("<IIII",0x46,1,3,len(p))+p+struct.pack("<II",0,0)+bytes(32)).hex())' "127.0.0.2:$(cat "$d/port")")
  check "the loopback proxy is the user's system proxy" \
    sh -c "'$wine' reg add '$key' /v DefaultConnectionSettings /t REG_BINARY /d $blob /f >/dev/null 2>&1"
  code=$(curl -s -o "$work/proxied.pdf" -w '%{http_code}' --max-time 90 -H "Origin: $origin" \
    -F "file=@$work/doc.pdf;type=application/pdf;filename=contrato.pdf" --form-string pin=123456 \
    --form-string "cert_fingerprint=$fingerprint" --form-string "tsa_url=http://127.0.0.1:$tsa_port/" \
    http://127.0.0.1:5099/sign-pdf)
  check "/sign-pdf with a time-stamp through the system proxy answers 200" test "$code" = 200
  [ "$code" = 200 ] || { head -c 600 "$work/proxied.pdf"; echo; cat "$d/proxy.err"; }
  check "the proxy passed the time-stamp request on" contains "$d/requests.log" "POST http://127.0.0.1:$tsa_port/ HTTP/1.1"
  pdfsig "$work/proxied.pdf" > "$d/pdfsig.out" 2>&1 || true
  check "pdfsig: the signature time-stamped through the proxy is valid" \
    contains "$d/pdfsig.out" "Signature Validation: Signature is Valid."
  code=$(curl -s -o "$work/proxied-tls.pdf" -w '%{http_code}' --max-time 90 -H "Origin: $origin" \
    -F "file=@$work/doc.pdf;type=application/pdf;filename=contrato.pdf" --form-string pin=123456 \
    --form-string "cert_fingerprint=$fingerprint" --form-string "tsa_url=https://127.0.0.1:$good/" \
    http://127.0.0.1:5099/sign-pdf)
  check "/sign-pdf with an https time-stamp through the system proxy answers 200" test "$code" = 200
  [ "$code" = 200 ] || { head -c 600 "$work/proxied-tls.pdf"; echo; cat "$d/proxy.err"; }
  check "the proxy tunnelled the https time-stamp request" contains "$d/requests.log" "CONNECT 127.0.0.1:$good HTTP/1.1"
  "$wine" reg delete "$key" /v DefaultConnectionSettings /f >/dev/null 2>&1 || true
}

# ---- the prefix's desktop -------------------------------------------------------
# A packaged helper that makes the desktop's first window (the desktop's own
# process starts then, under Wine, with the standard error of the program
# that made it) must not hand its log to that process: it would hold the log
# open for as long as the desktop lives, and an uninstall could not remove
# the log folder.
log="$profile/AppData/Local/Quelvar/logs/helper.log"
(cd "$pkg/helper" && exec "$wine" ./quelvar-helper.exe) > /dev/null 2>&1 &
h0=$!
started+=("$h0")
if wait_status 90; then
  holders=$(log_holders)
  check "a helper that starts the desktop keeps its log to itself" test -z "$holders"
  [ -z "$holders" ] || { echo "  held by: $holders"; prefix_processes; }
else
  bad "packaged helper (first on the desktop) did not answer /status"
fi
curl -s --max-time 10 -o /dev/null -d '' http://127.0.0.1:5099/shutdown || true
wait_exit "$h0" 10 >/dev/null || true
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true
rm -rf "$profile/AppData/Local/Quelvar"
# Then the desktop is held for the rest of the run, as a Windows session's
# desktop is always there: no program checked below starts it again. A
# desktop whose process missed Wine's start time (a loaded machine) has no
# display driver for any program: it is dropped and made again.
desktop_held=""
for attempt in 1 2 3; do
  "$wine" "$dev/hold-desktop.exe" > "$work/desktop.out" 2>&1 &
  holder=$!
  started+=("$holder")
  for _ in $(seq 1 300); do
    grep -q ready "$work/desktop.out" && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.2
  done
  if grep -q ready "$work/desktop.out"; then desktop_held=$attempt; break; fi
  echo "  the prefix's desktop, attempt $attempt: $(tr -d '\r' < "$work/desktop.out" | head -1)"
  kill "$holder" 2>/dev/null || true
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
done
check "the prefix's desktop is up and held (attempt ${desktop_held:-none})" test -n "$desktop_held"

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
# Its time-stamp smoke test uses a service on loopback, which the helper
# refuses as a time-stamp address unless this setting allows it.
(cd "$dev/helper" && HELPER_TSA_ALLOW_LOOPBACK=1 exec "$wine" ./quelvar-helper.exe) > "$out1" 2>&1 &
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
  tls_timestamp_smoke
  tls_address_smoke
  proxy_timestamp_smoke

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
echo "== quelvar.msi (per user)"
check "a virtual screen for the programs' windows (Xvfb)" test -n "$xvfb_display"
appdir="$profile/AppData/Local/Programs/Quelvar"
menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quelvar"
logdir="$profile/AppData/Local/Quelvar/logs"
settings_key='HKCU\Software\Quelvar\Settings'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
now() { date +%H:%M:%S.%3N; }
msiexec_run() { # log-name msiexec-arguments...: msiexec's exit code; its output, between its times, in msi-<name>.out
  local name=$1 code=0; shift
  echo "[$(now)] msiexec $*" > "$work/msi-$name.out"
  timeout 180 "$wine" msiexec "$@" >> "$work/msi-$name.out" 2>&1 || code=$?
  echo "[$(now)] msiexec answered $code" >> "$work/msi-$name.out"
  return "$code"
}
reg_value() { # key name: the value's data, nothing when absent
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
# Entries "Quelvar" in Add/Remove Programs, of either scope.
arp_entries() {
  local k n=0
  for k in 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'; do
    n=$((n + $("$wine" reg query "$k" /s 2>/dev/null | tr -d '\r' | grep -cE '^ *DisplayName +REG_SZ +Quelvar$' || true)))
  done
  echo "$n"
}
# A program of this prefix running: `wine tasklist` prints nothing here, so
# /proc is read (the Wine processes whose environment names this prefix).
running_exe() {
  local d a
  for d in /proc/[0-9]*; do
    a=$(head -zn1 "$d/cmdline" 2>/dev/null | tr -d '\0')
    case "${a,,}" in *[/\\]"${1,,}" | "${1,,}") ;; *) continue ;; esac
    grep -qzxF -- "WINEPREFIX=$WINEPREFIX" "$d/environ" 2>/dev/null && return 0
  done
  return 1
}
no_program_running() { ! running_exe quelvar-launcher.exe && ! running_exe quelvar-helper.exe && port_free; }
# The programs of this prefix started before a moment (seconds since 1970).
programs_started_before() {
  local d a start btime tick
  btime=$(sed -n 's/^btime //p' /proc/stat) tick=$(getconf CLK_TCK)
  for d in /proc/[0-9]*; do
    a=$(head -zn1 "$d/cmdline" 2>/dev/null | tr -d '\0')
    case "${a,,}" in *quelvar-launcher.exe | *quelvar-helper.exe) ;; *) continue ;; esac
    grep -qzxF -- "WINEPREFIX=$WINEPREFIX" "$d/environ" 2>/dev/null || continue
    start=$(sed 's/.*) //' "$d/stat" 2>/dev/null | cut -d' ' -f20) || continue
    [ -n "$start" ] && [ $((btime + start / tick)) -lt "$1" ] && echo "$a"
  done
  return 0
}
start_launcher() { # dir out-file: the installed launcher, silent, on the virtual screen
  (cd "$1" && DISPLAY=$xvfb_display exec "$wine" ./quelvar-launcher.exe --silent) > "$2" 2>&1 &
  launcher_pid=$!
  started+=("$launcher_pid")
}
status_ok() { [ "$(get /status 2>/dev/null | json_field ok 2>/dev/null)" = "true" ]; }
# Until the launcher started last ($launcher_pid, writing to `out`) sits in
# the tray, watching its helper (before that it is still in its start flow,
# which ends the launcher when the helper it waits for goes away): its line
# "en la bandeja" comes once the helper it started answered. Waits for that line or for the launcher's end, whichever comes
# first; on failure `why` names the step that did not come (the launcher
# ended first, with its exit code; the line never came) and when, if ever,
# a helper answered.
bring_up() { # out-file seconds
  local out=$1 t0 i code answered=""
  why=""
  t0=$(date +%s)
  for ((i = 0; i < $2 * 5; i++)); do
    contains "$out" "[launcher] en la bandeja" && { echo "  (in the tray after $(( $(date +%s) - t0 )) s)"; return 0; }
    [ -n "$answered" ] || ! status_ok || answered="a helper answered /status after $(( $(date +%s) - t0 )) s"
    if ! kill -0 "$launcher_pid" 2>/dev/null; then
      code=0
      wait "$launcher_pid" 2>/dev/null || code=$?
      contains "$out" "[launcher] en la bandeja" && return 0
      why="the launcher ended (exit code $code) before it reached the tray; ${answered:-no helper answered}"
      return 1
    fi
    sleep 0.2
  done
  why="the tray line never came within $2 s, the launcher still runs; ${answered:-no helper answered}"
  return 1
}
# The programs of an earlier step gone (Wine ends a process a moment after
# it was told to): a launcher started before then meets the old launcher's
# lock or the old helper's port.
wait_programs_gone() {
  for _ in $(seq 1 100); do no_program_running && return 0; sleep 0.2; done
  return 1
}
tmp_files() { find "$1" -name '*.tmp' 2>/dev/null | head -5; }

# Two builds of one version are one product.
check "two builds of $version share one product code" \
  test -n "$(product_code "$msi")" -a "$(product_code "$msi")" = "$(product_code "$msi_rebuild")"
check "the upgrade test package is another product" test "$(product_code "$msi")" != "$(product_code "$msi_next")"

# Installed with the deployment's settings as an administrator gives them.
code=0
msiexec_run install /i "$(winpath "$msi")" /qn ALLOWED_ORIGINS="https://intranet.example" \
  LOGIN_URL="https://intranet.example/entrar" AUTOSTART=1 || code=$?
check "msiexec /i /qn with ALLOWED_ORIGINS, LOGIN_URL and AUTOSTART succeeds" test "$code" -eq 0
for f in quelvar-launcher.exe assets/tray.ico quelvar-helper/quelvar-helper.exe installer/config.json; do
  check "installed: $f" test -f "$appdir/$f"
done
check "Start-menu shortcut to the launcher" test -f "$menu/Quelvar.lnk"
check "installed config.json is the repository's" cmp -s "$appdir/installer/config.json" "$root/installer/config.json"
check "ALLOWED_ORIGINS kept in the registry" test "$(reg_value "$settings_key" AllowedOrigins)" = "https://intranet.example"
check "LOGIN_URL kept in the registry" test "$(reg_value "$settings_key" LoginUrl)" = "https://intranet.example/entrar"
check "AUTOSTART=1: the Run value starts the installed launcher silently" \
  sh -c "'$wine' reg query '$run_key' /v Quelvar 2>/dev/null | grep -qi 'Programs.Quelvar.quelvar-launcher.exe\" --silent'"
check "no menu entries or icons written outside the prefix" test -z "$(find "$work/xdg-data" -type f 2>/dev/null | head -1)"

# Signatures, version resources and manifests of what was installed.
if command -v osslsigncode >/dev/null 2>&1; then
  ca_args=()
  [ -z "${QUELVAR_TEST_SIGN_CA:-}" ] || ca_args=(-CAfile "$QUELVAR_TEST_SIGN_CA")
  for f in "$appdir/quelvar-launcher.exe" "$appdir/quelvar-helper/quelvar-helper.exe" "$msi" "$msi_machine"; do
    check "osslsigncode verify: $(basename "$f")" sh -c 'osslsigncode verify "$@" >/dev/null 2>&1' _ "${ca_args[@]}" -in "$f"
  done
else
  bad "osslsigncode is not installed (tools/install-deps.sh)"
fi
for f in "$appdir/quelvar-launcher.exe" "$appdir/quelvar-helper/quelvar-helper.exe"; do
  n=$(basename "$f")
  check "$n: version resource $version" \
    sh -c "iconv -f UTF-16LE -t UTF-8 -c '$f' | tr -d '\0' | grep -q 'ProductVersion$version'"
  check "$n: manifest asInvoker and per-monitor DPI aware" \
    sh -c "grep -aq 'level=\"asInvoker\"' '$f' && grep -aq 'PerMonitorV2' '$f'"
  check "$n: carries the tray icon" sh -c "x86_64-w64-mingw32-objdump -h '$f' | grep -q '\.rsrc'"
done

if [ -f "$appdir/quelvar-launcher.exe" ]; then
  # The installed launcher starts the installed helper, which reads the
  # deployed origins over the shipped installer\config.json.
  : > "$log"
  start_launcher "$appdir" "$work/launcher1.out"
  if bring_up "$work/launcher1.out" 90; then
    ok "installed launcher started the installed helper"
    check "installed helper allows the deployed origin" contains "$log" "     - https://intranet.example"
    check "the shipped defaults are not allowed over the deployed ones" sh -c "! grep -qF -- '- http://127.0.0.1:5050' '$log'"

    # A killed helper is noticed and started again within 15 s, and the
    # tooltip says so.
    "$wine" taskkill /F /IM quelvar-helper.exe >/dev/null 2>&1 || true
    for _ in $(seq 1 25); do port_free && break; sleep 0.2; done
    check "the helper was killed" port_free
    check "a killed helper is back within 15 s" wait_status 15
    for _ in $(seq 1 10); do contains "$work/launcher1.out" "helper reiniciado" && break; sleep 0.2; done
    check "the tooltip says the helper was started again" \
      contains "$work/launcher1.out" "tooltip: Quelvar · Activo (helper reiniciado a las "
    if [ -n "$xvfb_display" ] && command -v import >/dev/null 2>&1; then
      shots="$root/build/windows/screenshots"
      mkdir -p "$shots"
      # The pointer over the icon (Wine's stand-alone tray, top left of the
      # screen) brings its tooltip up.
      command -v xdotool >/dev/null 2>&1 && DISPLAY=$xvfb_display xdotool mousemove 12 31 2>/dev/null && sleep 2
      DISPLAY=$xvfb_display import -window root "$shots/tray-after-restart.png" 2>/dev/null || true
      check "screenshot of the tray after the restart" test -s "$shots/tray-after-restart.png"
    fi

    # A second start asks the running launcher to look at its helper now.
    "$wine" taskkill /F /IM quelvar-helper.exe >/dev/null 2>&1 || true
    for _ in $(seq 1 25); do port_free && break; sleep 0.2; done
    code=0
    (cd "$appdir" && DISPLAY=$xvfb_display timeout 60 "$wine" ./quelvar-launcher.exe --silent) > "$work/launcher2.out" 2>&1 || code=$?
    check "a second launcher hands over and ends with 0" test "$code" -eq 0
    check "after the second start the helper answers again" wait_status 15
    check "only the first launcher keeps running" kill -0 "$launcher_pid"

    # Installing the same version again repairs it: a removed file comes
    # back, the running programs are ended first, one entry stays.
    rm -f "$appdir/assets/tray.ico"
    code=0
    msiexec_run repair /i "$(winpath "$msi_rebuild")" /qn || code=$?
    check "same version installed again: msiexec answers 0" test "$code" -eq 0
    check "same version installed again: the removed file is back" test -f "$appdir/assets/tray.ico"
    check "same version installed again: one Quelvar in Add/Remove Programs" test "$(arp_entries)" -eq 1
    check "same version installed again: no program left running" no_program_running
  else
    bad "installed launcher did not bring up the helper: $why"
    for d in /proc/[0-9]*; do  # what runs instead (the launcher that took the start, with its arguments)
      grep -qzxF -- "WINEPREFIX=$WINEPREFIX" "$d/environ" 2>/dev/null || continue
      tr '\0' ' ' < "$d/cmdline" 2>/dev/null | grep -i 'quelvar' | sed 's/^/  running: /' || true
    done
    cat "$work/launcher1.out" "$log" 2>/dev/null || true
  fi
fi

# An upgrade while both programs run: they are ended before their files are
# replaced, nothing is left half-replaced, and what the administrator
# changed after the install survives it.
"$wine" reg add "$settings_key" /v AllowedOrigins /t REG_SZ /d "https://intranet.example,https://otra.example" /f >/dev/null 2>&1
check "before the upgrade: the programs of the repaired install are gone" wait_programs_gone
start_launcher "$appdir" "$work/launcher3.out"
if bring_up "$work/launcher3.out" 90; then
  code=0
  : > "$log"
  t_upgrade=$(date +%s)
  msiexec_run upgrade /i "$(winpath "$msi_next")" /qn || code=$?
  check "upgrade while running: msiexec answers 0 (no reboot asked)" test "$code" -eq 0
  check "upgrade while running: no .tmp file left" test -z "$(tmp_files "$appdir")"
  check "upgrade while running: the old launcher ended" sh -c "! kill -0 $launcher_pid 2>/dev/null"
  check "upgrade while running: no old program left" test -z "$(programs_started_before "$t_upgrade")"
  # The silent upgrade that ended the user's launcher starts it again.
  for _ in $(seq 1 50); do running_exe quelvar-launcher.exe && break; sleep 0.2; done
  check "silent upgrade: the launcher it ended is back" running_exe quelvar-launcher.exe
  check "upgrade: one Quelvar in Add/Remove Programs" test "$(arp_entries)" -eq 1
  check "upgrade keeps the edited origins" \
    test "$(reg_value "$settings_key" AllowedOrigins)" = "https://intranet.example,https://otra.example"
  check "upgrade keeps the login address" test "$(reg_value "$settings_key" LoginUrl)" = "https://intranet.example/entrar"
  check "upgrade keeps autostart" sh -c "'$wine' reg query '$run_key' /v Quelvar >/dev/null 2>&1"
  if wait_status 60; then
    check "after the upgrade the helper allows the edited origins" \
      sh -c "grep -qF -- '- https://otra.example' '$log' && grep -qF -- '- https://intranet.example' '$log'"
  else
    bad "the launcher the upgrade started again did not bring up the helper"
    cat "$work/msi-upgrade.out" "$log" 2>/dev/null || true
  fi
else
  bad "installed launcher did not bring up the helper before the upgrade: $why"
  cat "$work/launcher3.out" "$log" 2>/dev/null || true
fi

# Uninstall while running: both programs end, and nothing of the user's
# install stays behind (the autostart value and the log folder included).
code=0
msiexec_run remove /x "$(winpath "$msi_next")" /qn || code=$?
check "uninstall while running: msiexec /x answers 0" test "$code" -eq 0
check "uninstall while running: no program left (port 5099 free)" no_program_running
check "uninstall removes the program folder" test ! -e "$appdir"
check "uninstall removes the Start-menu entry" test ! -e "$menu"
check "uninstall removes the autostart value" sh -c "! '$wine' reg query '$run_key' /v Quelvar >/dev/null 2>&1"
check "uninstall removes the log folder" test ! -e "$logdir"
[ ! -e "$logdir" ] || {
  ls -la --time-style=+%H:%M:%S.%3N "$logdir"; tr -d '\r' < "$logdir/helper.log" | grep -a -E 'Helper iniciado|^\[' | tail -n 8
  cat "$work/msi-upgrade.out" "$work/msi-remove.out"
  prefix_processes
  true
}
check "uninstall removes the deployed settings" test -z "$(reg_value "$settings_key" AllowedOrigins)"
check "uninstall leaves no Quelvar in Add/Remove Programs" test "$(arp_entries)" -eq 0

# ---- the per-machine installer -----------------------------------------------------
echo "== quelvar-per-machine.msi"
machdir="$WINEPREFIX/drive_c/Program Files/Quelvar"
code=0
msiexec_run machine /i "$(winpath "$msi_machine")" /qn ALLOWED_ORIGINS="https://oficina.example" || code=$?
check "per-machine: msiexec /i /qn ALLOWED_ORIGINS=... succeeds" test "$code" -eq 0
check "per-machine: installed under Program Files" test -f "$machdir/quelvar-helper/quelvar-helper.exe" -a -f "$machdir/quelvar-launcher.exe"
check "per-machine: nothing in the user's programs folder" test ! -e "$appdir"
check "per-machine: ALLOWED_ORIGINS in HKLM" \
  test "$(reg_value 'HKLM\Software\Quelvar\Settings' AllowedOrigins)" = "https://oficina.example"
if [ -f "$machdir/quelvar-launcher.exe" ]; then
  mkdir -p "$logdir"
  : > "$log"
  check "per-machine: no program of the per-user install left" wait_programs_gone
  start_launcher "$machdir" "$work/launcher5.out"
  if bring_up "$work/launcher5.out" 90; then
    check "per-machine: the helper allows the deployed origin" contains "$log" "     - https://oficina.example"
    code=0
    (cd "$machdir" && timeout 60 "$wine" ./quelvar-launcher.exe --quit) > "$work/quit.out" 2>&1 || code=$?
    check "quelvar-launcher.exe --quit ends launcher and helper" sh -c "[ $code -eq 0 ] && ! kill -0 $launcher_pid 2>/dev/null"
    check "after --quit port 5099 is free" port_free
  else
    bad "per-machine launcher did not bring up the helper: $why"
    cat "$work/launcher5.out" "$log" 2>/dev/null || true
  fi
fi
code=0
msiexec_run machine-remove /x "$(winpath "$msi_machine")" /qn || code=$?
check "per-machine: uninstall succeeds and removes the folder" sh -c "[ $code -eq 0 ] && [ ! -e '$machdir' ]"

. "$root/.ci/windows-fleet-checks.sh"

echo "windows-helper: Wine checks $(( $(date +%s) - t_wine )) s"
echo "windows-helper: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
