# Operator values are settings of the build, compiled into one generated header
# (quor_build_settings.h in the build tree). The default build carries
# placeholders; the test-operator preset points everything at the fake operator
# of tests/harness.
set(QUOR_BUILD_CHANNEL "release" CACHE STRING "Release channel named in the build info")
set(QUOR_DEV_TRUST "no" CACHE STRING "Whether the build trusts development roots (yes/no)")
set(QUOR_TEST_OPERATOR OFF CACHE BOOL "Build against the test operator of tests/harness")

set(QUOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QUOR_GENERATED_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/quor_build_settings.h.in
               ${QUOR_GENERATED_DIR}/quor_build_settings.h @ONLY)

add_library(quor_build_settings INTERFACE)
target_include_directories(quor_build_settings INTERFACE ${QUOR_GENERATED_DIR})
