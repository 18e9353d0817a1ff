# pkgflash_version: the header version/version_text.h with kVersionText, for
# --version of both programs (and anything else that reports the tool's
# version). The header is written at build time by write_version.cmake.
set(PKGFLASH_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
set(PKGFLASH_VERSION_HEADER ${PKGFLASH_VERSION_DIR}/version/version_text.h)
add_custom_target(pkgflash_version_header
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${PKGFLASH_VERSION_HEADER} -P ${CMAKE_CURRENT_LIST_DIR}/write_version.cmake
  BYPRODUCTS ${PKGFLASH_VERSION_HEADER}
  COMMENT "version: ${PROJECT_VERSION} and git describe"
  VERBATIM)
add_library(pkgflash_version INTERFACE)
target_include_directories(pkgflash_version INTERFACE ${PKGFLASH_VERSION_DIR})
add_dependencies(pkgflash_version pkgflash_version_header)
