// The signed model bundle as quor-runner verifies it: the key set against
// the built-in trust roots, the manifest against the key set, the model hash
// the job expects, then every listed file read once into memory and checked
// for size, SHA-256 and content. Backends see model files only through a
// VerifiedBundle. Main thread; nothing is shared.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"
#include "proto/trust.h"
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

// The verified manifest with its model hash, and every file it lists in
// memory, keyed by the path exactly as the manifest writes it.
struct VerifiedBundle {
    quor_proto::ModelManifest manifest;
    Digest model_hash{};
    backends::BundleFiles files;

    // The contents of the file at exactly this path (case-sensitive), borrowed
    // from the bundle; "bundle lacks {path}" when there is none.
    quor::Result<const backends::FileBytes*, BundleError> file(std::string_view path) const;
};

// Verifies the key set against the built-in trust roots (any version), the
// manifest against the key set at the local clock's time, and compares the
// model hash with the expected one. Opens no file. Reasons: "trust roots: {}",
// "keyset: {}", "manifest: {}", "model_hash does not match the signed manifest".
quor::Result<quor_proto::VerifiedManifest, BundleError> verify_manifest(std::span<const std::uint8_t> keyset,
                                                                        std::span<const std::uint8_t> manifest,
                                                                        const Digest& expected);

// How the buffers of large files are backed: the base pages, or huge pages
// where the kernel offers them on request. Huge pages take fewer first-touch
// faults, yet reading and hashing 1 GiB files into them measured 380-860 MB/s
// against 1,120-1,420 on base pages, and a kernel short of free huge pages
// compacts memory at each fault: the base pages are the default
// (bench_bundle_read compares the two).
enum class Pages { base, huge_where_offered };

// Reads each listed file beneath model_dir in full, in list order, checking
// its size ("size mismatch for {}"), digest ("hash mismatch for {}") and the
// content rule of the format ("{path}: {error}"); a file that cannot be
// opened or read gives "open {}: {}" / "read {}: {}" with the manifest path
// and the system's text. Reads at most one byte past the declared size.
// Nothing is kept of a failed load.
quor::Result<backends::BundleFiles, BundleError> read_files(const std::filesystem::path& model_dir,
                                                            std::string_view format,
                                                            const std::vector<quor_proto::ManifestFile>& files,
                                                            Pages pages = Pages::base);

// verify_manifest, then read_files with the manifest's files and format.
quor::Result<VerifiedBundle, BundleError> load(std::span<const std::uint8_t> keyset,
                                               std::span<const std::uint8_t> manifest, const Digest& expected,
                                               const std::filesystem::path& model_dir);

}  // namespace bundle
