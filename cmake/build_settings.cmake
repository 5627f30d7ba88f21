# Operator values are settings of the build, compiled into one generated header
# (quor_build_settings.h in the build tree). The default build carries
# placeholders; the test-operator preset points everything at the fake operator
# of tests/harness.
set(QUOR_BUILD_CHANNEL "release" CACHE STRING "Release channel named in the build info")
set(QUOR_DEV_TRUST "no" CACHE STRING "Whether the build trusts development roots (yes/no)")
set(QUOR_TEST_OPERATOR OFF CACHE BOOL "Build against the test operator of tests/harness")
set(QUOR_TENSOR_RUNTIME "quortensor" CACHE STRING
    "Name of the built-in tensor runtime that signed manifests carry in runtime")

# Operator endpoints, the application identifier (the name of the data
# directory, shared with quor-app), the public web roots quor-core trusts and
# the build time (seconds since the Unix epoch; the update rollback floor).
if(QUOR_TEST_OPERATOR)
    set(quor_default_engine_ws_url "wss://127.0.0.1:47902/node/v1/connect")
    set(quor_default_zelvo_url "https://127.0.0.1:47901")
    set(quor_default_web_url "https://127.0.0.1:47903")
    set(quor_default_app_id "invalid.brelo.ComputeTest")
    set(quor_default_web_roots "${PROJECT_SOURCE_DIR}/tests/fixtures/test-operator/ca.pem")
    set(quor_default_build_time "1767225600")
else()
    set(quor_default_engine_ws_url "wss://engine.brelo.invalid/node/v1/connect")
    set(quor_default_zelvo_url "https://accounts.brelo.invalid")
    set(quor_default_web_url "https://www.brelo.invalid")
    set(quor_default_app_id "invalid.brelo.Compute")
    set(quor_default_web_roots "${CMAKE_BINARY_DIR}/generated/mozilla-roots.pem")
    # Honours SOURCE_DATE_EPOCH, so reproducible builds stamp a fixed time.
    string(TIMESTAMP quor_default_build_time "%s" UTC)
endif()
# quor-app's update feed and its minisign update keys (comma-separated, each
# the Base64 of a two-line minisign public-key file). The default build
# carries a placeholder key whose secret half was discarded when it was made.
if(QUOR_TEST_OPERATOR)
    set(quor_default_update_feed "https://127.0.0.1:47905/desktop/stable/latest.json")
    file(STRINGS ${PROJECT_SOURCE_DIR}/tests/fixtures/test-operator/app-update.pub.b64 quor_default_update_keys)
else()
    set(quor_default_update_feed "https://downloads.brelo.invalid/desktop/stable/latest.json")
    set(quor_default_update_keys "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTNCRURFOTA4OTI5OURGQwpSV1Q4blNtSmtONitVNkNwL1F4M2J0cVR2aDZheUJNeXZ6NU9WMUFqZ0cwUWVLWGJLUVUycVlTcgo=")
endif()
set(QUOR_UPDATE_FEED_URL "${quor_default_update_feed}" CACHE STRING "quor-app's update feed address (HTTPS)")
set(QUOR_UPDATE_KEYS "${quor_default_update_keys}" CACHE STRING "quor-app's update keys, comma-separated")
set(QUOR_APP_DESCRIPTION "Runs AI jobs for the Brelo network on this computer while you are away"
    CACHE STRING "One sentence describing quor-app")
set(QUOR_BUILTIN_ENGINE_WS_URL "${quor_default_engine_ws_url}" CACHE STRING "Built-in engine WebSocket URL")
set(QUOR_BUILTIN_ZELVO_URL "${quor_default_zelvo_url}" CACHE STRING "Built-in account server URL")
set(QUOR_BUILTIN_WEB_URL "${quor_default_web_url}" CACHE STRING "Built-in web site URL")
set(QUOR_APP_ID "${quor_default_app_id}" CACHE STRING "Application identifier (reverse-domain name)")
set(QUOR_WEB_ROOTS_PEM "${quor_default_web_roots}" CACHE FILEPATH "PEM file of the built-in public web roots")
set(QUOR_BUILD_TIME "${quor_default_build_time}" CACHE STRING "Build time, seconds since the Unix epoch")

# The two trust roots that sign key sets, tried in this order: Base64 of each
# root's P-256 SubjectPublicKeyInfo. The default build carries placeholder roots
# whose private halves were discarded when they were made, so nothing verifies
# against them until the operator supplies its own; the test-operator build
# trusts the committed test roots of tests/fixtures/test-operator.
if(QUOR_TEST_OPERATOR)
    file(STRINGS ${PROJECT_SOURCE_DIR}/tests/fixtures/test-operator/roots.txt quor_test_roots)
    list(GET quor_test_roots 0 quor_default_trust_root_1)
    list(GET quor_test_roots 1 quor_default_trust_root_2)
else()
    set(quor_default_trust_root_1 "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEg6kZg0FUacVJoKBOngONEdy5C7aY9NIgFFbKVGWrejj8m+uZDL3UKuwf8Si/xVgFg/fglAjUO5OD48y7bOfLEA==")
    set(quor_default_trust_root_2 "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAErmuJmAcGd1ZC+QcFUNn4d3sixtgakVP8wVexUWA8Q3AxDitXWjVTmBzhPdigEa4rrJOs/UHExT9cvmMaVRgS3A==")
endif()
set(QUOR_TRUST_ROOT_1_B64 "${quor_default_trust_root_1}" CACHE STRING "First trust root (Base64 P-256 SubjectPublicKeyInfo)")
set(QUOR_TRUST_ROOT_2_B64 "${quor_default_trust_root_2}" CACHE STRING "Second trust root (Base64 P-256 SubjectPublicKeyInfo)")

if(QUOR_TEST_OPERATOR)
    set(quor_test_operator_bool "true")
else()
    set(quor_test_operator_bool "false")
endif()

set(QUOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QUOR_GENERATED_DIR})

# The product's web roots are the distribution's Mozilla set, one file per
# root, joined in name order: never the machine's bundle, which also holds
# whatever its administrator added, so that a build does not depend on the
# machine that made it. The folder is watched: a changed set reconfigures.
set(QUOR_MOZILLA_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of the distribution's Mozilla root certificates (ca-certificates)")
if(QUOR_WEB_ROOTS_PEM STREQUAL "${QUOR_GENERATED_DIR}/mozilla-roots.pem")
    file(GLOB quor_mozilla_roots LIST_DIRECTORIES false "${QUOR_MOZILLA_ROOTS_DIR}/*.crt")
    if(NOT quor_mozilla_roots)
        message(FATAL_ERROR "no root certificates in ${QUOR_MOZILLA_ROOTS_DIR}: run scripts/bootstrap")
    endif()
    list(SORT quor_mozilla_roots)
    set(quor_mozilla_pem "")
    foreach(root IN LISTS quor_mozilla_roots)
        file(READ ${root} pem)
        string(APPEND quor_mozilla_pem "${pem}")
    endforeach()
    # Rewritten only when the set changed, so an unchanged set rebuilds nothing.
    file(CONFIGURE OUTPUT ${QUOR_WEB_ROOTS_PEM} CONTENT "${quor_mozilla_pem}" @ONLY)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${QUOR_MOZILLA_ROOTS_DIR} ${quor_mozilla_roots})
endif()
# The header only declares the values (it is the same in every build); the
# one source file that defines them is all a change of setting recompiles.
configure_file(${CMAKE_CURRENT_LIST_DIR}/quor_build_settings.h.in
               ${QUOR_GENERATED_DIR}/quor_build_settings.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quor_build_settings.cpp.in
               ${QUOR_GENERATED_DIR}/quor_build_settings.cpp @ONLY)

add_library(quor_build_settings STATIC ${QUOR_GENERATED_DIR}/quor_build_settings.cpp)
target_include_directories(quor_build_settings PUBLIC ${QUOR_GENERATED_DIR})

# The web roots are embedded as bytes in one generated translation unit, so the
# header stays small. A roots file that does not exist yet embeds nothing
# (web_roots_present is then false) and the build still completes; the file is
# watched, so adding it later reconfigures.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUOR_WEB_ROOTS_PEM})
set(quor_web_roots_hex "")
set(quor_web_roots_present "false")
if(EXISTS ${QUOR_WEB_ROOTS_PEM})
    file(READ ${QUOR_WEB_ROOTS_PEM} quor_web_roots_hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," quor_web_roots_hex "${quor_web_roots_hex}")
    set(quor_web_roots_present "true")
endif()
set(quor_web_roots_cpp ${QUOR_GENERATED_DIR}/quor_web_roots.cpp)
file(CONFIGURE OUTPUT ${quor_web_roots_cpp} CONTENT [[
// Generated by CMake from QUOR_WEB_ROOTS_PEM; do not edit.
#include "quor_build_settings.h"
namespace quor_build {
namespace {
constexpr char roots[] = {@quor_web_roots_hex@ '\0'};
}
const bool web_roots_present = @quor_web_roots_present@;
std::string_view web_roots_pem() { return {roots, sizeof roots - 1}; }
}  // namespace quor_build
]] @ONLY)
add_library(quor_build_web_roots STATIC ${quor_web_roots_cpp})
target_link_libraries(quor_build_web_roots PUBLIC quor_build_settings)
