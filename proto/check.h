// QUOR_CHECK: an internal invariant that holds in every build. A violation
// prints the place and ends the process with std::abort(). Never use it on
// anything that came from outside the program.
#pragma once

namespace quor {
[[noreturn]] void check_failed(const char* expr, const char* file, int line) noexcept;
}

#define QUOR_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::quor::check_failed(#cond, __FILE__, __LINE__))
