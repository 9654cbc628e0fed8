#!/usr/bin/env bash
# Writes tests/bridges/golden: the reference library's ids and decodes of a few lines for each
# definition of tests/bridges/fixtures, which the suite checks offline. Installs the reference
# library at the version pinned by tests/bridges/reference/package-lock.json into a scratch
# directory (needs node, npm and the registry).
#
# usage: tools/make_tokenizer_golden.sh [scratch dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-$(mktemp -d)}"
lock="$root/tests/bridges/reference/package-lock.json"
version="$(node -p "require('$lock').packages['node_modules/tokenizers'].version")"

mkdir -p "$work"
cd "$work"
if [ "$(node -p "try { require('./node_modules/tokenizers/package.json').version } catch (e) { '' }")" != "$version" ]; then
  echo '{"private": true}' > package.json
  npm install --no-save --no-package-lock --ignore-scripts --no-audit --no-fund "tokenizers@$version"
fi
node "$root/tools/tokenizer_golden.js" "$work" "$root/tests/bridges/golden" "$root"/tests/bridges/fixtures/*.tokenizer.json
