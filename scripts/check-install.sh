#!/usr/bin/env bash
# Uses a build tree's installed package as an application outside the tree would: installs it
# into a temporary prefix, moves the prefix elsewhere (the package must not remember where it
# was installed), checks the installed libraries' SONAME and RUNPATH, then builds
# tests/install/stream.c twice, with find_package(Tevra) and with pkg-config, and runs both
# on tevra-run's tiny model without LD_LIBRARY_PATH: each must stream a complete, non-empty
# answer with libtevra and the stand-ins it opens taken from the prefix. Takes seconds; CI runs
# it as the ctest test install.package.
#   scripts/check-install.sh [BUILD_DIR]    (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tevra-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-install: $*" >&2
  exit 1
}

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || fail "$build/CMakeCache.txt names no CMAKE_INSTALL_LIBDIR"

cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"
lib="$prefix/$libdir"

# The values of a dynamic section's entries: dynamic FILE 'TAG|TAG'.
dynamic() { readelf -d "$1" | sed -nE "s/.*\\(($2)\\).*\\[(.*)\\]/\\2/p"; }
# shellcheck disable=SC2016
origin='$ORIGIN'
# The SONAME, and a RUNPATH that names no folder of the build machine: only $ORIGIN, which
# libtevra.so needs to find the libraries beside it.
[ -L "$lib/libtevra.so.1" ] || fail "$lib/libtevra.so.1 is not installed"
soname=$(dynamic "$lib/libtevra.so.1" SONAME)
[ "$soname" = "libtevra.so.1" ] || fail "libtevra.so.1 has the SONAME '$soname'"
runpath=$(dynamic "$lib/libtevra.so.1" 'RUNPATH|RPATH')
[ "$runpath" = "$origin" ] || fail "libtevra.so.1 has the RUNPATH '$runpath', not $origin"
for f in "$lib"/*.so*; do
  [ -L "$f" ] && continue
  paths=$(dynamic "$f" 'RUNPATH|RPATH')
  IFS=: read -r -a entries <<<"$paths"
  for entry in "${entries[@]}"; do
    [[ "$entry" == "$origin"* ]] || fail "$(basename "$f") has the RUNPATH entry '$entry'"
  done
done

# tevra-run's tiny model, made from its committed description.
model="$work/model"
"$build/bin/tevra-fixture" "$root/apps/tevra-run/tiny-model.json" "$model" >/dev/null
cp "$root/apps/tevra-run/tokenizer.json" "$root/apps/tevra-run/tiny-dialog.json" "$model/"

# Runs an outside program in the model's folder: it must succeed with a non-empty answer, and
# every library of the project it loads must come from the prefix.
run() {
  local name="$1" exe="$2"
  (cd "$model" && env -u LD_LIBRARY_PATH LD_DEBUG=files LD_DEBUG_OUTPUT="$work/$name.ld" \
     "$exe" tiny-dialog.json "Once upon a time" >"$work/$name.out" 2>"$work/$name.err") ||
    fail "$name: the program failed: $(cat "$work/$name.err")"
  grep -q '[^[:space:]]' "$work/$name.out" || fail "$name: the answer is empty"
  # Every library the loader initialised whose name the prefix installs came from the prefix.
  local loaded path
  loaded=$(sed -n 's/.*calling init: \(.*\)$/\1/p' "$work/$name".ld.* | xargs -r realpath -s | sort -u)
  for wanted in libtevra.so.1 libnektrow.so libQnnSystem.so libQnnHtp.so libcdsprpc.so; do
    grep -qx "$lib/$wanted" <<<"$loaded" || fail "$name: $wanted was not loaded from $lib:"$'\n'"$loaded"
  done
  while read -r path; do
    if [ -e "$lib/$(basename "$path")" ] && [ "$path" != "$lib/$(basename "$path")" ]; then
      fail "$name: loaded $path, not the installed one"
    fi
  done <<<"$loaded"
  echo "check-install: $name: an answer of $(($(wc -c <"$work/$name.out") - 1)) bytes"
}

# find_package(Tevra 1.19) in a project of its own.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root/tests/install/find-package" -B "$work/find-package" "${generator[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/find-package.log" 2>&1 ||
  fail "find-package: configuring failed: $(cat "$work/find-package.log")"
found=$(sed -n 's/^Tevra_DIR:PATH=//p' "$work/find-package/CMakeCache.txt")
[ "$found" = "$lib/cmake/Tevra" ] || fail "find-package: found the package in '$found'"
cmake --build "$work/find-package" >>"$work/find-package.log" 2>&1 ||
  fail "find-package: the build failed: $(cat "$work/find-package.log")"
run find-package "$work/find-package/stream"

# pkg-config on a plain compiler command line.
export PKG_CONFIG_PATH="$lib/pkgconfig"
flags=$(pkg-config --cflags --libs tevra)
version=$(pkg-config --modversion tevra)
# The program finds libtevra.so.1 through its own RUNPATH, as an application outside the
# loader's default folders does (or it sets LD_LIBRARY_PATH).
rpath=$(pkg-config --variable=libdir tevra)
# shellcheck disable=SC2086
"${CC:-cc}" -std=c11 -Wall -Wextra -pedantic -Werror -DTEVRA_EXPECTED_VERSION="\"$version\"" \
  "$root/tests/install/stream.c" $flags -Wl,-rpath,"$rpath" -o "$work/stream-pkg-config" ||
  fail "pkg-config: the build failed with: $flags"
run pkg-config "$work/stream-pkg-config"

echo "check-install: ok ($soname, RUNPATH $runpath, package $version)"
