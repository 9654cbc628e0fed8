# The package an application builds against, installed with the library (component
# "development"): find_package(Tevra 1.19) gives the target Tevra::tevra, and pkg-config's
# module tevra the same flags. Both locate the prefix from their own place, so an installed
# tree may move.
include(CMakePackageConfigHelpers)

foreach(dir CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} (${${dir}}) must be relative to the prefix: the package is relocatable")
  endif()
endforeach()

set(TEVRA_PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
set(TEVRA_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Tevra")

# Tevra::tevra, and the logging library it links as Tevra::nektrow: CMake passes the latter's
# folder to the linker of an application, which then resolves libtevra.so's own dependency.
install(EXPORT TevraTargets NAMESPACE Tevra:: FILE TevraTargets.cmake
  DESTINATION "${TEVRA_CMAKE_INSTALL_DIR}" COMPONENT development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/TevraConfig.cmake.in"
  "${TEVRA_PACKAGE_DIR}/TevraConfig.cmake" INSTALL_DESTINATION "${TEVRA_CMAKE_INSTALL_DIR}")
# 1.x serves any request for 1.y with y up to x: the SONAME changes with the major version.
write_basic_package_version_file("${TEVRA_PACKAGE_DIR}/TevraConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${TEVRA_PACKAGE_DIR}/TevraConfig.cmake" "${TEVRA_PACKAGE_DIR}/TevraConfigVersion.cmake"
  DESTINATION "${TEVRA_CMAKE_INSTALL_DIR}" COMPONENT development)

# tevra.pc: the prefix is the path from the file's folder up to it.
set(TEVRA_PC_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH TEVRA_PC_TO_PREFIX "/prefix/${TEVRA_PC_INSTALL_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" TEVRA_PC_TO_PREFIX "${TEVRA_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/tevra.pc.in" "${TEVRA_PACKAGE_DIR}/tevra.pc" @ONLY)
install(FILES "${TEVRA_PACKAGE_DIR}/tevra.pc" DESTINATION "${TEVRA_PC_INSTALL_DIR}" COMPONENT development)
