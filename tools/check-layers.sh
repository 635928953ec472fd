#!/usr/bin/env bash
# tools/check-layers.sh [ROOT]: no source of a library includes a header of a
# library above it, nor of one beside it. The order below is the one place it
# is written: lowest first; folders on one line are peers, which include
# neither each other. A file belongs to the longest folder of the list that
# holds it; "common/x.hpp" names "helper/common/x.hpp"; other includes without
# a folder of the list (the same folder's, generated ones, libraries') are not
# checked. Exit 1 with each offending include line.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

LAYERS=(
  "helper/common"
  "platform"
  "launcher helper/http helper/pdfsign/pdf"
  "helper/token"
  "helper/pdfsign"
  "helper/encbox"
  "helper/app"
  "helper"
)

git ls-files -z -- 'helper/*' 'platform/*' 'launcher/*' | grep -zE '\.(c|cc|cpp|h|hpp)$' |
  xargs -0 -r grep -HnE '^#[[:space:]]*include[[:space:]]*"' |
  awk -v layers="$(printf '%s\n' "${LAYERS[@]}")" '
    BEGIN {
      n = split(layers, lines, "\n")
      for (i = 1; i <= n; i++) {
        k = split(lines[i], names, " ")
        for (j = 1; j <= k; j++) level[names[j]] = i
      }
      bad = 0
    }
    function dir_of(path) { sub(/\/[^\/]*$/, "", path); return path }
    # The longest folder of the list that holds `dir`, or "".
    function layer(dir,   d) {
      for (d = dir; d != ""; ) {
        if (d in level) return d
        if (d !~ /\//) return ""
        d = dir_of(d)
      }
      return ""
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
      dir = dir_of(file)
      from = layer(dir)
      if (from == "") next
      if (from == "helper" && dir != "helper") {
        if (!(dir in told)) print file ": the folder " dir " is in no layer (tools/check-layers.sh)"
        told[dir] = 1; bad = 1; next
      }
      if (target ~ /^common\//) target = "helper/" target
      if (target !~ /\//) next
      to = layer(dir_of(target))
      if (to == "" || to == from) next
      if (level[to] > level[from]) { print file ":" line ": " from " includes " target ", of " to " above it"; bad = 1 }
      else if (level[to] == level[from]) { print file ":" line ": " from " includes " target ", of " to " beside it"; bad = 1 }
    }
    END { exit bad }
  ' || {
  echo "check-layers: includes against the order of the libraries (tools/check-layers.sh)" >&2
  exit 1
}
echo "check-layers: every include goes down the order of the libraries"
