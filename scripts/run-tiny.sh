#!/usr/bin/env bash
# Answers a prompt with tevra-run's tiny model on the simulated NPU: generates the model's
# files (context binary, tokenizer, dialog configuration) into a work directory and runs
# tevra-run on its configuration, which reads the files from the configuration's folder.
# Standard output is tevra-run's answer; its exit status is tevra-run's.
#   scripts/run-tiny.sh BIN_DIR WORK_DIR [TEVRA-RUN OPTIONS] [PROMPT]
# BIN_DIR holds tevra-run, tevra-fixture and the stand-in libraries.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(cd "$1" && pwd)"
work="$2"
shift 2
mkdir -p "$work"
"$bin/tevra-fixture" "$root/apps/tevra-run/tiny-model.json" "$work" >/dev/null
cp "$root/apps/tevra-run/tokenizer.json" "$root/apps/tevra-run/tiny-dialog.json" "$work/"
LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" exec "$bin/tevra-run" "$work/tiny-dialog.json" "$@"
