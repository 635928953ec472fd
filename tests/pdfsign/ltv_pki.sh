#!/usr/bin/env bash
# tests/pdfsign/ltv_pki.sh DIR PORT: a test PKI in DIR whose certificates
# point at loopback port PORT: root -> intermediate -> signer (RSA) and TSA
# (EC, critical timeStamping). The signer and the TSA carry AIA caIssuers
# (http://127.0.0.1:PORT/inter.der) and OCSP (http://127.0.0.1:PORT+1/), the
# intermediate a CRL distribution point (http://127.0.0.1:PORT/root.crl).
# Writes index files for `openssl ocsp`, the root's CRL, tsa/{ca,tsa}.pem and
# tsa/tsa.key for the test time-stamp service. REVOKE=1 revokes the signer.
set -euo pipefail
dir="$1"; port="$2"; ocsp_port=$((port + 1))
cd "$dir"
mkdir -p tsa root-db inter-db
base="http://127.0.0.1:$port"
cat > ca.cnf <<CNF
[ca]
default_ca = the_ca
[the_ca]
database = \$ENV::DB/index.txt
new_certs_dir = \$ENV::DB
serial = \$ENV::DB/serial
crlnumber = \$ENV::DB/crlnumber
crl_extensions = crl_ext
default_md = sha256
default_days = 365
default_crl_days = 7
policy = any
unique_subject = no
[any]
commonName = supplied
[crl_ext]
authorityKeyIdentifier = keyid:always
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[inter_ext]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/root.crl
[signer_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:$base/inter.der,OCSP;URI:http://127.0.0.1:$ocsp_port/
[tsa_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:$base/inter.der,OCSP;URI:http://127.0.0.1:$ocsp_port/
CNF
export DB=root-db
for db in root-db inter-db; do : > $db/index.txt; echo 1000 > $db/serial; echo 01 > $db/crlnumber; done
q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }
DB=root-db q openssl req -new -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 -subj "/CN=Raiz de Prueba LTV" \
  -config ca.cnf -extensions root_ext
DB=root-db q openssl req -new -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj "/CN=Intermedia de Prueba LTV"
DB=root-db q openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -extensions inter_ext -in inter.csr -out inter.pem -notext
q openssl req -new -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Firmante LTV"
DB=inter-db q openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -extensions signer_ext -in signer.csr -out signer.pem -notext
q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out tsa/tsa.key
q openssl req -new -key tsa/tsa.key -out tsa.csr -subj "/CN=Sellador LTV"
DB=inter-db q openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -extensions tsa_ext -in tsa.csr -out tsa/tsa.pem -notext
cp inter.pem tsa/ca.pem
q openssl x509 -in inter.pem -outform DER -out inter.der
q openssl x509 -in signer.pem -outform DER -out signer.der
q openssl pkcs8 -topk8 -nocrypt -in signer.key -out signer.pk8
if [ "${REVOKE:-0}" = 1 ]; then DB=inter-db q openssl ca -config ca.cnf -cert inter.pem -keyfile inter.key -revoke signer.pem; fi
DB=root-db q openssl ca -config ca.cnf -cert root.pem -keyfile root.key -gencrl -out root.crl.pem
q openssl crl -in root.crl.pem -outform DER -out root.crl
