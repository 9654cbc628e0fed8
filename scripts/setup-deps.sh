#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those dpkg reports missing; with the
# argument "fuzz" also those of the fuzz build.
set -euo pipefail

PACKAGES=(
  nlohmann-json3-dev
  libfmt-dev
  libonig-dev
  libutf8proc-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libcurl4-openssl-dev
  libssl-dev
  ccache
  cmake
  ninja-build
  g++
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

# The clang build (./dev.sh clang); a clang++ installed another way counts.
if ! command -v clang++ >/dev/null 2>&1; then
  missing+=(clang)
fi
# Its runtime library: under clang 14 the tests' half-precision reference converts through it.
if ! dpkg -s libclang-rt-dev >/dev/null 2>&1; then
  missing+=(libclang-rt-dev)
fi

# The build's pkg-config lookups and scripts/check-install.sh: pkg-config, installed another
# way (pkgconf) counts.
if ! command -v pkg-config >/dev/null 2>&1; then
  missing+=(pkgconf)
fi

# scripts/check-format.sh: git-clang-format, installed another way counts.
if ! command -v git-clang-format >/dev/null 2>&1; then
  missing+=(clang-format)
fi

# ./dev.sh fuzz (only): clang's fuzzer and sanitizer runtimes.
if [ "${1:-}" = "fuzz" ] && ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  missing+=(libclang-rt-14-dev)
fi

# node and npm run the tokenizer reference comparison; a node installed another way counts.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "setup-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
