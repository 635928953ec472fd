#!/usr/bin/env bash
# tools/coverage-report.sh [BUILD_DIR]: after the coverage preset's tests
#   cmake --preset coverage && cmake --build --preset coverage -j4 && ctest --preset coverage -j6
# writes BUILD_DIR/coverage/index.html (gcovr) and prints the line coverage
# of each source folder of the helper, the platform seams and the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/coverage}"
mkdir -p "$build/coverage"
gcovr --root . --object-directory "$build" --filter 'helper/' --filter 'platform/' --filter 'launcher/' \
  --exclude '.*/fuzz/.*' --gcov-ignore-parse-errors \
  --json-summary "$build/coverage/summary.json" --html-details "$build/coverage/index.html" >/dev/null
python3 - "$build/coverage/summary.json" <<'PY'
import collections, json, os, sys
files = json.load(open(sys.argv[1]))["files"]
totals = collections.defaultdict(lambda: [0, 0])
for f in files:
    folder = os.path.dirname(f["filename"]) or "."
    totals[folder][0] += f["line_covered"]
    totals[folder][1] += f["line_total"]
print(f"{'folder':32} {'lines':>7} {'covered':>8} {'%':>6}")
for folder in sorted(totals):
    covered, total = totals[folder]
    print(f"{folder:32} {total:7} {covered:8} {100.0 * covered / max(total, 1):6.1f}")
covered = sum(c for c, _ in totals.values())
total = sum(t for _, t in totals.values())
print(f"{'all':32} {total:7} {covered:8} {100.0 * covered / max(total, 1):6.1f}")
PY
