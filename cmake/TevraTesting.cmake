include(GoogleTest)
# Optimisation of the test case sources; empty keeps the configuration's own level.
set(TEVRA_TEST_CASE_OPTIMIZE "-Og" CACHE STRING "Compiler optimisation flag of the test case sources")
include(${CMAKE_CURRENT_LIST_DIR}/TevraCountingNew.cmake)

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

# One test program: its cases become ctest entries when ctest runs (the program lists them).
# tevra_add_test(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>]
#                [LABELS <label>])
# One label only: "unit" or "concurrency" (gtest_discover_tests flattens lists).
function(tevra_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;INCLUDES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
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
