// The signed model bundle as quor-runner verifies it: the key set against
// the built-in trust roots, the manifest against the key set, the model hash
// the job expects, then every listed file read once into memory and checked
// for size, SHA-256 and content. Backends see model files only through a
// VerifiedBundle. Main thread; nothing is shared.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"
#include "runner/backends/bundle_files.h"

namespace bundle {

using Digest = std::array<std::uint8_t, 32>;

// Why a bundle was refused; displayed as "bundle invalid: {reason}".
struct BundleError {
    std::string reason;

    std::string text() const { return "bundle invalid: " + reason; }
    // BundleError("the reason", escaped)
    std::string debug() const;
    friend bool operator==(const BundleError&, const BundleError&) = default;
};

// Standard Base64 as the protocol library reads it; any failure is "bad base64".
quor::Result<std::vector<std::uint8_t>, BundleError> decode_b64(std::string_view text);

// 64 hex digits of either case, not trimmed: "bad hex" for an odd length or a
// non-hex character, "model hash must be 32 bytes" for any other length.
quor::Result<Digest, BundleError> decode_hash_hex(std::string_view text);

// One file a manifest lists.
struct FileEntry {
    std::string path;  // relative, as the manifest writes it
    std::uint64_t size = 0;
    Digest sha256{};
};

// Reads each listed file beneath model_dir in full, in list order, checking
// its size ("size mismatch for {}") and digest ("hash mismatch for {}"); a
// file that cannot be opened or read gives "open {}: {}" / "read {}: {}" with
// the manifest path and the system's text. Reads at most one byte past the
// declared size. Nothing is kept of a failed load.
quor::Result<backends::BundleFiles, BundleError> read_files(const std::filesystem::path& model_dir,
                                                            const std::vector<FileEntry>& entries);

}  // namespace bundle
