# How the cases of a test program become ctest entries (cmake/TevraTestProcesses.cmake): the
# cases that share a process run in shards of about this many.
set(TEVRA_CASES_PER_SHARD "20" CACHE STRING "Test cases per shared process")
# Sanitizer and fuzz builds: instrumented, several times slower to run.
if(TEVRA_SANITIZE OR TEVRA_FUZZ_ENABLED)
  set(TEVRA_TEST_INSTRUMENTED ON)
else()
  set(TEVRA_TEST_INSTRUMENTED OFF)
endif()
# Timeouts of a case alone and of a heavy case; a shard's grows with its cases.
if(TEVRA_TEST_INSTRUMENTED)
  set(TEVRA_TEST_TIMEOUT 360)
  set(TEVRA_HEAVY_TEST_TIMEOUT 900)
else()
  set(TEVRA_TEST_TIMEOUT 120)
  set(TEVRA_HEAVY_TEST_TIMEOUT 300)
endif()
set(TEVRA_TEST_PROCESSES "${PROJECT_SOURCE_DIR}/tests/processes.txt")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${TEVRA_TEST_PROCESSES}")
# Optimisation of the test case sources: by default -Og, and -O0 in sanitizer and fuzz builds,
# where instrumented optimisation makes a test batch compile about three times longer while
# the time a test runs is the library's and the reference's.
set(TEVRA_TEST_CASE_OPTIMIZATION "" CACHE STRING "Compiler optimisation flag of the test case sources (empty: the default)")
include(${CMAKE_CURRENT_LIST_DIR}/TevraCountingNew.cmake)
# The case sources of a test program compile in batches of about this many files, each batch
# one translation unit that includes them (most of a test file's compile time is the headers
# it shares with the others); 0 compiles every file alone.
set(TEVRA_TEST_UNITY_BATCH "8" CACHE STRING "Test case files per translation unit (0: one each)")

# Every folder of tests/ that holds <name>_test.cpp files is one test program,
# test_<folder path below tests/, "/" as "_">, and the files among them whose name contains
# "concurrency" make a second one, test_<...>_concurrency (the ThreadSanitizer run builds and
# runs only these). Their ctest entries are labelled "unit" or "concurrency"; most cases share a
# process with others of their program (shards), and those tests/processes.txt names run
# alone (see cmake/TevraTestProcesses.cmake).
#
# tevra_add_test_folders([LIBS <targets...>] [DEPENDS <targets...>])
# registers the current source directory and every folder below it that has no CMakeLists.txt
# of its own; their programs link the test support, LIBS, and build after DEPENDS (libraries
# the tests load at run time). A test sees the headers of its folder and of the folders above
# it up to tests/.
function(tevra_add_test_folders)
  cmake_parse_arguments(T "" "" "LIBS;DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  set(folders)
  foreach(src ${sources})
    get_filename_component(folder "${src}" DIRECTORY)
    # Folders below one with a CMakeLists.txt of its own are registered there.
    set(dir "${folder}")
    set(own FALSE)
    while(NOT dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      if(EXISTS "${dir}/CMakeLists.txt")
        set(own TRUE)
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    if(NOT own)
      list(APPEND folders "${folder}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder ${folders})
    file(GLOB folder_sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
    set(unit_sources ${folder_sources})
    list(FILTER unit_sources EXCLUDE REGEX "concurrency[^/]*$")
    set(concurrency_sources ${folder_sources})
    list(FILTER concurrency_sources INCLUDE REGEX "concurrency[^/]*$")
    file(RELATIVE_PATH rel "${TEVRA_TESTS_DIR}" "${folder}")
    string(REPLACE "/" "_" name "${rel}")
    # The folders whose headers the tests see: this one and those above it.
    set(includes)
    set(dir "${folder}")
    while(NOT dir STREQUAL TEVRA_TESTS_DIR)
      list(APPEND includes "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    foreach(kind unit concurrency)
      if(NOT ${kind}_sources)
        continue()
      endif()
      set(target test_${name})
      if(kind STREQUAL "concurrency")
        set(target test_${name}_concurrency)
      endif()
      tevra_add_test(${target} SOURCES ${${kind}_sources} LIBS ${T_LIBS}
        INCLUDES ${includes} LABELS ${kind})
      if(T_DEPENDS)
        add_dependencies(${target} ${T_DEPENDS})
      endif()
    endforeach()
  endforeach()
endfunction()

# The batches. The files of one program may share a translation unit, so a test file keeps its
# own names to itself: everything it declares after its includes sits in
#   namespace {
#   namespace <file name without .cpp> {      (e.g. kv_cycle_test)
#   ...
#   }  // namespace <file name without .cpp>
#   }  // namespace
# (inside namespace tevra::test where the file uses it), using-declarations, aliases and
# using-directives included; only what must be global (an interposed C function, a replaced
# operator new) stays outside, and a test file defines no macros. A file that breaks the rule
# fails as "redefinition of '{anonymous}::...'" or as an ambiguous name in a batch with another
# file; TEVRA_TEST_UNITY_BATCH=0 builds each file alone to tell which. The batches are written
# into the build tree with paths relative to tests/, so the objects are the same in any clone.
# tevra_test_unity_sources(<out-var> <target> <sources...>)
function(tevra_test_unity_sources out target)
  list(LENGTH ARGN count)
  if(NOT TEVRA_TEST_UNITY_BATCH OR count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # Batches of nearly equal size, in file-name order.
  math(EXPR batches "(${count} + ${TEVRA_TEST_UNITY_BATCH} - 1) / ${TEVRA_TEST_UNITY_BATCH}")
  set(units)
  set(index 0)
  set(text "")
  set(filled 0)
  foreach(src ${ARGN})
    get_filename_component(src "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel "${TEVRA_TESTS_DIR}" "${src}")
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR filled "${filled} + 1")
    # Batch <index> ends after file ((index + 1) * count / batches).
    math(EXPR limit "(${index} + 1) * ${count} / ${batches}")
    if(NOT filled LESS limit)
      set(unit "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${index}.cpp")
      file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}" @ONLY)
      list(APPEND units "${unit}")
      math(EXPR index "${index} + 1")
      set(text "")
    endif()
  endforeach()
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${units} ${ARGN} PARENT_SCOPE)
endfunction()

# The flags of a test program's own sources (not the library, the stand-ins or the test
# support): they are most of the build and little of the run time. In the fuzz build they carry
# no coverage counters: no fuzz target links a test program.
function(tevra_test_case_flags target)
  set(optimize "${TEVRA_TEST_CASE_OPTIMIZATION}")
  if(NOT optimize)
    if(TEVRA_TEST_INSTRUMENTED)
      set(optimize -O0)
    else()
      set(optimize -Og)
    endif()
  endif()
  target_compile_options(${target} PRIVATE ${optimize})
  if(TEVRA_FUZZ_ENABLED)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# One test program: its cases become ctest entries when ctest runs (the program lists them).
# tevra_add_test(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>]
#                [LABELS <label>])
# One label only: "unit" or "concurrency" (gtest_discover_tests flattens lists).
function(tevra_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;INCLUDES;LABELS" ${ARGN})
  tevra_test_unity_sources(sources ${name} ${T_SOURCES})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE tevra_test_support ${T_LIBS})
  tevra_test_case_flags(${name})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  tevra_count_allocations_if_asked(${name} ${T_SOURCES})
  tevra_register_cases(${name} LABEL "${T_LABELS}")
endfunction()

# Registers the cases of test program <name> when ctest runs (the program lists them then).
# tevra_register_cases(<name> LABEL <label> [FILTER <gtest filter>] [SUFFIX <text>]
#                      [ENVIRONMENT <ENVIRONMENT_MODIFICATION entries...>])
# FILTER takes only the matching cases, SUFFIX is appended to the entries' names (a program
# registered more than once), ENVIRONMENT is what its entries run with.
function(tevra_register_cases name)
  cmake_parse_arguments(T "" "LABEL;FILTER;SUFFIX" "ENVIRONMENT" ${ARGN})
  string(MAKE_C_IDENTIFIER "${name}${T_SUFFIX}" id)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${id}_cases.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT "\
set(TEVRA_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(TEVRA_PROGRAM_NAME [==[${name}]==])
set(TEVRA_TABLE [==[${TEVRA_TEST_PROCESSES}]==])
set(TEVRA_LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${id}_cases.txt]==])
set(TEVRA_WORKING_DIR [==[${TEVRA_OUTPUT_DIR}]==])
set(TEVRA_LABEL [==[${T_LABEL}]==])
set(TEVRA_FILTER [==[${T_FILTER}]==])
set(TEVRA_NAME_SUFFIX [==[${T_SUFFIX}]==])
set(TEVRA_ENVIRONMENT [==[${T_ENVIRONMENT}]==])
set(TEVRA_CASES_PER_SHARD ${TEVRA_CASES_PER_SHARD})
set(TEVRA_TIMEOUT ${TEVRA_TEST_TIMEOUT})
set(TEVRA_HEAVY_TIMEOUT ${TEVRA_HEAVY_TEST_TIMEOUT})
include([==[${PROJECT_SOURCE_DIR}/cmake/TevraTestProcesses.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
