#!/usr/bin/env bash
# Cross-compiles the launcher and its Windows tests for Windows x64 with
# mingw-w64 and runs the tests that need no desktop under Wine, in a
# throwaway WINEPREFIX. Built with the settings meant for tests
# (QUELVAR_TEST_HOOKS), so that tests may shorten the launcher's waits; the
# shipped launcher is .ci/windows-helper.sh's packaged build. Prints
# "N passed, N failed" last; exits non-zero on any failure.
# Needs: cmake, ninja-build, g++-mingw-w64-x86-64-posix, wine64, googletest
# (its sources in /usr/src/googletest), nlohmann-json3-dev.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/mingw"
gtest_prefix="$build/gtest-prefix"
wine=/usr/lib/wine/wine64
# The wine64 package alone brings its server under /usr/lib/wine.
if command -v wineserver >/dev/null 2>&1; then wineserver=$(command -v wineserver); else wineserver=/usr/lib/wine/wineserver64; fi
export WINESERVER="$wineserver"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

# GoogleTest for the Windows target, from the sources Debian ships.
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$build/gtest-build" >/dev/null
  cmake --install "$build/gtest-build" >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DQUELVAR_BUILD_HELPER=OFF -DQUELVAR_BUILD_BENCH=OFF -DQUELVAR_BUILD_TESTS=ON -DQUELVAR_WERROR=ON -DQUELVAR_TEST_HOOKS=ON \
  -DQUELVAR_MINGW_PREFIX="$gtest_prefix" -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >/dev/null
cmake --build "$build" --target quelvar-launcher quelvar-launcher-packaged quelvar-fake-helper \
  launcher_core_tests launcher_win_tests

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/quelvar-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true

passed=0
failed=0
tests_dir="$build/tests/launcher"
for t in launcher_core_tests launcher_win_tests; do
  xml="$tests_dir/$t.xml"
  rm -f "$xml"
  echo "== $t (Wine)"
  (cd "$tests_dir" && "$wine" "./$t.exe" --gtest_output="xml:$t.xml") || true
  if [ -f "$xml" ]; then
    total=$(grep -o '<testsuites tests="[0-9]*"' "$xml" | grep -o '[0-9]*' | head -1)
    fails=$(grep -o '<testsuites tests="[0-9]*" failures="[0-9]*"' "$xml" | grep -o 'failures="[0-9]*"' | grep -o '[0-9]*')
    disabled=$(grep -o '<testsuites [^>]*disabled="[0-9]*"' "$xml" | grep -o 'disabled="[0-9]*"' | grep -o '[0-9]*' || echo 0)
    passed=$((passed + total - fails - disabled))
    failed=$((failed + fails))
  else
    echo "$t: no result file, counted as one failure"
    failed=$((failed + 1))
  fi
done

echo "windows-launcher: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
