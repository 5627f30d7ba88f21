// Files compiled into quor-app at build time (app/tools/embed writes the
// tables): the window's page files, stored Brotli-compressed, and the native
// message bundles, stored as text. Read-only; safe on any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace embedded {

struct File {
    std::string_view path;                 // "/index.html", or a locale code for bundles
    std::span<const unsigned char> bytes;  // as stored (compressed for page files)
    std::size_t size = 0;                  // size of the original file
};

std::span<const File> page_files();      // Brotli-compressed
std::span<const File> native_bundles();  // JSON text, one per locale code
std::span<const File> icons();           // raw 8-bit RGBA pixels, named by size ("32x32")

}  // namespace embedded
