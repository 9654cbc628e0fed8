#!/usr/bin/env bash
# Answers a prompt with a llama GGUF model file on the simulated NPU: the fixture tool imports
# the file (context binaries, tokenizer, dialog configuration) into a temporary directory,
# tevra-run generates there, and the directory is removed afterwards. Standard output is
# tevra-run's answer; its exit status is tevra-run's.
#   scripts/run-gguf.sh BIN_DIR FILE.gguf [TEVRA-RUN OPTIONS] [PROMPT]
# TEVRA_GGUF_AR and TEVRA_GGUF_CL (JSON lists, default [1, 32] and [256]) choose the variants.
set -euo pipefail
bin="$(cd "$1" && pwd)"
file="$(realpath "$2")"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
escaped="${file//\\/\\\\}"
escaped="${escaped//\"/\\\"}"
cat > "$work/import.json" <<JSON
{"files": {"model.bin": {"context": {"models": [{"kind": "decoder", "gguf": "$escaped",
  "ar": ${TEVRA_GGUF_AR:-[1, 32]}, "cl": ${TEVRA_GGUF_CL:-[256]}, "splits": 1,
  "kv": {"data_type": "float16"}}]}}}}
JSON
"$bin/tevra-fixture" "$work/import.json" "$work" >/dev/null
# tevra-run's options first, then the configuration, then the prompt.
options=()
while [ $# -gt 0 ] && [[ "$1" == --* ]]; do
  options+=("$1")
  if [ "$1" = "--tokens" ] && [ $# -gt 1 ]; then options+=("$2"); shift; fi
  shift
done
LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$bin/tevra-run" "${options[@]}" "$work/dialog-config.json" "$@"
