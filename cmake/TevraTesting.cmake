include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/TevraCountingNew.cmake)

# One executable per test source; every test case runs as its own ctest entry, so each
# case starts in a fresh process (process-wide counters and time bases start anew).
# tevra_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>])
# One label only: "unit" or "concurrency" (the ThreadSanitizer run picks the latter).
function(tevra_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tevra_test_support ${T_LIBS})
  tevra_count_allocations_if_asked(${name} ${T_SOURCES})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${TEVRA_OUTPUT_DIR}"
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()
