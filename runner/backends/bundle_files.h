// The files of a verified model bundle as the backends see them: path (exactly
// as the manifest writes it) to complete contents, in bytewise path order.
// Backends look files up by name and move their weights file out of the map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace backends {

// An allocator that leaves the elements a vector grows by uninitialised
// (other constructions as usual), so that a reader can size a file's buffer
// ahead of read() without first writing zeros over memory read() overwrites.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The contents of one bundle file.
using FileBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

using BundleFiles = std::map<std::string, FileBytes>;

}  // namespace backends
