/*
 * Reports a failed invariant on stderr, then aborts, so the caller never resumes.
 */
#include "proto/check.h"

#include <cstdio>
#include <cstdlib>

namespace quor {

void check_failed(const char* expr, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: internal check failed: %s\n", file, line, expr);
    std::abort();
}

}  // namespace quor
