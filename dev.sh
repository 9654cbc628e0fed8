#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh run     set up, build and run tevra-run (text generation on the simulated NPU);
#                    run --gguf FILE [PROMPT] imports a llama GGUF file and generates with it
#   ./dev.sh test    check the include direction of the layers, set up, build and run the unit tests
#   ./dev.sh asan    the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   ./dev.sh tsan    the concurrency tests under ThreadSanitizer (local use)
#   ./dev.sh clang   set up, build with clang and run the unit tests
#   ./dev.sh bench   build and run the benchmarks
set -euo pipefail
cd "$(dirname "$0")"

JOBS="${TEVRA_JOBS:-$(nproc)}"
EXTRA_CMAKE=()
if [ "${TEVRA_WERROR:-OFF}" = "ON" ]; then
  EXTRA_CMAKE+=(-DTEVRA_WERROR=ON)
fi
# The plain and clang builds (build/, build-clang/): -O2 with full debug information, or with
# line tables only when TEVRA_LINE_TABLES=ON (CI): the same code, compiled about a quarter
# faster.
PLAIN_DEBUG=-g
if [ "${TEVRA_LINE_TABLES:-OFF}" = "ON" ]; then
  PLAIN_DEBUG=-g1
fi
PLAIN_FLAGS=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 ${PLAIN_DEBUG} -DNDEBUG"
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 ${PLAIN_DEBUG} -DNDEBUG")

setup() {
  ./scripts/setup-deps.sh
}

# Sanitizer builds: -O1 with line tables only; compiles several times faster than -O2 -g
# under instrumentation and still reports file:line. The line tables are compressed (-gz):
# instrumented test binaries are large and the disk holds several of them.
SAN_FLAGS=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -gz -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -gz -DNDEBUG")

configure() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${EXTRA_CMAKE[@]}" "$@" >/dev/null
}

build() {
  local dir="$1"; shift
  cmake --build "$dir" -j"$JOBS" "$@"
}

run_tests() {
  local dir="$1"; shift
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 120 "$@"
}

cmd="${1:-}"
shift || true
case "$cmd" in
  run)
    # Generates the tiny model of apps/tevra-run (context binary, tokenizer, dialog
    # configuration) into build/tiny and answers a prompt with it on the simulated NPU.
    # Arguments: an optional prompt. Standard output carries only the answer: the set-up and
    # the build report on standard error.
    {
      setup
      configure build "${PLAIN_FLAGS[@]}"
      build build --target tevra-run tevra-fixture tevra_sim_qnn_system tevra_sim_qnn_htp \
        tevra_sim_cdsprpc tevra_sim_nektrow tevra_sim_netrun_ext
    } >&2
    # --gguf FILE: a llama GGUF model file, imported into a temporary directory.
    if [ "${1:-}" = "--gguf" ]; then
      [ $# -ge 2 ] || { echo "usage: ./dev.sh run --gguf FILE [--ids] [--tokens \"I J K\"] [PROMPT]" >&2; exit 2; }
      file="$2"
      shift 2
      ./scripts/run-gguf.sh build/bin "$file" "$@"
    else
      ./scripts/run-tiny.sh build/bin build/tiny "$@"
    fi
    ;;
  test)
    ./scripts/check-layers.sh
    setup
    configure build "${PLAIN_FLAGS[@]}"
    build build
    run_tests build "$@"
    ;;
  asan)
    setup
    configure build-asan -DTEVRA_SANITIZE=address,undefined -DTEVRA_BUILD_BENCH=OFF "${SAN_FLAGS[@]}"
    build build-asan
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      run_tests build-asan "$@"
    ;;
  tsan)
    setup
    configure build-tsan -DTEVRA_SANITIZE=thread -DTEVRA_BUILD_BENCH=OFF "${SAN_FLAGS[@]}"
    # Only the concurrency tests run here: build them and the shared libraries they load.
    mapfile -t tsan_targets < <(ninja -C build-tsan -t targets all |
      sed -n -e 's/^\(test_[A-Za-z0-9_]*concurrency[A-Za-z0-9_]*\): .*/\1/p' \
             -e 's/^\(bin\/[^:]*\.so\): .*/\1/p' | sort -u)
    build build-tsan --target "${tsan_targets[@]}"
    TSAN_OPTIONS="halt_on_error=1" run_tests build-tsan -L concurrency "$@"
    ;;
  clang)
    setup
    CC=clang CXX=clang++ configure build-clang -DTEVRA_BUILD_BENCH=OFF "${PLAIN_FLAGS[@]}"
    build build-clang
    run_tests build-clang "$@"
    ;;
  bench)
    setup
    configure build "${PLAIN_FLAGS[@]}"
    build build
    for b in build/bin/bench_*; do
      [ -x "$b" ] && "$b" "$@"
    done
    ;;
  *)
    echo "usage: $0 {run|test|asan|tsan|clang|bench}" >&2
    exit 2
    ;;
esac
