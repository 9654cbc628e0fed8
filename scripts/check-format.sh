#!/usr/bin/env bash
# Fails when a C or C++ line changed since BASE is not formatted as .clang-format says; lines
# nobody touched are left as they are. BASE defaults to the commit that brought .clang-format,
# so that every line changed since the formatter exists is held to it.
#
# Usage: scripts/check-format.sh [BASE]     scripts/check-format.sh --fix [BASE] formats them
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi
base="${1:-$(git log --diff-filter=A --format=%H -- .clang-format | tail -1)}"
if [ -z "$base" ]; then
  echo "check-format: .clang-format is not committed yet; give a base commit" >&2
  exit 2
fi
if ! command -v git-clang-format >/dev/null 2>&1; then
  echo "check-format: git-clang-format is missing (scripts/setup-deps.sh installs clang-format)" >&2
  exit 2
fi

extensions=c,h,cc,cpp,hpp
if [ "$fix" = 1 ]; then
  git clang-format --extensions "$extensions" "$base" || true
  exit 0
fi
out="$(git clang-format --diff --extensions "$extensions" "$base" || true)"
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "check-format: the lines changed since ${base:0:12} are formatted"
    ;;
  *)
    printf '%s\n' "$out"
    echo "check-format: the lines above, changed since ${base:0:12}, are not formatted;" \
      "scripts/check-format.sh --fix formats them" >&2
    exit 1
    ;;
esac
