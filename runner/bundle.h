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
// where the kernel offers them on request. Huge pages take one first-touch
// fault per 2 MiB instead of 512, which on virtual machines decides the
// speed: 1 GiB files read and hashed at 1,400-1,530 MB/s on huge pages
// against 220-270 on base pages (bench_bundle_read). But a kernel short of
// free 2 MiB blocks compacts memory at each fault, and then reading into
// huge pages measured 195-860 MB/s against 1,120-1,420 on base pages:
// choose_pages takes huge pages only where the blocks are free already.
enum class Pages { base, huge_where_offered };

// The memory the kernel holds free in whole 2 MiB blocks (or larger), from
// the text of /proc/buddyinfo; 0 for text it cannot read.
std::uint64_t free_huge_bytes(std::string_view buddyinfo);
// The same from this system's /proc/buddyinfo now; 0 where it cannot be
// read (in a confined runner, say).
std::uint64_t free_huge_bytes_now();

// Huge pages for files of `bytes` in all when the free 2 MiB blocks cover
// twice that (so that the read neither takes the last of them nor makes the
// kernel compact), base pages otherwise.
Pages choose_pages(std::uint64_t bytes, std::uint64_t free_huge);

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

// verify_manifest, then read_files with the manifest's files and format, on
// the pages choose_pages picks for their total size given free_huge (the
// free_huge_bytes the caller read, which a confined process cannot).
quor::Result<VerifiedBundle, BundleError> load(std::span<const std::uint8_t> keyset,
                                               std::span<const std::uint8_t> manifest, const Digest& expected,
                                               const std::filesystem::path& model_dir, std::uint64_t free_huge = 0);

}  // namespace bundle
