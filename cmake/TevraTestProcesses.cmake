# Run by ctest when it reads a test directory (a TEST_INCLUDE_FILES script): registers the
# cases of one test program as ctest entries.
#
# The program lists its cases. Those that tests/processes.txt names for the program run in a
# process of their own, each one entry named as the case ("alone": it needs a fresh process;
# "heavy": a long end-to-end case, labelled heavy, started first, with the heavy timeout).
# Every other case shares a process: the program runs them as shards of about
# TEVRA_CASES_PER_SHARD cases, each shard one entry "<program>/<i>of<n>" whose gtest filter
# lists its cases by name (round robin in the program's order, so a suite's cases spread over
# the shards). gtest's own output names each case with its result and time.
#
# Set by the include file of the program (cmake/TevraTesting.cmake):
#   TEVRA_PROGRAM, TEVRA_PROGRAM_NAME, TEVRA_TABLE, TEVRA_LIST_FILE, TEVRA_WORKING_DIR,
#   TEVRA_LABEL, TEVRA_FILTER (gtest filter of the cases this registration takes, "" all),
#   TEVRA_NAME_SUFFIX (appended to every entry's name), TEVRA_ENVIRONMENT (an
#   ENVIRONMENT_MODIFICATION list, may be empty), TEVRA_CASES_PER_SHARD, TEVRA_TIMEOUT,
#   TEVRA_HEAVY_TIMEOUT.

if(NOT EXISTS "${TEVRA_PROGRAM}")
  add_test("${TEVRA_PROGRAM_NAME}${TEVRA_NAME_SUFFIX}_NOT_BUILT" "${TEVRA_PROGRAM}")
  return()
endif()

# The listing is kept beside the program and made again when the program is newer.
if(NOT EXISTS "${TEVRA_LIST_FILE}" OR "${TEVRA_PROGRAM}" IS_NEWER_THAN "${TEVRA_LIST_FILE}")
  set(filter_arg)
  if(TEVRA_FILTER)
    set(filter_arg "--gtest_filter=${TEVRA_FILTER}")
  endif()
  execute_process(COMMAND "${TEVRA_PROGRAM}" --gtest_list_tests ${filter_arg}
    WORKING_DIRECTORY "${TEVRA_WORKING_DIR}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE listed
    TIMEOUT 300)
  if(NOT listed EQUAL 0)
    message(WARNING "${TEVRA_PROGRAM_NAME}: listing its cases failed (${listed}): ${listing_error}")
    add_test("${TEVRA_PROGRAM_NAME}${TEVRA_NAME_SUFFIX}_NOT_LISTED" "${TEVRA_PROGRAM}" --gtest_list_tests)
    return()
  endif()
  file(WRITE "${TEVRA_LIST_FILE}" "${listing}")
endif()

# Cases in the program's order: "Suite." lines, then "  Case" lines; parameter comments
# ("  # GetParam() = ...") dropped, disabled cases left out as gtest leaves them.
file(STRINGS "${TEVRA_LIST_FILE}" lines)
set(cases)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*\\.)")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ #]+)" AND suite)
    set(case "${suite}${CMAKE_MATCH_1}")
    if(NOT case MATCHES "(^|[./])DISABLED_")
      list(APPEND cases "${case}")
    endif()
  endif()
endforeach()

# The table: "<program> <alone|heavy> <gtest pattern>" lines; '#' starts a comment. A case
# takes the kind of the first line whose pattern matches it.
set(kinds)
set(regexes)
file(STRINGS "${TEVRA_TABLE}" table_lines REGEX "^[a-z]")
foreach(line IN LISTS table_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(REGEX MATCHALL "[^ \t]+" fields "${line}")
  list(LENGTH fields n)
  if(NOT n EQUAL 3)
    message(WARNING "${TEVRA_TABLE}: not <program> <kind> <pattern>: ${line}")
    continue()
  endif()
  list(GET fields 0 program)
  list(GET fields 1 kind)
  list(GET fields 2 pattern)
  if(NOT program STREQUAL TEVRA_PROGRAM_NAME)
    continue()
  endif()
  if(NOT kind MATCHES "^(alone|heavy)$")
    message(WARNING "${TEVRA_TABLE}: unknown kind ${kind}: ${line}")
    continue()
  endif()
  # A gtest pattern ('*' any run, '?' any one character) as a regular expression.
  string(REGEX REPLACE "([][.+^$()|\\\\{}])" "\\\\\\1" regex "${pattern}")
  string(REPLACE "*" ".*" regex "${regex}")
  string(REPLACE "?" "." regex "${regex}")
  list(APPEND kinds "${kind}")
  list(APPEND regexes "^${regex}$")
endforeach()
list(LENGTH kinds patterns)

set(common_properties WORKING_DIRECTORY "${TEVRA_WORKING_DIR}")
if(TEVRA_ENVIRONMENT)
  list(APPEND common_properties ENVIRONMENT_MODIFICATION "${TEVRA_ENVIRONMENT}")
endif()

set(shared)
foreach(case IN LISTS cases)
  set(kind "")
  if(patterns GREATER 0)
    math(EXPR last_pattern "${patterns} - 1")
    foreach(i RANGE ${last_pattern})
      list(GET regexes ${i} regex)
      if(case MATCHES "${regex}")
        list(GET kinds ${i} kind)
        break()
      endif()
    endforeach()
  endif()
  if(NOT kind)
    list(APPEND shared "${case}")
    continue()
  endif()
  set(name "${case}${TEVRA_NAME_SUFFIX}")
  add_test("${name}" "${TEVRA_PROGRAM}" "--gtest_filter=${case}")
  if(kind STREQUAL "heavy")
    # A high cost starts the heavy cases first, so they do not end the run alone.
    set_tests_properties("${name}" PROPERTIES ${common_properties}
      LABELS "${TEVRA_LABEL};heavy" TIMEOUT ${TEVRA_HEAVY_TIMEOUT} COST 1000
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test,")
  else()
    set_tests_properties("${name}" PROPERTIES ${common_properties}
      LABELS "${TEVRA_LABEL}" TIMEOUT ${TEVRA_TIMEOUT}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test,")
  endif()
endforeach()

list(LENGTH shared count)
if(count EQUAL 0)
  return()
endif()
math(EXPR shards "(${count} + ${TEVRA_CASES_PER_SHARD} - 1) / ${TEVRA_CASES_PER_SHARD}")
math(EXPR last "${shards} - 1")
foreach(i RANGE ${last})
  set(members_${i})
endforeach()
set(i 0)
foreach(case IN LISTS shared)
  list(APPEND members_${i} "${case}")
  math(EXPR i "(${i} + 1) % ${shards}")
endforeach()
foreach(i RANGE ${last})
  math(EXPR number "${i} + 1")
  set(name "${TEVRA_PROGRAM_NAME}${TEVRA_NAME_SUFFIX}/${number}of${shards}")
  string(REPLACE ";" ":" filter "${members_${i}}")
  add_test("${name}" "${TEVRA_PROGRAM}" "--gtest_filter=${filter}")
  # The shard's timeout grows with its cases; a shard whose cases all skip is skipped.
  list(LENGTH members_${i} members)
  math(EXPR timeout "${TEVRA_TIMEOUT} + ${members} * ${TEVRA_TIMEOUT} / 10")
  set_tests_properties("${name}" PROPERTIES ${common_properties}
    LABELS "${TEVRA_LABEL}" TIMEOUT ${timeout} COST ${members}
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] ${members} tests?,")
endforeach()
