#!/usr/bin/env bash
# fuzz/long-run.sh <target> <workers> <seconds> [max_len]: the long run of one
# fuzz target in libFuzzer's fork mode, built and seeded as fuzz/run.sh does
# (run `fuzz/run.sh 0` first). The binary is copied, so a rebuild does not
# change a run under way. Logs, corpus and findings stay in
# build/fuzz-long/<target>/ (a later run goes on from the corpus); the last
# "#N: cov:" line of each log gives the executions of that run summed over the
# workers, and totals.txt adds the runs up.
# With FUZZ_UNTIL=<executions>, runs of at most 300 s follow each other until
# the total reaches that number or <seconds> have passed.
#   fuzz/run.sh 0 && FUZZ_UNTIL=10000000 fuzz/long-run.sh fuzz_form 3 3600
set -euo pipefail
target="$1"; workers="$2"; seconds="$3"; max_len="${4:-65536}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build/fuzz}"
out="$root/build/fuzz-long/$target"
mkdir -p "$out/corpus" "$out/artifacts"
bin="$out/$target.$(date -u +%H%M%S)"
cp "$build/$target" "$bin"
seeds="$build/seeds/$target"

one_run() {  # one_run <seconds>: prints the run's executions
  [ -f "$out/log.txt" ] && mv "$out/log.txt" "$out/log-$(date -u +%H%M%S%N).txt"
  echo "$(date -u +%FT%TZ) $target workers=$workers seconds=$1 max_len=$max_len" >> "$out/run.txt"
  local status
  (cd "$out" && ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=2}" \
    "$bin" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$1" -timeout=20 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
    "$out/corpus" "$seeds" > "$out/log.txt" 2>&1) && status=0 || status=$?
  local line runs
  line="$(grep -E '^#[0-9]+: cov' "$out/log.txt" | tail -n 1)"
  runs="$(printf '%s' "$line" | sed -E 's/^#([0-9]+):.*/\1/')"
  echo "$(date -u +%FT%TZ) exit $status executions ${runs:-0}: $line" >> "$out/run.txt"
  echo "$target ${runs:-0} $1 $workers" >> "$out/totals.txt"
  echo "${runs:-0}"
}

total() { awk '{s += $2} END {print s + 0}' "$out/totals.txt" 2>/dev/null || echo 0; }

if [ -n "${FUZZ_UNTIL:-}" ]; then
  start=$(date +%s)
  while [ "$(total)" -lt "$FUZZ_UNTIL" ]; do
    left=$((seconds - ($(date +%s) - start)))
    [ "$left" -gt 10 ] || break
    one_run $((left < 300 ? left : 300)) > /dev/null
  done
else
  one_run "$seconds" > /dev/null
fi
echo "$target: $(total) executions in all (build/fuzz-long/$target/totals.txt)"
ls "$out/artifacts" | head
