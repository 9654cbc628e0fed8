#!/usr/bin/env bash
# Fails when a file of tevra/src includes a header of a layer above its own.
#
# Layers, top to bottom:
#   interface  tevra/src outside the two folders below: the C interface, its objects and the
#              checking and translation of configurations
#   engine     tevra/src/dunmar: dialogs, engines, models, KV caches, samplers, tokenizers
#   support    tevra/src/support: logging, tracing, resources, the platform layer,
#              KPI and profile records, number conversions
# A file may include headers of its own layer and of the layers below it; public headers
# (include/), the platform's and the bridges' headers and third-party headers are below all.
# A quoted include is resolved as the compiler does: the including file's folder, then
# tevra/src, then tevra/src/dunmar/include.
#
# Usage: scripts/check-layers.sh [ROOT]   (ROOT defaults to the repository)
set -euo pipefail

ROOT="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
SRC="$(realpath -m "$ROOT/tevra/src")"

# The support layer, relative to tevra/src: one folder.
SUPPORT=(
  support/                              # logging, registries, tracing, JSON text, exception,
                                        # resources, the platform layer (pal/), the model-package
                                        # container and preloaded buffers (model/), KPI and
                                        # profile records, number conversions, JSON depth
)

for entry in "${SUPPORT[@]}"; do
  if [ ! -e "$SRC/$entry" ]; then
    echo "check-layers: support entry tevra/src/$entry does not exist; update the list" >&2
    exit 1
  fi
done

# Sets RANK to the layer of a path relative to tevra/src: 1 support, 2 engine, 3 interface.
rank() {
  local rel="$1" entry
  for entry in "${SUPPORT[@]}"; do
    if [[ "$entry" == */ && "$rel" == "$entry"* || "$rel" == "$entry" ]]; then
      RANK=1
      return
    fi
  done
  if [[ "$rel" == dunmar/* ]]; then RANK=2; else RANK=3; fi
}

LAYER_NAMES=(none support engine interface)

# Sets TARGET to the included file relative to tevra/src, or to nothing when the include
# lies outside tevra/src.
resolve() {
  local dir="$1" name="$2" candidate
  TARGET=""
  for candidate in "$dir/$name" "$SRC/$name" "$SRC/dunmar/include/$name"; do
    if [ -f "$candidate" ]; then
      [[ "$candidate" == *..* ]] && candidate="$(realpath -m "$candidate")"
      [[ "$candidate" == "$SRC"/* ]] && TARGET="${candidate#"$SRC"/}"
      return
    fi
  done
}

failures=0
include_pattern='^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)'
while IFS= read -r line; do
  [[ "$line" =~ $include_pattern ]] || continue
  file="${BASH_REMATCH[1]}"
  number="${BASH_REMATCH[2]}"
  name="${BASH_REMATCH[3]}"
  rel="${file#"$SRC"/}"
  resolve "${file%/*}" "$name"
  [ -n "$TARGET" ] || continue
  rank "$rel"
  own=$RANK
  rank "$TARGET"
  if [ "$RANK" -gt "$own" ]; then
    echo "tevra/src/$rel:$number: ${LAYER_NAMES[$own]} file includes ${LAYER_NAMES[$RANK]} header $name" >&2
    failures=$((failures + 1))
  fi
done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.inc' \
           '^[[:space:]]*#[[:space:]]*include' "$SRC")

if [ "$failures" -ne 0 ]; then
  echo "check-layers: $failures include(s) against the layer order" >&2
  exit 1
fi
echo "check-layers: includes follow the layer order"
