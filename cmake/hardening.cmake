# The distribution's usual hardening for everything an optimised build
# compiles and links: stack protector, fortified C library calls, control-flow
# protection, position-independent executables and a read-only relocation
# table resolved at start (BIND_NOW). quor-core parses network input and
# quor-runner job input, so the programs carry it in the default build, the
# test-operator build and the package alike.
#
# Left out where it cannot or must not apply: the sanitizer, ThreadSanitizer
# and fuzz builds (they instrument on their own, and their Debug builds may
# compile at -O0, where glibc refuses _FORTIFY_SOURCE), and any build without
# optimisation.
option(QUOR_HARDEN "Build with the distribution's usual hardening flags" ON)

set(quor_optimised_build_types Release RelWithDebInfo MinSizeRel)
if(QUOR_HARDEN AND NOT (QUOR_SANITIZE OR QUOR_TSAN OR QUOR_FUZZ)
   AND CMAKE_BUILD_TYPE IN_LIST quor_optimised_build_types)
    set(QUOR_HARDENED ON)
    add_compile_options(-fstack-protector-strong -fcf-protection)
    add_compile_definitions(_FORTIFY_SOURCE=2)
    add_link_options(LINKER:-z,relro,-z,now)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
else()
    set(QUOR_HARDENED OFF)
endif()
