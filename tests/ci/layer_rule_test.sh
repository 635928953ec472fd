#!/bin/sh
# tools/check-layers.sh on this repository (it passes) and on small trees of
# its own: an include that goes down the order passes; one that goes up, one
# between peers and a file in a folder of no layer each fail, named.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quelvar-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0

"$root/tools/check-layers.sh" "$root" >"$work/out" 2>&1 || {
  echo "FAIL: the repository's includes:"
  cat "$work/out"
  fails=1
}

# tree <name> <file>=<include> ...: a git tree whose files each include one header.
tree() {
  dir="$work/$1"
  shift
  mkdir -p "$dir" && git -C "$dir" init -q
  for spec in "$@"; do
    file=${spec%%=*}
    mkdir -p "$dir/$(dirname "$file")"
    printf '#include "%s"\n' "${spec#*=}" >"$dir/$file"
  done
  git -C "$dir" add -A
}

# expect <wanted exit code> <tree> <text the output must hold>
expect() {
  "$root/tools/check-layers.sh" "$work/$2" >"$work/out" 2>&1
  got=$?
  if [ "$got" -ne "$1" ] || ! grep -qF -- "$3" "$work/out"; then
    echo "FAIL: $2: exit $got (wanted $1), output:"
    cat "$work/out"
    fails=1
  fi
}

tree down helper/token/a.cpp=helper/common/x.hpp helper/app/b.cpp=helper/token/a.hpp \
  helper/http/c.cpp=common/x.hpp helper/main.cpp=helper/app/b.hpp helper/token/d.cpp=d.hpp
expect 0 down "every include goes down"
tree up helper/common/x.hpp=helper/token/a.hpp
expect 1 up "helper/common/x.hpp:1: helper/common includes helper/token/a.hpp, of helper/token above it"
tree beside launcher/l.cpp=helper/http/h.hpp
expect 1 beside "launcher includes helper/http/h.hpp, of helper/http beside it"
tree alias helper/common/x.cpp=common/y.hpp helper/pdfsign/pdf/p.cpp=helper/pdfsign/engine.hpp
expect 1 alias "helper/pdfsign/pdf includes helper/pdfsign/engine.hpp, of helper/pdfsign above it"
tree nowhere helper/newroom/n.cpp=helper/common/x.hpp
expect 1 nowhere "the folder helper/newroom is in no layer"
exit $fails
