#!/usr/bin/env bash
# tools/check-hardening.sh PROGRAM...: checks that each program was built
# hardened, and says what is missing.
#   Linux (ELF): relocations read-only after start (a GNU_RELRO segment) and
#   bound at start (BIND_NOW), the stack protector (__stack_chk_fail) and
#   checked string and memory calls (_FORTIFY_SOURCE: some __*_chk call),
#   read with readelf and nm.
#   Windows (PE): address-space randomisation with 64-bit entropy and
#   no-execute data (DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT), read with the
#   mingw objdump; the stack protector and the checked calls by the symbols
#   the static runtime brings in, where the program still has its symbols.
# Exits non-zero when a program lacks any of them or cannot be read.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }

pe_objdump=x86_64-w64-mingw32-objdump
pe_nm=x86_64-w64-mingw32-nm
status=0
for f in "$@"; do
  missing=()
  if [ ! -f "$f" ]; then
    echo "hardening: $f: no such program" >&2
    status=1
    continue
  fi
  magic=$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')
  if [ "$magic" = 7f454c46 ]; then
    dynamic=$(readelf -dW "$f")
    grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || missing+=("BIND_NOW (-Wl,-z,now)")
    readelf -lW "$f" | grep -q GNU_RELRO || missing+=("RELRO (-Wl,-z,relro)")
    symbols=$(nm -D "$f")
    grep -q '__stack_chk_fail' <<<"$symbols" || missing+=("stack protector (-fstack-protector-strong)")
    grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || missing+=("checked calls (-D_FORTIFY_SOURCE=2)")
  elif [ "${magic:0:4}" = 4d5a ]; then
    headers=$("$pe_objdump" -p "$f")
    for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
      grep -q "$flag" <<<"$headers" || missing+=("$flag")
    done
    symbols=$("$pe_nm" "$f" 2>/dev/null || true)
    if [ -n "$symbols" ]; then
      grep -q '__stack_chk_fail' <<<"$symbols" || missing+=("stack protector (-fstack-protector-strong)")
      grep -qE ' __[a-z_]+_chk$' <<<"$symbols" || missing+=("checked calls (-D_FORTIFY_SOURCE=2)")
    fi
  else
    missing+=("a program format this check reads (ELF or PE)")
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    echo "hardening: $f: ok"
  else
    status=1
    printf 'hardening: %s: missing' "$f" >&2
    printf ' %s;' "${missing[@]}" >&2
    echo >&2
  fi
done
exit $status
