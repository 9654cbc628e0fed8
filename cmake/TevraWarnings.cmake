# Warning and sanitizer flags shared by every target of the project.
add_library(tevra_build_flags INTERFACE)
target_compile_options(tevra_build_flags INTERFACE
  -Wall -Wextra -Wformat=2 -Werror=format-security)
# Sanitizer instrumentation makes GCC's flow warnings report false positives
# inside the standard library (std::regex, std::function), so under GCC warnings are
# errors only in the uninstrumented build, which sees the same sources. Clang warns from its
# front end alone, the same with or without instrumentation.
if(TEVRA_WERROR AND (CMAKE_CXX_COMPILER_ID STREQUAL "Clang"
                     OR (NOT TEVRA_SANITIZE AND NOT TEVRA_FUZZ_ENABLED)))
  target_compile_options(tevra_build_flags INTERFACE -Werror)
endif()

if(TEVRA_SANITIZE)
  add_compile_options(-fsanitize=${TEVRA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TEVRA_SANITIZE})
  if(TEVRA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()
