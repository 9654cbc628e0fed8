# Warning and sanitizer flags shared by every target of the project.
add_library(tevra_build_flags INTERFACE)
target_compile_options(tevra_build_flags INTERFACE
  -Wall -Wextra -Wformat=2 -Werror=format-security)
if(TEVRA_WERROR)
  target_compile_options(tevra_build_flags INTERFACE -Werror)
endif()

if(TEVRA_SANITIZE)
  add_compile_options(-fsanitize=${TEVRA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TEVRA_SANITIZE})
  if(TEVRA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()
