#!/usr/bin/env bash
# Runs ctest with the given arguments and makes skipped tests seen: ctest
# counts a skipped test as passed ("100% tests passed"), so a test whose
# tool or display did not come up would go unnoticed.
#
#   tools/ctest-no-skips.sh [ctest arguments...]
#
# Every skipped (or disabled) test is listed at the end. With CI=true a
# skipped test fails the run unless its name matches a line of the
# allow-list named by QUELVAR_SKIP_ALLOWED (default .ci/allowed-skips):
#
#   <extended regular expression matching whole test names>  <reason>
#
# ('#' starts a comment; a line without a reason is an error, so that every
# allowed skip says why it may skip.)
set -uo pipefail
cd "$(dirname "$0")/.."

allowed_file=${QUELVAR_SKIP_ALLOWED:-.ci/allowed-skips}
log=$(mktemp "${TMPDIR:-/tmp}/quelvar-ctest.XXXXXX")
trap 'rm -f "$log"' EXIT

ctest "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}

# ctest's closing list: "The following tests did not run:" then lines like
#   "	 12 - launcher.Tray.IconMenuAndAutostartToggle (Skipped)"
skipped=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (\(Skipped\|Disabled\))$/\1/p' "$log")
[ -n "$skipped" ] || exit "$rc"

patterns=()
if [ -f "$allowed_file" ]; then
  while IFS= read -r line; do
    line=${line%%#*}
    read -r pattern reason <<<"$line" || true
    [ -n "${pattern:-}" ] || continue
    if [ -z "${reason:-}" ]; then
      echo "$allowed_file: \"$pattern\" has no reason" >&2
      exit 2
    fi
    patterns+=("$pattern")
  done <"$allowed_file"
fi

unexpected=0
echo
echo "Skipped tests:"
while IFS= read -r name; do
  allowed=""
  for p in "${patterns[@]+"${patterns[@]}"}"; do
    if [[ $name =~ ^($p)$ ]]; then allowed="$p"; break; fi
  done
  if [ -n "$allowed" ]; then
    echo "  $name (allowed: $allowed)"
  else
    echo "  $name"
    unexpected=$((unexpected + 1))
  fi
done <<<"$skipped"

if [ "$unexpected" -gt 0 ] && [ "${CI:-}" = "true" ]; then
  echo "FAILED: $unexpected test(s) skipped that are not allowed to skip in CI (see $allowed_file)." >&2
  exit 1
fi
[ "$unexpected" -gt 0 ] && echo "Warning: $unexpected test(s) skipped; under CI=true this run would fail." >&2
exit "$rc"
