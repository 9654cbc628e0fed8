#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh run [OPTIONS] [PROMPT]
#                    set up, build and run tevra-run (text generation on the simulated NPU);
#                    run --gguf FILE [OPTIONS] [PROMPT] imports a llama GGUF file and generates
#                    with it; OPTIONS are tevra-run's (build/bin/tevra-run --help)
#   ./dev.sh test    check the include direction of the layers, set up, build and run the unit tests
#   ./dev.sh asan    the same under AddressSanitizer and UndefinedBehaviorSanitizer, built with
#                    clang (with the fuzz targets)
#   ./dev.sh tsan    the concurrency tests under ThreadSanitizer
#   ./dev.sh clang   set up, build with clang and run the unit tests
#   ./dev.sh bench   build and run the benchmarks
#   ./dev.sh fuzz [--seconds N] [--tree DIR] [--list] [target...]
#                    build the fuzz targets with clang and run each N seconds (default 60, fewer
#                    on few cores: about seven minutes in all);
#                    --tree DIR: in the tree of ./dev.sh asan instead of build-fuzz/
set -euo pipefail
cd "$(dirname "$0")"

# Every command compiles exactly as CI (.ci/run) does, and the compiler cache keys objects on
# paths relative to the checkout: once ./dev.sh test, asan and tsan ran in the work tree, CI's
# fresh clone in another folder finds nearly every object in the cache. For local debugging,
# TEVRA_LINE_TABLES=OFF gives full debug information and TEVRA_WERROR=OFF lets warnings pass
# (both then compile objects CI does not reuse).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
JOBS="${TEVRA_JOBS:-$(nproc)}"
EXTRA_CMAKE=(-DTEVRA_WERROR="${TEVRA_WERROR:-ON}")
# The plain and clang builds (build/, build-clang/): -O2 with line tables only (the same code as
# with full debug information, compiled about a quarter faster), or with full debug information
# when TEVRA_LINE_TABLES=OFF.
PLAIN_DEBUG=-g1
if [ "${TEVRA_LINE_TABLES:-ON}" = "OFF" ]; then
  PLAIN_DEBUG=-g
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
# The fuzz build instruments every object for coverage as well: unoptimised, it compiles in
# about half the time, which dominates a bounded run; the targets stay fast enough.
FUZZ_FLAGS=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1 -gz -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -gz -DNDEBUG")

configure() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${EXTRA_CMAKE[@]}" "$@" >/dev/null
}

build() {
  local dir="$1"; shift
  cmake --build "$dir" -j"$JOBS" "$@"
}

# Fails unless the tree's compiler links -fsanitize=fuzzer (cmake/TevraFuzz.cmake checks).
require_libfuzzer() {
  if ! grep -q '^TEVRA_LINKS_LIBFUZZER:INTERNAL=1' "$1/CMakeCache.txt"; then
    echo "$1: clang++ cannot link -fsanitize=fuzzer (libclang-rt-14-dev?)" >&2
    exit 1
  fi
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
    # Arguments: tevra-run's options and an optional prompt. Standard output carries only the
    # answer: the set-up and the build report on standard error.
    {
      setup
      configure build -DTEVRA_BUILD_BENCH=OFF "${PLAIN_FLAGS[@]}"
      build build --target tevra-run tevra-fixture tevra_sim_qnn_system tevra_sim_qnn_htp \
        tevra_sim_cdsprpc tevra_sim_nektrow tevra_sim_netrun_ext
    } >&2
    # --gguf FILE: a llama GGUF model file, imported into a temporary directory.
    if [ "${1:-}" = "--gguf" ]; then
      [ $# -ge 2 ] || { echo "usage: ./dev.sh run --gguf FILE [TEVRA-RUN OPTIONS] [PROMPT]" >&2; exit 2; }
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
    configure build -DTEVRA_BUILD_BENCH=OFF "${PLAIN_FLAGS[@]}"
    build build
    run_tests build "$@"
    ;;
  asan)
    # Built with clang: its sanitizer and fuzzer runtimes instrument the whole tree (library,
    # stand-ins, tests) for ASan, UBSan and fuzzing coverage, and the same tree then runs the
    # fuzz targets (./dev.sh fuzz --tree build-asan), so CI builds it once for both.
    setup
    ./scripts/setup-deps.sh fuzz
    CC=clang CXX=clang++ configure build-asan -DTEVRA_BUILD_FUZZ=ON -DTEVRA_BUILD_BENCH=OFF "${SAN_FLAGS[@]}"
    require_libfuzzer build-asan
    build build-asan
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:verify_asan_link_order=0" \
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
    # A tree of its own (build-bench/): the test tree builds no benchmarks.
    setup
    configure build-bench "${PLAIN_FLAGS[@]}"
    build build-bench
    for b in build-bench/bin/bench_*; do
      [ -x "$b" ] && "$b" "$@"
    done
    ;;
  fuzz)
    # The libFuzzer targets of tests/fuzz/targets.txt, built with clang (the library, the
    # stand-ins and the tests instrumented as well) in build-fuzz/, or in the tree given with
    # --tree (one ./dev.sh asan configured: CI reuses it). Each target runs for --seconds
    # (FUZZ_SECONDS; by default 60, or fewer where the cores are few: every target runs, and
    # the runs together take about seven minutes) from a fixed seed (FUZZ_SEED, default 1) over the seeds made
    # from the fixtures, the committed seeds and the regressions, up to TEVRA_JOBS targets at a
    # time, one core each. A crash, leak, timeout or out-of-memory fails the command, naming
    # the target and the input kept in <tree>/fuzz/findings/<target>/.
    seconds="${FUZZ_SECONDS:-}"
    list=0
    tree=""
    wanted=()
    while [ $# -gt 0 ]; do
      case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --seconds=*) seconds="${1#--seconds=}"; shift ;;
        --tree) tree="$2"; shift 2 ;;
        --tree=*) tree="${1#--tree=}"; shift ;;
        --list) list=1; shift ;;
        *) wanted+=("$1"); shift ;;
      esac
    done
    declare -A max_len dict
    names=()
    while read -r name len dictionary _; do
      names+=("$name"); max_len[$name]="$len"; dict[$name]="$dictionary"
    done < <(grep -E '^[a-z]' tests/fuzz/targets.txt)
    if [ "$list" = 1 ]; then
      printf '%s\n' "${names[@]}"
      exit 0
    fi
    [ "${#wanted[@]}" -gt 0 ] || wanted=("${names[@]}")
    if [ -z "$seconds" ]; then
      # JOBS targets run at a time: ceil(targets / JOBS) rounds of 420 s in all, at least 10 s.
      rounds=$(( (${#wanted[@]} + JOBS - 1) / JOBS ))
      seconds=$(( 420 / rounds ))
      [ "$seconds" -le 60 ] || seconds=60
      [ "$seconds" -ge 10 ] || seconds=10
    fi
    for t in "${wanted[@]}"; do
      [ -n "${max_len[$t]:-}" ] || { echo "fuzz: no target $t (./dev.sh fuzz --list)" >&2; exit 2; }
    done
    if [ -z "$tree" ]; then
      tree=build-fuzz
      ./scripts/setup-deps.sh fuzz
      CC=clang CXX=clang++ configure "$tree" -DTEVRA_BUILD_FUZZ=ON -DTEVRA_BUILD_BENCH=OFF "${FUZZ_FLAGS[@]}"
    fi
    require_libfuzzer "$tree"
    build "$tree" --target tevra-fuzz-seeds "${wanted[@]/#/fuzz_}"
    out="$tree/fuzz"
    rm -rf "$out/seeds" "$out/findings" "$out/tmp"
    "$tree/bin/tevra-fuzz-seeds" . "$out/seeds"
    # One target's run; its result line goes to <out>/<target>.result.
    fuzz_one() {
      local t="$1" started=$SECONDS
      mkdir -p "$out/corpus/$t" "$out/findings/$t" "$out/tmp/$t"
      local inputs=("$out/corpus/$t") d
      for d in "$out/seeds/$t" "tests/fuzz/seeds/$t" "tests/fuzz/regressions/$t"; do
        [ -d "$d" ] && inputs+=("$d")
      done
      # The shared sanitizer runtime (see cmake/TevraFuzz.cmake) is loaded right after the C++
      # runtime, which replaces no allocation function: the link-order check is not needed.
      if TMPDIR="$PWD/$out/tmp/$t" \
         ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:verify_asan_link_order=0" \
         UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
         "$tree/bin/fuzz_$t" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" \
           -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len="${max_len[$t]}" \
           -dict="tests/fuzz/dict/${dict[$t]}.dict" -artifact_prefix="$out/findings/$t/" \
           -print_final_stats=1 "${inputs[@]}" >"$out/$t.log" 2>&1; then
        local runs rate cov
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log")
        cov=$(grep -ao 'cov: [0-9]*' "$out/$t.log" | tail -1)
        echo "fuzz: $t: ${runs:-?} runs, ${rate:-?} exec/s, ${cov:-cov: ?} in $((SECONDS - started)) s" \
          >"$out/$t.result"
      else
        local finding
        finding=$(ls -1 "$out/findings/$t" 2>/dev/null | head -1)
        { tail -40 "$out/$t.log"
          echo "fuzz: FINDING in target $t: ${finding:+$out/findings/$t/$finding} (log: $out/$t.log)"
        } >"$out/$t.result"
        return 1
      fi
    }
    failed=0
    running=0
    for t in "${wanted[@]}"; do
      if [ "$running" -ge "$JOBS" ]; then
        wait -n || failed=1
        running=$((running - 1))
      fi
      fuzz_one "$t" &
      running=$((running + 1))
    done
    while [ "$running" -gt 0 ]; do
      wait -n || failed=1
      running=$((running - 1))
    done
    for t in "${wanted[@]}"; do
      cat "$out/$t.result" 2>/dev/null || { echo "fuzz: $t: no result"; failed=1; }
    done
    exit "$failed"
    ;;
  *)
    echo "usage: $0 {run|test|asan|tsan|clang|bench|fuzz}" >&2
    exit 2
    ;;
esac
