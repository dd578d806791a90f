# The errno name table, generated from the C library's own errno names at
# build time so that it always matches the system it is built on.
set(ORVANE_GEN_DIR ${PROJECT_BINARY_DIR}/generated/core)
file(MAKE_DIRECTORY ${ORVANE_GEN_DIR})
add_custom_command(
  OUTPUT ${ORVANE_GEN_DIR}/errno_names.inc
  COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DOUT=${ORVANE_GEN_DIR}/errno_names.inc
          -P ${PROJECT_SOURCE_DIR}/cmake/gen_errno_names.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/gen_errno_names.cmake
  COMMENT "Generating the errno name table")
add_custom_target(orvane_generated DEPENDS ${ORVANE_GEN_DIR}/errno_names.inc)
add_dependencies(orvane orvane_generated)
