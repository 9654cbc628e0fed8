#!/usr/bin/env bash
# Answers a prompt with a llama GGUF model file on the simulated NPU: the fixture tool imports
# the file (context binaries, tokenizer, dialog configuration) into a temporary directory,
# tevra-run generates there, and the directory is removed afterwards. Standard output is
# tevra-run's answer; its exit status is tevra-run's (1 when the file cannot be imported).
#   scripts/run-gguf.sh BIN_DIR FILE.gguf [TEVRA-RUN OPTIONS] [PROMPT]
# TEVRA_GGUF_AR and TEVRA_GGUF_CL (JSON lists, default [1, 32] and [256]) choose the variants.
set -euo pipefail
bin="$(cd "$1" && pwd)"
given="$2"
shift 2
# A file that cannot be read and one that is not a GGUF file are told apart before the import.
if ! magic="$(head -c 4 -- "$given" 2>&1 | tr -d '\0')"; then
  echo "run-gguf: cannot read $given: ${magic##*: }" >&2
  exit 1
fi
if [ "$magic" != "GGUF" ]; then
  echo "run-gguf: $given is not a GGUF file (it does not begin with \"GGUF\")" >&2
  exit 1
fi
file="$(realpath -- "$given")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
escaped="${file//\\/\\\\}"
escaped="${escaped//\"/\\\"}"
cat > "$work/import.json" <<JSON
{"files": {"model.bin": {"context": {"models": [{"kind": "decoder", "gguf": "$escaped",
  "ar": ${TEVRA_GGUF_AR:-[1, 32]}, "cl": ${TEVRA_GGUF_CL:-[256]}, "splits": 1,
  "kv": {"data_type": "float16"}}]}}}}
JSON
# The import in the background: a notice once it has taken a second, while it still runs.
"$bin/tevra-fixture" "$work/import.json" "$work" >/dev/null &
importer=$!
sleep 1 &
timer=$!
status=0
wait -n -p first "$importer" "$timer" || status=$?
if [ "$first" = "$timer" ]; then
  echo "run-gguf: importing $given ..." >&2
  status=0
  wait "$importer" || status=$?
else
  kill "$timer" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
fi
[ "$status" -eq 0 ] || exit 1
LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$bin/tevra-run" "$work/dialog-config.json" "$@"
