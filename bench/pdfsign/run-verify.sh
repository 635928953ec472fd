#!/bin/sh
# The signature report of a ~50 MiB PDF carrying five signatures, beside
# pdfsig on the same file, and a small file whose cross-reference declares
# 10^7 entries (see bench/pdfsign/README.md, "Reading the
# signatures of a large PDF").
#   bench/pdfsign/run-verify.sh [build folder] [--runs N] [--mib M]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/run-lib.sh"
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
runs=5
mib=50
bench_options "runs mib" "$@"
bench=$build/bench/pdfsign/quelvar-bench-verify
need_built "$bench"
bench_work_with_inputs "$mib"
bench_key_pair "$work"
# Leave room for the five revisions under the size the inputs aim at.
"$bench" --make "$work/big-classic.pdf" "$work/five-classic.pdf" "$work/key.pem" "$work/cert.pem" 5
"$bench" --make "$work/big-xrefstream.pdf" "$work/five-xrefstream.pdf" "$work/key.pem" "$work/cert.pem" 5
# About 100 KiB whose cross-reference stream declares 10^7 entries, all but a
# few into one object stream holding one object.
python3 "$root/bench/pdfsign/make_xref_bomb.py" "$work/xref-1e7.pdf" 10000000
"$bench" --runs "$runs" "$work/five-classic.pdf" "$work/five-xrefstream.pdf" --refused "$work/xref-1e7.pdf"
