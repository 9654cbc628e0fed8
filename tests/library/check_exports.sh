#!/bin/sh
# Fails when the library exports a symbol outside its public interface.
set -eu
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
echo "$symbols" | grep -q '^Tevra_getApiMajorVersion$' || { echo "Tevra_getApiMajorVersion missing"; exit 1; }
for required in tokenizers_new_from_str harmony_encoding_new harmony_parse_messages_from_completion_tokens; do
  echo "$symbols" | grep -q "^$required\$" || { echo "$required missing"; exit 1; }
done
unexpected=$(echo "$symbols" | grep -v -E '^(Tevra[A-Za-z]*_[A-Za-z]+|tokenizers_[a-z_]+|tokenizer_cleanup|harmony_[a-z_]+|zad248_[a-z0-9_]+|TEVRA_[0-9.]+|_ZN5tanzo6sorvik(32TevraDialogConfig|35TevraEmbeddingConfig)_createFromJson[A-Za-z0-9_]+)$' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"
  echo "$unexpected"
  exit 1
fi
echo "exports ok: $(echo "$symbols" | wc -l) symbols"
