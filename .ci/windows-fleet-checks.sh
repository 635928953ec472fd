# Sourced by .ci/windows-helper.sh after its installer checks (its helpers:
# check, ok, bad, contains, wait_status, msiexec_run, reg_value, ...): what
# a fleet of PCs meets. The origin layers as the development helper reads
# them from the registry (a blank user value, the policy key, a list value,
# malformed origins); the per-machine package with a launcher running on a
# second desktop, upgraded and ended from the first; the logon start with
# Autostart as REG_DWORD; --quit naming a program that does not end; the one
# scope rule; and the test-only package's own codes.

echo "== fleet checks"
pol_key='HKLM\Software\Policies\Quelvar'
hklm_settings='HKLM\Software\Quelvar\Settings'
hkcu_settings='HKCU\Software\Quelvar\Settings'
# The development helper's banner and setting lines for what the registry
# and the environment hold now (it starts, is read, and is shut down).
helper_banner() { # out-file [env-value]
  local out=$1 pid
  (cd "$dev/helper" && if [ $# -gt 1 ]; then export HELPER_ALLOWED_ORIGINS="$2"; fi &&
     exec "$wine" ./quelvar-helper.exe) > "$out" 2>&1 &
  pid=$!
  started+=("$pid")
  wait_status 60 || true
  curl -s --max-time 10 -o /dev/null -d '' http://127.0.0.1:5099/shutdown || true
  wait_exit "$pid" 10 >/dev/null || true
  for _ in $(seq 1 25); do port_free && break; sleep 0.2; done
  sed -i 's/\r$//' "$out"
}
listed() { grep -qxF -- "     - $2" "$1"; }
"$wine" reg delete "$hkcu_settings" /f >/dev/null 2>&1 || true
"$wine" reg delete "$hklm_settings" /f >/dev/null 2>&1 || true

# A blank user value counts as unset: the machine's value applies, not the
# built-in development origins.
"$wine" reg add "$hklm_settings" /v AllowedOrigins /t REG_SZ /d "https://policy.example" /f >/dev/null 2>&1
"$wine" reg add "$hkcu_settings" /v AllowedOrigins /t REG_SZ /d " " /f >/dev/null 2>&1
helper_banner "$work/fleet-blank.out"
check "blank HKCU origins: the HKLM value applies" listed "$work/fleet-blank.out" "https://policy.example"
check "blank HKCU origins: no development origin" sh -c "! grep -qF -- '- http://127.0.0.1:5050' '$work/fleet-blank.out'"

# The policy key rules over the environment and the user's value, and the
# log says so; a list value (REG_MULTI_SZ) is a list.
"$wine" reg add "$pol_key" /v AllowedOrigins /t REG_MULTI_SZ /d 'https://gpo.example\0https://gpo2.example:8443' /f >/dev/null 2>&1
"$wine" reg add "$hkcu_settings" /v AllowedOrigins /t REG_SZ /d "https://user.example" /f >/dev/null 2>&1
helper_banner "$work/fleet-policy.out" "https://env.example"
check "policy REG_MULTI_SZ: both origins listed" \
  sh -c "grep -qxF -- '     - https://gpo.example' '$work/fleet-policy.out' && grep -qxF -- '     - https://gpo2.example:8443' '$work/fleet-policy.out'"
check "policy over environment and HKCU" \
  sh -c "! grep -qE -- '- https://(env|user|policy)\.example' '$work/fleet-policy.out'"
check "policy: the log says the other layers are ignored" grep -q 'directiva HKLM.Software.Policies.Quelvar' "$work/fleet-policy.out"
"$wine" reg delete "$pol_key" /f >/dev/null 2>&1 || true

# Malformed origins are dropped, each named; a value of the wrong type is
# passed over with a line.
"$wine" reg add "$hkcu_settings" /v AllowedOrigins /t REG_SZ /d "https://a.example/; intranet.example, https://ok.example" /f >/dev/null 2>&1
"$wine" reg add "$hklm_settings" /v AllowedOrigins /t REG_DWORD /d 1 /f >/dev/null 2>&1
helper_banner "$work/fleet-shape.out"
check "malformed origins: the good one kept" listed "$work/fleet-shape.out" "https://ok.example"
check "malformed origins: each named in a line" \
  sh -c "grep -qF '\"https://a.example/\"' '$work/fleet-shape.out' && grep -qF '\"intranet.example\"' '$work/fleet-shape.out'"
"$wine" reg add "$hkcu_settings" /v AllowedOrigins /t REG_BINARY /d 00 /f >/dev/null 2>&1
helper_banner "$work/fleet-type.out"
check "origins of a type not taken: a line names it" grep -q 'REG_BINARY no admitido' "$work/fleet-type.out"
"$wine" reg delete "$hkcu_settings" /f >/dev/null 2>&1 || true
"$wine" reg delete "$hklm_settings" /f >/dev/null 2>&1 || true

# ---- per machine, with a launcher on a second desktop ---------------------------
machdir="$WINEPREFIX/drive_c/Program Files/Quelvar"
# Nothing of the steps before still running (a launcher left would take the
# new one's place).
for _ in $(seq 1 100); do no_program_running && break; sleep 0.2; done
no_program_running || { "$wine" taskkill /F /IM quelvar-launcher.exe >/dev/null 2>&1; "$wine" taskkill /F /IM quelvar-helper.exe >/dev/null 2>&1; } || true
msiexec_run fleet-machine /i "$(winpath "$msi_machine")" /qn ALLOWED_ORIGINS="https://oficina.example" || true
if [ -f "$machdir/quelvar-launcher.exe" ]; then
  # The logon entry with Autostart as Group Policy Preferences write it;
  # a per-user value the per-machine helper must not read.
  "$wine" reg add "$hklm_settings" /v Autostart /t REG_DWORD /d 1 /f >/dev/null 2>&1
  "$wine" reg add "$hkcu_settings" /v AllowedOrigins /t REG_SZ /d "https://usuario.example" /f >/dev/null 2>&1
  mkdir -p "$logdir"
  : > "$log"
  (cd "$machdir" && DISPLAY=$xvfb_display exec "$wine" explorer /desktop=sesion2,800x600 \
     'C:\Program Files\Quelvar\quelvar-launcher.exe' --silent --autostart) > "$work/fleet-desk2.out" 2>&1 &
  started+=("$!")
  if wait_status 60; then
    ok "Autostart REG_DWORD 1: the logon start brings the helper up (second desktop)"
    for _ in $(seq 1 50); do running_exe quelvar-launcher.exe && break; sleep 0.2; done
    check "a launcher runs on the second desktop" running_exe quelvar-launcher.exe
    check "per-machine helper: the machine's origins" grep -qxF -- "     - https://oficina.example" <(tr -d '\r' < "$log")
    check "per-machine helper: not the user's HKCU origins" sh -c "! grep -qF usuario.example '$log'"
    # The one-scope rule: the per-user package is refused while this one is in.
    code=0
    msiexec_run fleet-other-scope /i "$(winpath "$msi")" /qn || code=$?
    check "per-user package refused while the per-machine one is installed" test "$code" -ne 0
    check "per-user package: nothing put in the user's programs folder" test ! -e "$appdir"
    # The upgrade from the first desktop ends the launcher and helper of the
    # second before replacing them: no reboot asked, no rename left.
    code=0
    msiexec_run fleet-machine-upgrade /i "$(winpath "$msi_machine_next")" /qn || code=$?
    check "per-machine upgrade with a launcher on another desktop: msiexec answers 0" test "$code" -eq 0
    check "per-machine upgrade: no rename left for the next boot" \
      sh -c "! '$wine' reg query 'HKLM\\System\\CurrentControlSet\\Control\\Session Manager' /v PendingFileRenameOperations 2>/dev/null | grep -qi quelvar"
    check "per-machine upgrade: no program of the old version left" no_program_running
    check "per-machine upgrade: port 5099 free (no helper restarted mid-install)" port_free
    "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' > "$work/fleet-arp.txt"
    check "per-machine upgrade: InstallLocation in Add/Remove Programs" grep -qiE 'InstallLocation +REG_SZ +C:.Program Files.Quelvar' "$work/fleet-arp.txt"
    check "per-machine upgrade: a help link in Add/Remove Programs" grep -qiE 'HelpLink +REG_SZ +https://' "$work/fleet-arp.txt"
    grep -qiE 'InstallLocation +REG_SZ +C:' "$work/fleet-arp.txt" || grep -iB2 -A14 'DisplayName +REG_SZ +Quelvar' "$work/fleet-arp.txt" || true
  else
    bad "the logon start with Autostart REG_DWORD 1 did not bring the helper up"
    cat "$work/fleet-desk2.out"
  fi
  # --quit names a program that does not end (a stand-in that ignores every
  # request) and answers non-zero.
  printf '#include <windows.h>\nint main(void){Sleep(60000);return 0;}\n' > "$work/stubborn.c"
  mkdir -p "$work/stubborn"
  if x86_64-w64-mingw32-gcc -O2 -o "$work/stubborn/quelvar-helper.exe" "$work/stubborn.c" 2>/dev/null; then
    (cd "$work/stubborn" && exec "$wine" ./quelvar-helper.exe) >/dev/null 2>&1 &
    stub=$!
    started+=("$stub")
    for _ in $(seq 1 50); do running_exe quelvar-helper.exe && break; sleep 0.2; done
    code=0
    (cd "$machdir" && timeout 60 "$wine" ./quelvar-launcher.exe --quit) > "$work/fleet-quit.out" 2>&1 || code=$?
    check "--quit with a program that survives answers non-zero" test "$code" -ne 0
    check "--quit names the survivor" grep -q 'No pude cerrar Quelvar del todo: sigue en marcha quelvar-helper.exe' "$work/fleet-quit.out"
    kill "$stub" 2>/dev/null || true
    "$wine" taskkill /F /IM quelvar-helper.exe >/dev/null 2>&1 || true
  else
    bad "could not build the stand-in program"
  fi
  # Removing the per-machine package leaves a Run value that starts another
  # install's launcher alone.
  mkdir -p "$appdir"
  cp "$machdir/quelvar-launcher.exe" "$appdir/quelvar-launcher.exe"
  "$wine" reg add "$run_key" /v Quelvar /t REG_SZ /d "\"C:\\users\\$user\\AppData\\Local\\Programs\\Quelvar\\quelvar-launcher.exe\" --silent" /f >/dev/null 2>&1
  msiexec_run fleet-machine-remove /x "$(winpath "$msi_machine_next")" /qn || true
  check "per-machine removal keeps another install's autostart value" \
    sh -c "'$wine' reg query '$run_key' /v Quelvar 2>/dev/null | grep -qi 'Programs.Quelvar'"
  "$wine" reg delete "$run_key" /v Quelvar /f >/dev/null 2>&1 || true
  rm -rf "$appdir"
  "$wine" reg delete "$hklm_settings" /f >/dev/null 2>&1 || true
  "$wine" reg delete "$hkcu_settings" /f >/dev/null 2>&1 || true
else
  bad "per-machine package not installed for the fleet checks"
  cat "$work/msi-fleet-machine.out"
fi

# The upgrade test package is not the real next version's product.
real_next=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.NAMESPACE_URL, "https://quelvar.example/msi/product/perUser/" + sys.argv[1])).upper())' "$next_version")
check "the upgrade test package does not carry the real next version's product code" \
  test "$(product_code "$msi_next")" != "{$real_next}" -a "$(product_code "$msi_next")" != "$real_next"

# Release signing: refused without a time-stamp service; the password never
# on osslsigncode's command line (a stand-in records what it was given).
mkdir -p "$work/fake-sign"
cat > "$work/fake-sign/osslsigncode" <<'SH'
#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
while [ $# -gt 0 ]; do
  case "$1" in -readpass) cat "$2" > "$(dirname "$0")/pass" ;; -out) out=$2 ;; esac
  shift
done
: > "$out"
SH
chmod +x "$work/fake-sign/osslsigncode"
: > "$work/fake-sign/file.exe"
code=0
PATH="$work/fake-sign:$PATH" QUELVAR_SIGN_PFX="$work/fake-sign/file.exe" QUELVAR_SIGN_PASSWORD=secreto-de-prueba \
  QUELVAR_SIGN_TEST= QUELVAR_SIGN_TIMESTAMP_URL= "$root/tools/windows/sign.sh" "$work/fake-sign/file.exe" 2>"$work/fake-sign/err" || code=$?
check "sign.sh refuses a release signature without a time-stamp service" \
  sh -c "[ $code -ne 0 ] && grep -q QUELVAR_SIGN_TIMESTAMP_URL '$work/fake-sign/err' && [ ! -e '$work/fake-sign/args' ]"
PATH="$work/fake-sign:$PATH" QUELVAR_SIGN_PFX="$work/fake-sign/file.exe" QUELVAR_SIGN_PASSWORD=secreto-de-prueba \
  QUELVAR_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/ "$root/tools/windows/sign.sh" "$work/fake-sign/file.exe" || true
check "sign.sh: the password reaches osslsigncode, not on its command line" \
  sh -c "grep -qx -- '-ts' '$work/fake-sign/args' && ! grep -q secreto '$work/fake-sign/args' && grep -qx secreto-de-prueba '$work/fake-sign/pass'"

# The Group Policy template: every string and presentation it names is in
# both languages, and it writes the key and values the programs read.
check "ADMX template: strings, presentations, key and values agree with the programs" python3 - "$root/installer/policy" <<'PY'
import sys, xml.etree.ElementTree as ET
ns = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
d = sys.argv[1]
admx = ET.parse(d + "/quelvar.admx").getroot()
text = open(d + "/quelvar.admx", encoding="utf-8").read()
want_s = {w.split(")")[0] for w in text.split("$(string.")[1:]}
want_p = {w.split(")")[0] for w in text.split("$(presentation.")[1:]}
for lang in ("es-ES", "en-US"):
    adml = ET.parse(d + "/" + lang + "/quelvar.adml").getroot()
    have_s = {s.get("id") for s in adml.iterfind(".//p:string", ns)}
    have_p = {s.get("id") for s in adml.iterfind(".//p:presentation", ns)}
    assert want_s <= have_s, (lang, want_s - have_s)
    assert want_p <= have_p, (lang, want_p - have_p)
values = {}
for pol in admx.iterfind(".//p:policy", ns):
    assert pol.get("key") == r"Software\Policies\Quelvar" and pol.get("class") == "Machine", pol.get("name")
    for e in pol.iter():
        if e.get("valueName"):
            values[e.get("valueName")] = e.tag.split("}")[1]
assert values == {"AllowedOrigins": "multiText", "LoginUrl": "text", "Autostart": "policy"}, values
PY

# A folder chosen at the first install is kept by the upgrade; autostart,
# switched off by the user after an install with AUTOSTART=1, stays off
# through a repair and the upgrade.
custom="$WINEPREFIX/drive_c/QuelvarPropio"
msiexec_run fleet-custom /i "$(winpath "$msi")" /qn INSTALLDIR='C:\QuelvarPropio\' AUTOSTART=1 || true
check "AUTOSTART=1 on the first install sets the logon entry" sh -c "'$wine' reg query '$run_key' /v Quelvar >/dev/null 2>&1"
"$wine" reg delete "$run_key" /v Quelvar /f >/dev/null 2>&1 || true  # the tray's switch, off
msiexec_run fleet-custom-repair /i "$(winpath "$msi_rebuild")" /qn || true
msiexec_run fleet-custom-upgrade /i "$(winpath "$msi_next")" /qn || true
check "repair and upgrade keep autostart off as the user left it" sh -c "! '$wine' reg query '$run_key' /v Quelvar >/dev/null 2>&1"
check "a custom INSTALLDIR is kept across the upgrade" \
  sh -c "[ -f '$custom/quelvar-launcher.exe' ] && [ ! -e '$appdir/quelvar-launcher.exe' ]"
check "the install folder noted for the programs' scope" \
  sh -c "'$wine' reg query 'HKCU\\Software\\Quelvar' /v InstallDir 2>/dev/null | grep -qi 'QuelvarPropio'"
(cd "$custom" && timeout 60 "$wine" ./quelvar-launcher.exe --quit) >/dev/null 2>&1 || true
msiexec_run fleet-custom-remove /x "$(winpath "$msi_next")" /qn || true
check "the custom folder goes with the removal" test ! -e "$custom/quelvar-launcher.exe"
