#!/bin/sh
# tools/ctest-no-skips.sh on a small ctest project of its own: one test that
# passes, one that skips (exit 77); a skip fails the run only under CI=true
# and only when the allow-list does not name it with a reason.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quelvar-skiprule.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/build"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(skiprule NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "exit 0")
add_test(NAME tray.skips COMMAND sh -c "exit 77")
set_tests_properties(tray.skips PROPERTIES SKIP_RETURN_CODE 77)
if(WITH_FAILURE)
  add_test(NAME fails COMMAND sh -c "exit 1")
endif()
CMAKE
cmake -S "$work/src" -B "$work/build" >/dev/null || exit 1

fails=0
# expect <wanted exit code> <what> <command...>
expect() {
  want=$1 what=$2
  shift 2
  "$@" >"$work/out" 2>&1
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $what: exit $got, wanted $want"
    sed 's/^/    /' "$work/out"
    fails=$((fails + 1))
  else
    echo "ok: $what"
  fi
}

printf '' >"$work/none"
printf '# comment\ntray\\.skip.*   the tray host is not on this machine\n' >"$work/allowed"
printf 'tray\\.skips\n' >"$work/no-reason"

expect 0 "outside CI a skip is listed but passes" env -u CI QUELVAR_SKIP_ALLOWED="$work/none" \
  "$root/tools/ctest-no-skips.sh" --test-dir "$work/build"
grep -q '^  tray\.skips$' "$work/out" || { echo "FAIL: the skipped test is not listed"; fails=$((fails + 1)); }
expect 1 "under CI=true a skip that is not allowed fails" env CI=true QUELVAR_SKIP_ALLOWED="$work/none" \
  "$root/tools/ctest-no-skips.sh" --test-dir "$work/build"
expect 0 "under CI=true an allowed skip with its reason passes" env CI=true QUELVAR_SKIP_ALLOWED="$work/allowed" \
  "$root/tools/ctest-no-skips.sh" --test-dir "$work/build"
expect 2 "an allow-list line without a reason is refused" env CI=true QUELVAR_SKIP_ALLOWED="$work/no-reason" \
  "$root/tools/ctest-no-skips.sh" --test-dir "$work/build"
cmake -S "$work/src" -B "$work/build" -DWITH_FAILURE=ON >/dev/null || exit 1
expect 8 "a failing test still fails the run (ctest's own code)" env CI=true QUELVAR_SKIP_ALLOWED="$work/allowed" \
  "$root/tools/ctest-no-skips.sh" --test-dir "$work/build"
[ "$fails" -eq 0 ]
