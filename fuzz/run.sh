#!/usr/bin/env bash
# fuzz/run.sh <seconds> [target...]: builds every fuzz target (clang,
# libFuzzer, ASan and UBSan) in build/fuzz, writes their seeds
# (fuzz/seeds.sh) and runs each for the given time, one after the other:
# fuzz_pdf_sign, fuzz_pdf_verify, fuzz_image, fuzz_encbox, fuzz_form, fuzz_appearance,
# fuzz_config, fuzz_request_json and fuzz_http, or only the ones named. 0 seconds only
# builds and seeds. Exits non-zero when a target finds a crash, a hang or a
# broken invariant; the input is left in build/fuzz/artifacts/ (add it to
# tests/fuzz-regressions/<target>/ once fixed).
set -euo pipefail
seconds="${1:-30}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build/fuzz}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_pdf_sign fuzz_pdf_verify fuzz_image fuzz_encbox fuzz_form fuzz_appearance fuzz_config fuzz_request_json fuzz_http)

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-4}" --target "${targets[@]}"
"$root/fuzz/seeds.sh" "$build/seeds"
mkdir -p "$build/artifacts"
[ "$seconds" -gt 0 ] || exit 0

status=0
for target in "${targets[@]}"; do
  work="$build/corpus-$target"
  mkdir -p "$work"
  max_len=65536
  [ "$target" = fuzz_pdf_sign ] && max_len=262144
  [ "$target" = fuzz_pdf_verify ] && max_len=262144
  echo "== $target for ${seconds}s"
  if ! (cd "$build" && ASAN_OPTIONS=detect_leaks=1 ./"$target" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$work" "$build/seeds/$target" > "$build/$target.log" 2>&1); then
    status=1
    tail -n 40 "$build/$target.log"
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$build/$target.log" || true
  fi
done
exit $status
