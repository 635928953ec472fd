#!/usr/bin/env bash
# Builds the helper's libraries for Windows x64 (static, mingw-w64 -posix)
# from Debian's own source packages: OpenSSL 3.0, libjpeg-turbo, libpng and
# qpdf 11.3, plus the headers of cpp-httplib and nlohmann-json. zlib for the
# target comes from Debian's libz-mingw-w64-dev.
#
# The result is one prefix, build/mingw-deps/<key>/prefix, where <key> names
# the source versions and the toolchain: a second run with the same versions
# finds it and does nothing. Prints the prefix on its last line.
#
# apt-get runs with a sources list of its own under build/: the machine's own
# apt sources (its mirror, its keys; apt.conf's proxy still applies), each
# `deb` entry turned into `deb-src`, so the machine's apt configuration is
# left as it is.
#
# Needs: dpkg-dev, g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev, cmake,
# ninja-build, make, perl, libp11-kit-dev (its pkcs11.h), googletest.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# QUELVAR_WINDOWS_DEPS_CACHE puts the cache elsewhere, e.g. in a folder kept
# between fresh clones.
base="${QUELVAR_WINDOWS_DEPS_CACHE:-$root/build/mingw-deps}"
jobs=${QUELVAR_DEPS_JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
cross=x86_64-w64-mingw32
cc=$cross-gcc-posix
cxx=$cross-g++-posix

# ---- apt with its own deb-src list --------------------------------------
aptdir="$base/apt"
mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial"
rm -rf "$aptdir/sources.list.d"
mkdir -p "$aptdir/sources.list.d"
eval "$(apt-config shell machine_list Dir::Etc::sourcelist/f machine_parts Dir::Etc::sourceparts/d)"
# One-line lists: each `deb` line as `deb-src` (options such as signed-by
# kept). deb822 files: the stanzas of type deb as type deb-src.
as_src_lines() { sed -nE 's/^[[:space:]]*deb(-src)?([[:space:]])/deb-src\2/p' "$1"; }
as_src_stanzas() { sed -E '/^Types:/{/[[:space:]]deb([[:space:]]|$)/s/.*/Types: deb-src/}' "$1"; }
: > "$aptdir/sources.list"
[ -f "${machine_list:-}" ] && as_src_lines "$machine_list" > "$aptdir/sources.list"
if [ -d "${machine_parts:-}" ]; then
  for f in "$machine_parts"/*.list; do [ -f "$f" ] && as_src_lines "$f" > "$aptdir/sources.list.d/$(basename "$f")"; done
  for f in "$machine_parts"/*.sources; do [ -f "$f" ] && as_src_stanzas "$f" > "$aptdir/sources.list.d/$(basename "$f")"; done
fi
if ! grep -qs . "$aptdir/sources.list" "$aptdir"/sources.list.d/*; then
  echo "build-deps: the machine's apt sources name no deb entry to take the sources from" >&2
  exit 1
fi
apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
          -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache::Archives=$aptdir/archives"
          -o "APT::Get::List-Cleanup=0" -o "Debug::NoLocking=1")

# The Sources index is refreshed at most once a day, and whenever the
# machine's sources change. A source without source packages (a vendor's
# repository of binaries) fails its part of the update; the packages needed
# come from the others, and are looked for below.
sources_key=$(cat "$aptdir/sources.list" "$aptdir"/sources.list.d/* 2>/dev/null | sha256sum | cut -c1-16)
stamp="$aptdir/updated"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sources_key" ] || [ -n "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then
  apt-get "${apt_opts[@]}" -qq update >&2 || echo "build-deps: part of the source index could not be updated (see above)" >&2
  echo "$sources_key" > "$stamp"
fi

# Every version the Sources index lists for a source package, newest first.
source_versions() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null \
    | awk -v p="$1" '/^Package: /{pkg=$2} /^Version: /{if (pkg==p) print $2}' \
    | sort -u | sort -rV
}
# Version of a source package we build: the newest listed within a series.
pick_version() { source_versions "$1" | grep -E "^(1:)?$2" | head -1; }

v_ssl=$(pick_version openssl '3\.0\.')
v_jpeg=$(pick_version libjpeg-turbo '')
v_png=$(pick_version libpng1.6 '')
v_qpdf=$(pick_version qpdf '11\.3\.')
v_httplib=$(pick_version cpp-httplib '0\.11\.4')
v_json=$(pick_version nlohmann-json3 '3\.')
v_zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
v_gcc=$($cxx -dumpfullversion)
for v in v_ssl v_jpeg v_png v_qpdf v_httplib v_json; do
  [ -n "${!v}" ] || { echo "build-deps: no source version found for ${v#v_}" >&2; exit 1; }
done

key=$(printf '%s\n' "openssl $v_ssl" "libjpeg-turbo $v_jpeg" "libpng $v_png" "qpdf $v_qpdf" \
        "cpp-httplib $v_httplib" "nlohmann-json $v_json" "zlib $v_zlib" "gcc $v_gcc" \
        "p11-kit $(dpkg-query -W -f='${Version}' libp11-kit-dev)" \
        "googletest $(dpkg-query -W -f='${Version}' googletest)" "script $(sha256sum "$0" | cut -c1-12)" | sha256sum | cut -c1-16)
prefix="$base/$key/prefix"
if [ -f "$base/$key/done" ]; then
  echo "$prefix"
  exit 0
fi

work="$base/$key/work"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
log="$base/$key/build.log"
: > "$log"
echo "build-deps: building into $prefix (log: $log)" >&2
trap 'echo "build-deps: failed; the end of $log:" >&2; tail -25 "$log" >&2' ERR

# apt-get source of one version; the Sources index sometimes lists a version
# the pool no longer serves, so every listed version is tried in turn.
fetch() { # package preferred-version -> prints the unpacked folder
  local pkg=$1 want=$2 v dir
  for v in "$want" $(source_versions "$pkg" | grep -vxF "$want"); do
    if (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "$pkg=$v" >>"$log" 2>&1); then
      local dsc
      dsc=$(ls "$work"/"${pkg}"_*.dsc | head -1)
      dir="$work/src-$pkg"
      dpkg-source --no-check -x "$dsc" "$dir" >>"$log" 2>&1
      echo "$pkg $v" >> "$work/fetched.txt"
      echo "$dir"
      return 0
    fi
    echo "build-deps: $pkg $v not served, trying the next listed version" >&2
  done
  echo "build-deps: no version of $pkg could be fetched" >&2
  return 1
}

# The libraries get a plain toolchain: the project's own adds UNICODE and the
# like, which third-party sources are not written for.
toolchain="$work/toolchain.cmake"
cat > "$toolchain" <<TC
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $cross-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$cross "$prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC
cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix"
             -DBUILD_SHARED_LIBS=OFF)

# pkg-config sees the target's prefix only, never the build machine's .pc files.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=
mkdir -p "$PKG_CONFIG_LIBDIR"
pc() { # name description cflags libs [version]
  printf 'Name: %s\nDescription: %s\nVersion: %s\nCflags: %s\nLibs: %s\n' \
    "$1" "$2" "${5:-0}" "$3" "$4" > "$PKG_CONFIG_LIBDIR/$1.pc"
}

# ---- zlib: Debian's mingw build, copied so the prefix stands alone -------
cp /usr/$cross/include/zlib.h /usr/$cross/include/zconf.h "$prefix/include/"
cp /usr/$cross/lib/libz.a "$prefix/lib/"
pc zlib "zlib for Windows" "-I$prefix/include" "-L$prefix/lib -lz" 1.2.13

# ---- PKCS#11 header: p11-kit's, which packs its structures as Windows ----
# modules expect (1-byte alignment under _WIN32).
mkdir -p "$prefix/include/p11-kit"
cp /usr/include/p11-kit-1/p11-kit/pkcs11.h "$prefix/include/p11-kit/"
pc p11-kit-1 "PKCS#11 header only" "-I$prefix/include" ""

build_openssl() {
  local src; src=$(fetch openssl "$v_ssl")
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-module \
      --cross-compile-prefix=$cross- --prefix="$prefix" --libdir=lib \
      CC=gcc-posix CXX=g++-posix >>"$log" 2>&1 \
    && make -j"$jobs" build_libs >>"$log" 2>&1 \
    && make install_dev >>"$log" 2>&1)
}

build_jpeg() {
  local src; src=$(fetch libjpeg-turbo "$v_jpeg")
  cmake -S "$src" -B "$work/b-jpeg" "${cmake_cross[@]}" -DWITH_SIMD=OFF -DENABLE_SHARED=OFF \
    -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF >>"$log" 2>&1
  cmake --build "$work/b-jpeg" -j"$jobs" >>"$log" 2>&1
  cmake --install "$work/b-jpeg" >>"$log" 2>&1
}

build_png() {
  local src; src=$(fetch libpng1.6 "$v_png")
  cmake -S "$src" -B "$work/b-png" "${cmake_cross[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
    -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DZLIB_ROOT="$prefix" \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" >>"$log" 2>&1
  cmake --build "$work/b-png" -j"$jobs" >>"$log" 2>&1
  cmake --install "$work/b-png" >>"$log" 2>&1
}

build_qpdf() {
  local src; src=$(fetch qpdf "$v_qpdf")
  # mingw on Linux has libadvapi32.a; the capitalised name is not found.
  sed -i 's/\bAdvapi32\b/advapi32/g' "$src/libqpdf/CMakeLists.txt"
  # rijndael.h uses uint32_t without its header, which glibc brings in
  # indirectly and mingw does not.
  sed -i '0,/^#/s//#include <cstdint>\n#/' "$src/libqpdf/qpdf/rijndael.h"
  cmake -S "$src" -B "$work/b-qpdf" "${cmake_cross[@]}" -DREQUIRE_CRYPTO_NATIVE=ON \
    -DUSE_IMPLICIT_CRYPTO=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_DOC=OFF \
    -DINSTALL_MANUAL=OFF -DINSTALL_EXAMPLES=OFF -DINSTALL_CMAKE_PACKAGE=OFF \
    -DZLIB_ROOT="$prefix" -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DJPEG_INCLUDE_DIR="$prefix/include" -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" >>"$log" 2>&1
  # The library alone (its static target is called libqpdf without shared
  # libraries); the command-line tools, examples and tests are not needed.
  cmake --build "$work/b-qpdf" -j"$jobs" --target libqpdf >>"$log" 2>&1
  mkdir -p "$prefix/include/qpdf"
  cp -r "$src/include/qpdf/." "$prefix/include/qpdf/"
  cp "$work/b-qpdf/libqpdf/libqpdf.a" "$prefix/lib/libqpdf.a"
  pc libqpdf "qpdf, static" "-I$prefix/include" "-L$prefix/lib -lqpdf -ljpeg -lz -ladvapi32" "11.3.0"
}

# GoogleTest for the Windows test programs, from the sources Debian ships in
# /usr/src/googletest (package googletest).
build_gtest() {
  cmake -S /usr/src/googletest -B "$work/b-gtest" "${cmake_cross[@]}" -DBUILD_GMOCK=OFF \
    -Dgtest_disable_pthreads=OFF >>"$log" 2>&1
  cmake --build "$work/b-gtest" -j"$jobs" >>"$log" 2>&1
  cmake --install "$work/b-gtest" >>"$log" 2>&1
}

headers_only() {
  local src
  # cpp-httplib split into declarations and one compiled library, as Debian
  # ships it for Linux: the helper's sources then compile in a fraction of
  # the time the whole header takes. Compiled with the project's Windows
  # definitions (cmake/mingw-w64-x86_64.cmake).
  # With TLS through the OpenSSL built above (as Debian's Linux build has
  # it): an https:// client verifies the server against the roots of the
  # Windows certificate store, which cpp-httplib loads into OpenSSL when no
  # CA file is given.
  src=$(fetch cpp-httplib "$v_httplib")
  (cd "$src" && python3 ./split.py -o "$work/httplib-split") >>"$log" 2>&1
  $cxx -std=c++20 -O2 -DNDEBUG -D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DUNICODE -D_UNICODE -DNOMINMAX \
    -DWIN32_LEAN_AND_MEAN -DCPPHTTPLIB_OPENSSL_SUPPORT -I"$prefix/include" -I"$work/httplib-split" \
    -c "$work/httplib-split/httplib.cc" -o "$work/httplib.o" >>"$log" 2>&1
  $cross-ar rcs "$prefix/lib/libcpp-httplib.a" "$work/httplib.o"
  cp "$work/httplib-split/httplib.h" "$prefix/include/"
  pc cpp-httplib "cpp-httplib" "-I$prefix/include -DCPPHTTPLIB_OPENSSL_SUPPORT" \
    "-L$prefix/lib -lcpp-httplib -lssl -lcrypto -lws2_32 -lcrypt32 -luser32 -ladvapi32" "${v_httplib%%+*}"
  src=$(fetch nlohmann-json3 "$v_json")
  cmake -S "$src" -B "$work/b-json" "${cmake_cross[@]}" -DJSON_BuildTests=OFF -DJSON_Install=ON >>"$log" 2>&1
  cmake --install "$work/b-json" >>"$log" 2>&1
}

t0=$(date +%s)
build_openssl
headers_only
build_jpeg
build_png
build_qpdf
build_gtest
echo "build-deps: done in $(( $(date +%s) - t0 )) s" >&2
# What was built, as fetched (a version the pool no longer served is not it).
{ cat "$work/fetched.txt"; printf '%s\n' "zlib $v_zlib" "gcc $v_gcc"; } > "$base/$key/versions.txt"
rm -rf "$work"
touch "$base/$key/done"
# Builds for other versions are not used again.
find "$base" -mindepth 1 -maxdepth 1 -type d ! -name apt ! -name "$key" -exec rm -rf {} +
echo "$prefix"
