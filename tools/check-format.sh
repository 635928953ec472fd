#!/usr/bin/env bash
# tools/check-format.sh [BASE]: checks that the C++ lines this branch changes
# against its merge base with BASE (default: main) are formatted as
# .clang-format says. Lines nobody touched are left as they are. No change
# (a fresh clone of main, say) passes. Exit 1 with the diff clang-format
# would make when a changed line is off.
set -euo pipefail
cd "$(dirname "$0")/.."
base_ref="${1:-main}"
if [ $# -eq 0 ] && ! git rev-parse --verify --quiet "main^{commit}" >/dev/null; then base_ref=origin/main; fi
if ! git rev-parse --verify --quiet "$base_ref^{commit}" >/dev/null; then
  echo "check-format: no $base_ref to compare with, nothing to check"
  exit 0
fi
base="$(git merge-base HEAD "$base_ref")"
tool=""
for candidate in clang-format clang-format-14 clang-format-15 clang-format-16; do
  if command -v "$candidate" >/dev/null 2>&1; then tool="$candidate"; break; fi
done
if [ -z "$tool" ]; then
  echo "check-format: clang-format is not installed (tools/install-deps.sh installs it)" >&2
  exit 1
fi
diff_tool=""
for candidate in clang-format-diff clang-format-diff-14 clang-format-diff-15 clang-format-diff-16; do
  if command -v "$candidate" >/dev/null 2>&1; then diff_tool="$candidate"; break; fi
done
if [ -z "$diff_tool" ]; then
  echo "check-format: clang-format-diff is not installed (it comes with clang-format)" >&2
  exit 1
fi
# Committed and uncommitted changes since the merge base, C++ sources only.
changes="$(git diff -U0 --no-color "$base" -- '*.cpp' '*.hpp' '*.h' ':!tests/browser/node_modules')"
if [ -z "$changes" ]; then
  echo "check-format: no changed C++ lines since $(git rev-parse --short "$base")"
  exit 0
fi
out="$(printf '%s\n' "$changes" | "$diff_tool" -p1 -binary "$(command -v "$tool")")"
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "check-format: the changed lines above are not formatted (.clang-format); run clang-format on them" >&2
  exit 1
fi
echo "check-format: changed lines are formatted"
