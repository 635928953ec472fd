#!/bin/sh
# The soak run: makes its inputs, then runs quelvar-bench-soak in a network
# namespace of its own (its main helper serves 127.0.0.1:5099 there; it makes
# the second helper's namespace itself). Everything it makes lives in one
# temporary folder, removed at the end unless the run failed.
#   bench/soak/run.sh <build folder> [--minutes M] [--max-requests N]
#                     [--poll-ms MS] [--certs-ms MS]
# Needs root (network namespaces), softhsm2, pdfsig, qpdf, openssl, python3.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/run-lib.sh"
build=$(cd "${1:-$root/build/default}" && pwd)  # module paths must be absolute
[ $# -gt 0 ] && shift
soak=$build/bench/soak/quelvar-bench-soak
helper=$build/helper/quelvar-helper
module=$build/tools/fake_pkcs11/libquelvar_fake_pkcs11.so
need_built "$soak" "$helper" "$module"
for t in unshare softhsm2-util pkcs11-tool pdfsig qpdf openssl python3; do
  command -v "$t" >/dev/null || { echo "missing $t (tools/install-deps.sh)" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quelvar-soak-XXXXXX")
# Inputs beside the generated ones: two ~6 MiB scans (classic xref, xref
# stream) and a few files of the shared corpus, when it is there.
mkdir -p "$work/inputs"
python3 "$root/bench/pdfsign/make_inputs.py" "$work/inputs" 6 >/dev/null
corpus=$root/../shared/corpus
for f in qpdf/annotations-rotated-90.pdf qpdf/hybrid-xref.pdf qpdf/sample-form.pdf pyhanko/fontembed.pdf \
  pyhanko/layout-tests/bitmap-bg.pdf; do
  [ -f "$corpus/$f" ] && cp "$corpus/$f" "$work/inputs/$(echo "$f" | tr / -)"
done
status=0
TMPDIR=$work unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
  "$soak" "$helper" "$module" --work "$work" --inputs "$work/inputs" "$@" || status=$?
if [ "$status" -eq 0 ]; then
  rm -rf "$work"
else
  echo "soak failed (exit $status); its files stay in $work" >&2
fi
exit "$status"
