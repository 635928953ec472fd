#!/bin/sh
# Makes a SoftHSM2 demo token for trying Quelvar by hand:
#
#   tools/provision/provision-demo-token.sh <dir>
#
# In <dir> it writes softhsm2.conf and a token labelled "Quelvar Demo" holding
# a demo certificate (CN "Usuario Demo", valid one year) with its RSA key,
# both under CKA_ID 01. The user PIN is random (6 digits), kept in
# <dir>/demo-pin (owner only) and printed. Run again, it reuses the token and
# prints the same PIN. The issuing CA's certificate stays as <dir>/demo-ca.pem
# (its key is thrown away): the demo web app trusts it for the token login.
#
# For signatures that stay verifiable (B-LT, B-LTA) with no network, the same
# CA also issues a time-stamp service's certificate (<dir>/tsa: ca.pem,
# tsa.pem, tsa.key, for the test time-stamp service) and a delegated OCSP
# responder's (<dir>/ocsp: ocsp.pem, ocsp.key, with index.txt listing what
# the CA issued, ca.pem and ca.der, for tools/demo-web/ocsp-responder.mjs).
# The demo and time-stamp certificates name their issuer and their OCSP
# responder at http://127.0.0.1:5098/.
#
# Then:  export SOFTHSM2_CONF=<dir>/softhsm2.conf
#        HELPER_PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so ./helper
set -eu

LABEL="Quelvar Demo"
MODULE="${QUELVAR_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}"

die() {
  echo "provision-demo-token: $*" >&2
  exit 1
}

[ $# -eq 1 ] || die "uso: $0 <carpeta>"
for tool in softhsm2-util pkcs11-tool openssl od awk; do
  command -v "$tool" >/dev/null 2>&1 || die "falta la herramienta $tool"
done
[ -r "$MODULE" ] || die "no se encuentra el módulo SoftHSM2 en $MODULE"

umask 077
mkdir -p -- "$1"
DIR=$(cd -- "$1" && pwd)
CONF="$DIR/softhsm2.conf"
PIN_FILE="$DIR/demo-pin"

report() {
  echo "PIN del token demo: $(sed -n 1p "$PIN_FILE")"
  echo "SOFTHSM2_CONF=$CONF"
}

write_conf() { # <file> <token folder>
  printf '%s\n' "directories.tokendir = $2" "objectstore.backend = file" "log.level = ERROR" \
    "slots.removable = false" >"$1"
}

if [ -f "$CONF" ] && [ -f "$PIN_FILE" ] &&
  SOFTHSM2_CONF="$CONF" softhsm2-util --show-slots 2>/dev/null | grep -q "Label:[[:space:]]*${LABEL}[[:space:]]*\$"; then
  report
  exit 0
fi
if [ -d "$DIR/tokens" ] && [ -n "$(ls -A "$DIR/tokens")" ]; then
  die "$DIR/tokens ya tiene tokens pero no el token demo con su PIN; usá otra carpeta"
fi

# N random digits, drawn without modulo bias.
random_digits() {
  out=""
  while [ ${#out} -lt "$1" ]; do
    out="$out$(od -An -N32 -tu1 /dev/urandom | awk '{ for (i = 1; i <= NF; i++) if ($i < 250) printf "%d", $i % 10 }')"
  done
  printf '%s' "$out" | cut -c1-"$1"
}

# Everything is made in a staging folder inside <dir> and moved into place
# once complete, so a failed run leaves nothing half made.
STAGE=$(mktemp -d "$DIR/.staging-XXXXXX")
trap 'rm -rf -- "$STAGE"' EXIT
trap 'exit 1' INT TERM
mkdir "$STAGE/tokens"
write_conf "$STAGE/softhsm2.conf" "$STAGE/tokens"
export SOFTHSM2_CONF="$STAGE/softhsm2.conf"

PIN=$(random_digits 6)
SO_PIN=$(random_digits 10)

# A throwaway CA signs the demo certificate, the time-stamp service's and the
# OCSP responder's; only the certificates and what the CA issued are kept.
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -subj "/O=Quelvar Demo/CN=Quelvar Demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$STAGE/ca-key.pem" -out "$STAGE/demo-ca.pem" 2>/dev/null
PKI_BASE="http://127.0.0.1:5098"
mkdir "$STAGE/ca-db" "$STAGE/tsa" "$STAGE/ocsp"
: >"$STAGE/ca-db/index.txt"
echo 1000 >"$STAGE/ca-db/serial"
cat >"$STAGE/ca.cnf" <<CNF
[ca]
default_ca = demo
[demo]
database = $STAGE/ca-db/index.txt
new_certs_dir = $STAGE/ca-db
serial = $STAGE/ca-db/serial
default_md = sha256
default_days = 365
policy = any
unique_subject = no
[any]
commonName = supplied
[user_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectAltName = email:demo@quelvar.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = caIssuers;URI:$PKI_BASE/ca.der,OCSP;URI:$PKI_BASE/
[tsa_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = caIssuers;URI:$PKI_BASE/ca.der,OCSP;URI:$PKI_BASE/
[ocsp_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,OCSPSigning
noCheck = ignored
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
issue() { # <request> <extensions> <certificate>
  openssl ca -batch -notext -preserveDN -config "$STAGE/ca.cnf" -cert "$STAGE/demo-ca.pem" \
    -keyfile "$STAGE/ca-key.pem" -extensions "$2" -in "$1" -out "$3" 2>/dev/null
}
openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -subj "/CN=Usuario Demo/serialNumber=CUIT 20123456786/emailAddress=demo@quelvar.example" \
  -keyout "$STAGE/key.pem" -out "$STAGE/req.pem" 2>/dev/null
issue "$STAGE/req.pem" user_ext "$STAGE/demo-cert.pem"
openssl x509 -in "$STAGE/demo-cert.pem" -outform DER -out "$STAGE/cert.der"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$STAGE/tsa/tsa.key" 2>/dev/null
openssl req -new -key "$STAGE/tsa/tsa.key" -subj "/O=Quelvar Demo/CN=Quelvar Demo TSA" -out "$STAGE/tsa.req" 2>/dev/null
issue "$STAGE/tsa.req" tsa_ext "$STAGE/tsa/tsa.pem"
openssl req -new -newkey rsa:2048 -nodes -subj "/O=Quelvar Demo/CN=Quelvar Demo OCSP" \
  -keyout "$STAGE/ocsp/ocsp.key" -out "$STAGE/ocsp.req" 2>/dev/null
issue "$STAGE/ocsp.req" ocsp_ext "$STAGE/ocsp/ocsp.pem"
cp "$STAGE/demo-ca.pem" "$STAGE/tsa/ca.pem"
cp "$STAGE/demo-ca.pem" "$STAGE/ocsp/ca.pem"
openssl x509 -in "$STAGE/demo-ca.pem" -outform DER -out "$STAGE/ocsp/ca.der"
mv "$STAGE/ca-db/index.txt" "$STAGE/ocsp/index.txt"
openssl pkcs8 -topk8 -nocrypt -in "$STAGE/key.pem" -out "$STAGE/key8.pem"

softhsm2-util --init-token --free --label "$LABEL" --pin "$PIN" --so-pin "$SO_PIN" >/dev/null
softhsm2-util --import "$STAGE/key8.pem" --token "$LABEL" --label "Usuario Demo" --id 01 --pin "$PIN" >/dev/null
pkcs11-tool --module "$MODULE" --token-label "$LABEL" --login --pin "$PIN" \
  --write-object "$STAGE/cert.der" --type cert --id 01 --label "Usuario Demo" >/dev/null

# Into place: token folder, certificates, PIN file, and the configuration last.
rm -rf -- "$DIR/tokens"
mv "$STAGE/tokens" "$DIR/tokens"
rm -rf -- "$DIR/tsa" "$DIR/ocsp"
mv "$STAGE/demo-ca.pem" "$STAGE/demo-cert.pem" "$STAGE/tsa" "$STAGE/ocsp" "$DIR/"
printf '%s\n%s\n' "$PIN" "$SO_PIN" >"$STAGE/demo-pin"
chmod 600 "$STAGE/demo-pin"
mv "$STAGE/demo-pin" "$PIN_FILE"
write_conf "$STAGE/softhsm2.conf" "$DIR/tokens"
mv "$STAGE/softhsm2.conf" "$CONF"

report
