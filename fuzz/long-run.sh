#!/usr/bin/env bash
# fuzz/long-run.sh <target> <workers> <seconds> [max_len]: the long run of one
# fuzz target in libFuzzer's fork mode, built and seeded as fuzz/run.sh does
# (run `fuzz/run.sh 0` first). The binary is copied, so a rebuild does not
# change a run under way. Logs, corpus and findings stay in
# build/fuzz-long/<target>/ (a later run goes on from the corpus); the last
# "#N: cov:" line of the log gives the executions summed over the workers.
#   fuzz/run.sh 0 && fuzz/long-run.sh fuzz_pdf_sign 3 3600 16384
set -euo pipefail
target="$1"; workers="$2"; seconds="$3"; max_len="${4:-65536}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build/fuzz}"
out="$root/build/fuzz-long/$target"
mkdir -p "$out/corpus" "$out/artifacts"
bin="$out/$target.$(date -u +%H%M%S)"
cp "$build/$target" "$bin"
seeds="$build/seeds/$target"
[ -f "$out/log.txt" ] && mv "$out/log.txt" "$out/log-$(date -u +%H%M%S).txt"
echo "$(date -u +%FT%TZ) $target workers=$workers seconds=$seconds max_len=$max_len" >> "$out/run.txt"
cd "$out"
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=10}" \
  "$bin" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$out/corpus" "$seeds" > "$out/log.txt" 2>&1 && status=0 || status=$?
echo "$(date -u +%FT%TZ) exit $status" >> "$out/run.txt"
grep -E '^#[0-9]+: cov' "$out/log.txt" | tail -n 1
ls "$out/artifacts" | head
