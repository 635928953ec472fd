#!/usr/bin/env bash
# Makes the published CRBX test vectors again: two test-only RSA-2048 holders
# (certificate and unencrypted private key) and the containers sealed for
# them with fixed content keys, nonces and clocks.
#
#   tests/encbox/vectors/make-vectors.sh [build folder]   (default build/default)
#
# The keys are new at every run, so the vectors change as a whole: commit the
# folder's files together. The vectors test only reads them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../../build/default}"
tool="$build/tests/encbox/encbox_make_vectors"
[ -x "$tool" ] || { echo "build encbox_make_vectors first ($tool)" >&2; exit 1; }

make_holder() {  # name, subject
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$here/$1.key.pem" 2>/dev/null
  openssl req -new -x509 -utf8 -key "$here/$1.key.pem" -subj "$2" -days 36500 -sha256 \
    -addext "keyUsage=critical,keyEncipherment,digitalSignature" -outform DER -out "$here/$1.crt.der"
}
make_holder alicia "/CN=Alicia Prueba/O=Quelvar vectores de prueba"
make_holder bruno "/CN=Bruno Ñandú/O=Quelvar vectores de prueba"
"$tool" "$here"
echo "vectors written to $here"
