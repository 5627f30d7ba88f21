// Huge pages for large buffers. The first write to fresh memory takes a page
// fault per page, and on virtual machines those faults cost more than the
// writes themselves; where the kernel offers transparent huge pages on
// request, a buffer so advised takes one fault per 2 MiB instead of one per
// 4 KiB. Thread-safe; no state.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace huge_pages {

// The huge page size of x86-64.
inline constexpr std::size_t page_bytes = std::size_t{2} << 20;
// Buffers smaller than this are left alone: they hold no whole huge page.
inline constexpr std::size_t min_bytes = std::size_t{4} << 20;

// Asks the kernel to back the pages of [p, p + n) with huge pages where it
// can, before they are first written. The advice is only advice: a kernel
// without transparent huge pages, or with them switched off, refuses it and
// the buffer keeps its ordinary pages. Returns whether the advice was taken.
inline bool advise(void* p, std::size_t n) {
    if (p == nullptr || n < min_bytes) return false;
    constexpr std::uintptr_t page = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
}

}  // namespace huge_pages
