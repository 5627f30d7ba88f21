// Model bundle file rules: how many files and bytes a bundle may hold, which
// paths are safe under a model's folder on every operating system, which
// file types a model format may carry, and what the one exception's content
// must look like. Pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/cbor.h"

namespace quor_proto {

// One file of a signed model manifest.
struct ManifestFile {
    std::string path;                     // as written in the manifest
    std::uint64_t size = 0;               // bytes
    std::array<std::uint8_t, 32> sha256{};  // of the file's content

    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

namespace bundle {

inline constexpr std::size_t max_files = 1024;
inline constexpr std::uint64_t max_total_bytes = std::uint64_t{1} << 36;  // 64 GiB
inline constexpr std::size_t max_path_bytes = 255;

// Count, total size, uniqueness ignoring ASCII case, and no path that is also
// a folder of another. Refuses with "too many bundle files", "bundle too
// large", "duplicate bundle file path" or "bundle file path is also a directory".
Result<void> check_file_set(std::span<const ManifestFile> files);

// Whether the path is a relative path that is safe on every system: 1..255
// bytes of [A-Za-z0-9._-/], no empty component, no component ending in a dot,
// no reserved device name as a component's stem.
bool is_safe_relative_path(std::string_view path);

// Whether a file at `path` may belong to a bundle of `format`: no executable
// or pickle-like suffix, except a "ct2" bundle's model.bin.
bool bundle_file_allowed(std::string_view format, std::string_view path);

// The file-type rule, then the content rule of a "ct2" model.bin. Refuses with
// "forbidden bundle file type" or "model.bin is not a CTranslate2 binary".
Result<void> check_bundle_file_content(std::string_view format, std::string_view path, ByteView content);

}  // namespace bundle
}  // namespace quor_proto
