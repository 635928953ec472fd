#!/usr/bin/env bash
# Packages the Windows programs (packaged flavour) into an MSI with wixl.
#   build-msi.sh <helper.exe> <launcher.exe> <output.msi> [version] [perUser|perMachine]
# The installer holds the launcher, assets\tray.ico, quelvar-helper\ with the
# helper and installer\config.json (see installer/quelvar.wxs). The version
# is the project's (CMakeLists.txt) unless given; the scope per user unless
# given. With QUELVAR_SIGN_PFX set (tools/windows/sign.sh) both programs and
# the package are signed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
helper=$1 launcher=$2 out=$3
version=${4:-$(sed -n 's/^project(quelvar VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}
scope=${5:-perUser}
case "$scope" in perUser|perMachine) ;; *) echo "build-msi: scope must be perUser or perMachine" >&2; exit 2 ;; esac

# Codes derived from names: the same version and scope always give the same
# product and package code, whoever builds it and when. Per-user components
# keep the codes they always had (upgrades from earlier packages find them).
# A package made only for tests (QUELVAR_MSI_TEST_CODES=1: the upgrade test)
# takes its product and package codes from another namespace, so that it
# never carries the codes of the real version it is labelled with.
namespace="https://quelvar.example/msi/"
[ "${QUELVAR_MSI_TEST_CODES:-}" != 1 ] || namespace="https://quelvar.example/msi-test-only/"
code() { python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.NAMESPACE_URL, sys.argv[2] + sys.argv[1])).upper())' "$1" "${2:-$namespace}"; }
if [ "$scope" = perUser ]; then
  guids=(-D GuidLauncher=3B7C61C2-8E0D-4F3A-A2B1-6C1E5D9F0A11 -D GuidTrayIcon=8D2E4A70-1B3C-4D5E-9F60-7A8B9C0D1E22
         -D GuidHelper=1C4F7B93-5D6E-4A8F-B0C1-2D3E4F5A6B33 -D GuidConfig=5E6F7A8B-9C0D-4E1F-A2B3-C4D5E6F7A844
         -D GuidShortcut=9A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C55)
else
  guids=()
  for c in Launcher TrayIcon Helper Config Shortcut; do guids+=(-D "Guid$c=$(code "component/$scope/$c" https://quelvar.example/msi/)"); done
fi
guids+=(-D "GuidSettings=$(code "component/$scope/Settings" https://quelvar.example/msi/)")
product_code=$(code "product/$scope/$version")
package_code=$(code "package/$scope/$version")

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$root/installer/quelvar.wxs" "$root/installer/config.json" "$root/assets/tray.ico" "$stage/"
# The installed programs carry no debugging symbols.
x86_64-w64-mingw32-strip -o "$stage/quelvar-helper.exe" "$helper"
x86_64-w64-mingw32-strip -o "$stage/quelvar-launcher.exe" "$launcher"
"$root/tools/windows/sign.sh" "$stage/quelvar-helper.exe" "$stage/quelvar-launcher.exe"
mkdir -p "$(dirname "$out")"
# wixl reads sources relative to the .wxs file; its GLib warnings are noise.
(cd "$stage" && wixl -a x64 -D Version="$version" -D Scope="$scope" -D ProductCode="$product_code" "${guids[@]}" \
   -D HelperExe=quelvar-helper.exe -D LauncherExe=quelvar-launcher.exe -D TrayIco=tray.ico -D ConfigJson=config.json \
   -o quelvar.msi quelvar.wxs 2> >(grep -v -e '^$' -e 'GLib-GObject-WARNING' >&2))
msi="$stage/quelvar.msi"

# What wixl cannot say: custom actions that run at once (property settings
# 51; the launcher 18, +64 whatever it answers, +192 without waiting for
# it; QuitRunning this package's launcher from the Binary table, 2 + 64),
# and the old version removed right after InstallValidate, before any file
# of the new one is put in place.
mkdir -p "$stage/idt/Binary"
cp "$stage/quelvar-launcher.exe" "$stage/idt/Binary/QuitTool.ibd"
printf 'Name\tData\ns72\tv0\nBinary\tName\nQuitTool\tQuitTool.ibd\n' > "$stage/idt/Binary.idt"
(cd "$stage/idt" && msibuild "$msi" -i Binary.idt)
msibuild "$msi" \
  -q "DELETE FROM CustomAction WHERE Action='QuitRunning'" \
  -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('QuitRunning', 66, 'QuitTool', '--quit --from-installer')" \
  -q "UPDATE CustomAction SET Type=51 WHERE Action='KeepAllowedOrigins' OR Action='KeepLoginUrl' OR Action='KeepAutostart' OR Action='RepairAll' OR Action='RepairMode' OR Action='MarkAutostartKept' OR Action='SetInstallLocation'" \
  -q "UPDATE CustomAction SET Type=82 WHERE Action='ForgetUser' OR Action='ApplyAutostart' OR Action='UpgradeDone'" \
  -q "UPDATE CustomAction SET Type=210 WHERE Action='StartLauncher'" \
  -q "UPDATE InstallExecuteSequence SET Sequence=1401 WHERE Action='RemoveExistingProducts'"
# The package code (the summary's revision number) of this version and
# scope: wixl draws a new one each time. Same length, so replaced in place.
python3 - "$msi" "$package_code" <<'PY'
import re, subprocess, sys
path, code = sys.argv[1], "{" + sys.argv[2] + "}"
info = subprocess.run(["msiinfo", "suminfo", path], capture_output=True, text=True, check=True).stdout
old = re.search(r"Revision number \(UUID\): (\{[0-9A-F-]{36}\})", info).group(1)
data = open(path, "rb").read()
for enc in ("ascii", "utf-16-le"):
    o, n = old.encode(enc), code.encode(enc)
    if data.count(o) == 1:
        data = data.replace(o, n)
        break
else:
    sys.exit("build-msi: the package code appears other than once in the summary")
open(path, "wb").write(data)
info = subprocess.run(["msiinfo", "suminfo", path], capture_output=True, text=True, check=True).stdout
assert code in info, info
PY
"$root/tools/windows/sign.sh" "$msi"
mv "$msi" "$out"
echo "$out"
