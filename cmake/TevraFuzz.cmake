# Coverage-guided fuzzing. With TEVRA_BUILD_FUZZ the targets of tests/fuzz/ are built, but only
# when the compiler links -fsanitize=fuzzer (clang with its runtime library); every other
# object of the tree (library, stand-ins, bridges, test support) then carries the coverage
# counters and ASan/UBSan, so a fault is caught across dlopen as well. Without a compiler that
# can, one message and nothing else changes.
option(TEVRA_BUILD_FUZZ "Build the libFuzzer targets of tests/fuzz/ (needs -fsanitize=fuzzer)" OFF)
set(TEVRA_FUZZ_ENABLED OFF)
if(TEVRA_BUILD_FUZZ)
  include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer")
  check_cxx_source_compiles([=[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
]=] TEVRA_LINKS_LIBFUZZER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(TEVRA_LINKS_LIBFUZZER)
    set(TEVRA_FUZZ_ENABLED ON)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    # The sanitizer runtime is shared: the stand-ins and the library are linked with
    # --no-undefined and take its symbols from it, as the programs that load them do.
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libclang_rt.asan-x86_64.so
      OUTPUT_VARIABLE TEVRA_FUZZ_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(TEVRA_FUZZ_RUNTIME_DIR "${TEVRA_FUZZ_ASAN_RUNTIME}" DIRECTORY)
    add_link_options(-fsanitize=address,undefined -shared-libsan
                     "-Wl,-rpath,${TEVRA_FUZZ_RUNTIME_DIR}")
  else()
    message(STATUS "TEVRA_BUILD_FUZZ: ${CMAKE_CXX_COMPILER} cannot link -fsanitize=fuzzer; "
                   "no fuzz targets are built")
  endif()
endif()
