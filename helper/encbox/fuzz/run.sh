#!/usr/bin/env bash
# Builds the container-reader fuzz target with clang + libFuzzer and runs it
# for the given number of seconds (default 60), seeded with the published
# test vectors. Findings land in build/fuzz-encbox/findings/.
#   helper/encbox/fuzz/run.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
seconds="${1:-60}"
build="$root/build/fuzz-encbox"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUELVAR_FUZZ=ON \
  -DQUELVAR_BUILD_TESTS=OFF -DQUELVAR_BUILD_LAUNCHER=OFF -DQUELVAR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_encbox -j "${FUZZ_JOBS:-6}"
corpus="$build/corpus-encbox"
mkdir -p "$corpus" "$build/findings"
cp -n "$root"/tests/encbox/vectors/*.encbox "$corpus"/ 2>/dev/null || true
cd "$build/findings"
exec "$build/helper/encbox/fuzz/fuzz_encbox" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 "$corpus"
