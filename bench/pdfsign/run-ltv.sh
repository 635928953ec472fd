#!/bin/sh
# Long-term validation data on a ~50 MiB PDF: the signing engine at B-T,
# B-LT and B-LTA on a SoftHSM2 token, with a test PKI (tests/pdfsign/
# ltv_pki.sh: root -> intermediate -> signer and TSA) whose OCSP responder
# (`openssl ocsp`), caIssuers and CRL (a small Python server that issues the
# CRL when it is asked for) and the test time-stamp service listen on
# loopback; then a batch of COUNT documents at B-LT through the helper,
# counting what each responder was asked.
#   bench/pdfsign/run-ltv.sh [build folder] [--runs N] [--mib M] [--count C]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/run-lib.sh"
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
# Everything in a network namespace of its own with only loopback (as
# cmake/netns-run.sh does for the tests): the helper's port 5099 and the
# responders' are this run's own, and nothing listens beyond loopback.
if [ -z "${QUELVAR_IN_NETNS:-}" ] && command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  QUELVAR_IN_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$build" "$@"
fi
runs=5
mib=50
count=20
bench_options "runs mib count" "$@"
bench=$build/bench/pdfsign/quelvar-bench-ltv
need_built "$bench" "$build/helper/quelvar-helper" "$build/tools/tsa/quelvar-test-tsa"
work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
python3 "$root/bench/pdfsign/make_inputs.py" "$work" "$mib" >/dev/null
mkdir -p "$work/small" "$work/pki" "$work/tokens"
python3 "$root/bench/pdfsign/make_inputs.py" "$work/small" 1 >/dev/null
port=47300
bash "$root/tests/pdfsign/ltv_pki.sh" "$work/pki" "$port"
pki=$work/pki

bench_token "$work"
bench_token_import "$pki/signer.pk8" "$pki/signer.der" 01 Firma

# caIssuers and the CRL: each GET logged, the CRL issued anew when asked for
# (validators want revocation data newer than the signature).
cat > "$work/files.py" <<'PY'
import http.server, os, subprocess, sys
pki, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class Files(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=pki, **k)
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(self.path + '\n')
        if self.path == '/root.crl':
            env = dict(os.environ, DB=os.path.join(pki, 'root-db'))
            subprocess.run(['openssl', 'ca', '-config', 'ca.cnf', '-cert', 'root.pem', '-keyfile', 'root.key', '-gencrl',
                            '-out', 'root.crl.pem'], cwd=pki, env=env, check=True, capture_output=True)
            subprocess.run(['openssl', 'crl', '-in', 'root.crl.pem', '-outform', 'DER', '-out', 'root.crl'], cwd=pki,
                           check=True, capture_output=True)
        super().do_GET()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', port), Files).serve_forever()
PY
: > "$work/files.log"
python3 "$work/files.py" "$pki" "$port" "$work/files.log" &
pids="$pids $!"
openssl ocsp -index "$pki/inter-db/index.txt" -port $((port + 1)) -rsigner "$pki/inter.pem" -rkey "$pki/inter.key" \
  -CA "$pki/inter.pem" -ignore_err > "$work/ocsp.log" 2>&1 &
pids="$pids $!"
"$build/tools/tsa/quelvar-test-tsa" --dir "$pki/tsa" --port 0 > "$work/tsa-port.txt" &
pids="$pids $!"
tsa_port=""
for _ in $(seq 100); do
  tsa_port=$(sed -n 's/^port //p' "$work/tsa-port.txt")
  [ -n "$tsa_port" ] && curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/inter.der" &&
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$((port + 1))/" && break
  sleep 0.1
done
[ -n "$tsa_port" ] || { echo "the test time-stamp service did not start" >&2; exit 1; }
tsa="http://127.0.0.1:$tsa_port/tsa"
export QUELVAR_CA_BUNDLE="$pki/root.pem" HELPER_TSA_ALLOW_LOOPBACK=1

status=0
"$bench" --pin 123456 --tsa "$tsa" --ca-bundle "$pki/root.pem" --runs "$runs" --work "$work" \
  "$work/big-classic.pdf" || status=$?

# A batch of COUNT documents of about 1 MiB at B-LT through the helper:
# what the responders were asked for it.
"$build/helper/quelvar-helper" > "$work/helper.log" 2>&1 &
helper=$!
pids="$pids $helper"
for _ in $(seq 100); do
  curl -s -o /dev/null -H 'Origin: http://127.0.0.1:5050' http://127.0.0.1:5099/status && break
  sleep 0.1
done
set -- -F pin=123456 -F "tsa_url=$tsa" -F level=B-LT
i=0
while [ "$i" -lt "$count" ]; do
  set -- "$@" -F "file=@$work/small/big-classic.pdf;filename=d$i.pdf;type=application/pdf"
  i=$((i + 1))
done
ocsp_before=$(grep -c "Received request" "$work/ocsp.log" || true)
files_before=$(wc -l < "$work/files.log")
start=$(date +%s%N)
curl -s -o "$work/batch.zip" -w '%{http_code}' -H 'Origin: http://127.0.0.1:5050' "$@" \
  http://127.0.0.1:5099/sign-pdf-batch > "$work/batch.status"
end=$(date +%s%N)
ocsp=$(( $(grep -c "Received request" "$work/ocsp.log" || true) - ocsp_before ))
crl=$(tail -n +"$((files_before + 1))" "$work/files.log" | grep -c '^/root.crl' || true)
issuers=$(tail -n +"$((files_before + 1))" "$work/files.log" | grep -c '^/inter.der' || true)
reached=$(python3 -c "import json, sys, zipfile; d = json.loads(zipfile.ZipFile(sys.argv[1]).read('resultado.json'))
print(sum(1 for e in d['documents'] if e.get('level') == 'B-LT'))" "$work/batch.zip" 2>/dev/null || echo 0)
printf '\nbatch of %d documents (%.1f MiB each) at B-LT, POST /sign-pdf-batch, one run\n' "$count" \
  "$(stat -c %s "$work/small/big-classic.pdf" | awk '{print $1 / 1048576}')"
printf '  HTTP %s in %d ms; %s of %d at B-LT; fetched: OCSP %d, CRL %d, caIssuers %d (%s)\n' \
  "$(cat "$work/batch.status")" "$(( (end - start) / 1000000 ))" "$reached" "$count" "$ocsp" "$crl" "$issuers" \
  "$(grep -o 'Lote: [0-9]* consultas de datos de validación' "$work/helper.log" || echo '?')"
# Once per chain: the signer's and the TSA's OCSP answers, the intermediate's
# CRL, at most one caIssuers fetch.
if [ "$ocsp" -eq 2 ] && [ "$crl" -eq 1 ] && [ "$issuers" -le 1 ] && [ "$reached" -eq "$count" ]; then
  echo "  goal: each chain's revocation data fetched once for the batch: met"
else
  echo "  goal: each chain's revocation data fetched once for the batch: MISSED"
  status=1
fi
exit "$status"
