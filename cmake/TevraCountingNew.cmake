# Allocation counting (tests/support/CountingNew.hpp): its operator new replacement is linked
# into exactly the programs whose sources include the header.
if(NOT TARGET tevra_counting_new)
  add_library(tevra_counting_new OBJECT "${PROJECT_SOURCE_DIR}/tests/support/CountingNew.cpp")
  target_include_directories(tevra_counting_new PUBLIC "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(tevra_counting_new PRIVATE tevra_build_flags)
endif()

# tevra_count_allocations_if_asked(<target> <sources...>)
function(tevra_count_allocations_if_asked target)
  foreach(src ${ARGN})
    file(STRINGS "${src}" hits REGEX "#include \"support/CountingNew\\.hpp\"")
    if(hits)
      target_link_libraries(${target} PRIVATE tevra_counting_new)
      return()
    endif()
  endforeach()
endfunction()
