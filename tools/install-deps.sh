#!/usr/bin/env bash
# Installs the Debian packages Quelvar needs to build, run and test, and the
# browser test's npm packages. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config make
  # libraries
  libssl-dev openssl libqpdf-dev qpdf libcpp-httplib-dev nlohmann-json3-dev libp11-kit-dev libcurl4-openssl-dev
  libpng-dev libjpeg62-turbo-dev zlib1g-dev qt6-base-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  softhsm2 opensc poppler-utils iproute2 util-linux
  xvfb trayer x11-apps imagemagick xdotool fonts-noto-color-emoji
  chromium
  # fuzzing and the PDF-signing benchmark's comparison tools
  clang libfuzzer-14-dev libpodofo-utils libnss3-tools
  # the format check of changed lines (tools/check-format.sh) and the
  # coverage preset's report
  clang-format gcovr
  # the container benchmark's comparison tools
  age openssh-client
  # the hostile-load benchmark's side-by-side server
  nginx-light
  # Windows build check of the launcher
  g++-mingw-w64-x86-64-posix wine64
  # Windows build of the helper and the installer
  libz-mingw-w64-dev dpkg-dev msitools wixl curl python3
  # the integrator's kit: TypeScript declarations checked by tsc
  node-typescript
  # Authenticode signatures of the Windows programs and installers
  osslsigncode
  # the independent PDF signature validator beside the signature report's
  # tests (../shared/validators/pyhanko)
  python3-asn1crypto python3-cryptography python3-tzlocal python3-yaml python3-requests python3-uritools
  python3-click python3-oscrypto python3-qrcode
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # On a CI machine the downloaded package files go once installed: the
  # builds need the space more.
  if [ "${CI:-}" = true ]; then $SUDO apt-get clean; fi
fi

# Node.js runs the browser test and the demo web app.
if ! command -v node >/dev/null 2>&1; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm
fi
# npm ci wipes node_modules and needs the registry: run it only when
# node_modules was not installed from the lock file as it is now (a stamp of
# the lock file's hash, written after a successful install).
if [ -f tests/browser/package-lock.json ]; then
  (
    cd tests/browser
    stamp=node_modules/.quelvar-lock-sha256
    want=$(sha256sum package-lock.json | cut -d' ' -f1)
    if [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
      npm ci --no-audit --no-fund --loglevel=error
      echo "$want" > "$stamp"
    fi
  )
fi
