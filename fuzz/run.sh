#!/usr/bin/env bash
# fuzz/run.sh <seconds>: builds the fuzz targets (clang, libFuzzer, ASan and
# UBSan) in build/fuzz and runs each for the given time, seeded with the
# shared PDF corpus (../shared/corpus beside the repository, when present),
# (or FUZZ_SEED_DIR), the regression inputs and a few generated logos. Exits non-zero when a
# target finds a crash; the input is left in build/fuzz/artifacts/.
set -euo pipefail
seconds="${1:-30}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-4}"

seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/fuzz_pdf_sign" "$seeds/fuzz_image" "$build/artifacts"
corpus="${FUZZ_SEED_DIR:-$root/../shared/corpus}"
if [ -d "$corpus" ]; then
  find "$corpus" -type f -name '*.pdf' -size -256k -exec cp -t "$seeds/fuzz_pdf_sign" {} + 2>/dev/null || true
fi
if [ -d "$root/tests/pdfsign/regressions" ]; then
  find "$root/tests/pdfsign/regressions" -type f ! -name README.md -exec cp -t "$seeds/fuzz_pdf_sign" {} + 2>/dev/null || true
fi
printf '%%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%%%EOF\n' \
  > "$seeds/fuzz_pdf_sign/tiny.pdf"
if command -v convert >/dev/null 2>&1; then
  convert -size 24x12 gradient:red-blue -alpha set -channel A -evaluate set 50% "$seeds/fuzz_image/rgba.png" 2>/dev/null || true
  convert -size 16x16 gradient:white-black -type Palette "$seeds/fuzz_image/palette.png" 2>/dev/null || true
  convert -size 16x16 gradient:navy-gold "$seeds/fuzz_image/logo.jpg" 2>/dev/null || true
fi

status=0
for target in fuzz_pdf_sign fuzz_image; do
  work="$build/corpus-$target"
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  if ! (cd "$build" && ASAN_OPTIONS=detect_leaks=1 ./"$target" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$work" "$seeds/$target" 2>&1 | tail -n 25); then
    status=1
  fi
done
exit $status
