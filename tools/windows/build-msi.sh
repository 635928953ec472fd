#!/usr/bin/env bash
# Packages the Windows programs (packaged flavour) into an MSI with wixl.
#   build-msi.sh <helper.exe> <launcher.exe> <output.msi> [version]
# The installer holds the launcher, assets\tray.ico, quelvar-helper\ with the
# helper and installer\config.json (see installer/quelvar.wxs).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
helper=$1 launcher=$2 out=$3
# The project's version unless another is given (tests make an upgrade).
version=${4:-$(sed -n 's/^project(quelvar VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$root/installer/quelvar.wxs" "$root/installer/config.json" "$root/assets/tray.ico" "$stage/"
# The installed programs carry no debugging symbols.
x86_64-w64-mingw32-strip -o "$stage/quelvar-helper.exe" "$helper"
x86_64-w64-mingw32-strip -o "$stage/quelvar-launcher.exe" "$launcher"
mkdir -p "$(dirname "$out")"
# wixl reads sources relative to the .wxs file; its GLib warnings are noise.
(cd "$stage" && wixl -a x64 -D Version="$version" -D HelperExe=quelvar-helper.exe \
   -D LauncherExe=quelvar-launcher.exe -D TrayIco=tray.ico -D ConfigJson=config.json \
   -o quelvar.msi quelvar.wxs 2> >(grep -v -e '^$' -e 'GLib-GObject-WARNING' >&2))
mv "$stage/quelvar.msi" "$out"
echo "$out"
