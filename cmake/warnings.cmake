# Warnings for our own targets. Call quor_warnings(<target>) on every target we write.
function(quor_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # g++ 12 pairs a coroutine frame's class-specific operator delete (Asio's
        # recycling allocator) with the global operator new once enough is
        # inlined, and reports a mismatch that is not there.
        target_compile_options(${target} PRIVATE -Wshadow=local -Wno-mismatched-new-delete)
    endif()
    if(QUOR_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
