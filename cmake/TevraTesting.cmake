include(GoogleTest)
# Optimisation of the test case sources; empty keeps the configuration's own level.
set(TEVRA_TEST_CASE_OPTIMIZE "-Og" CACHE STRING "Compiler optimisation flag of the test case sources")
include(${CMAKE_CURRENT_LIST_DIR}/TevraCountingNew.cmake)
# The case sources of a test program compile in batches of about this many files, each batch
# one translation unit that includes them (most of a test file's compile time is the headers
# it shares with the others); 0 compiles every file alone.
set(TEVRA_TEST_UNITY_BATCH "8" CACHE STRING "Test case files per translation unit (0: one each)")

# Every folder of tests/ that holds <name>_test.cpp files is one test program,
# test_<folder path below tests/, "/" as "_">, and the files among them whose name contains
# "concurrency" make a second one, test_<...>_concurrency (the ThreadSanitizer run builds and
# runs only these). Every test case is a ctest entry of its own, labelled "unit" or
# "concurrency", and runs in a fresh process (process-wide counters and time bases start anew);
# gtest filters select cases within a program.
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

# One test program: its cases become ctest entries when ctest runs (the program lists them).
# tevra_add_test(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>]
#                [LABELS <label>])
# One label only: "unit" or "concurrency" (gtest_discover_tests flattens lists).
function(tevra_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;INCLUDES;LABELS" ${ARGN})
  tevra_test_unity_sources(sources ${name} ${T_SOURCES})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE tevra_test_support ${T_LIBS})
  # The test cases themselves (not the library, the stand-ins or the test support) compile at
  # TEVRA_TEST_CASE_OPTIMIZE: they are most of the build and little of the run time.
  if(TEVRA_TEST_CASE_OPTIMIZE)
    target_compile_options(${name} PRIVATE ${TEVRA_TEST_CASE_OPTIMIZE})
  endif()
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  tevra_count_allocations_if_asked(${name} ${T_SOURCES})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${TEVRA_OUTPUT_DIR}"
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()
