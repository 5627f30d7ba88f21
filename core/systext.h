// Text from system files and command output: folder listings and whole-file
// reads of small /sys and /proc files, UTF-8 decoding with replacement, white-space trimming,
// lower-casing and strict unsigned decimal numbers. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::systext {

// The largest system file read whole; a longer file counts as unreadable.
inline constexpr std::size_t max_file_bytes = 64 * 1024;

// The file's bytes, or none when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path);

// The entries of a folder in the order the system lists them; none when it
// cannot be listed. An entry that cannot be read ends the listing there.
std::optional<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& dir);

// The file as text with surrounding white space removed (possibly empty), or
// none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view s);

// s without Unicode white space at either end. s must be valid UTF-8.
std::string_view trim(std::string_view s);

// Full Unicode lower case of valid UTF-8 text, independent of any locale.
std::string lower(std::string_view s);

// Decimal digits with an optional leading '+', nothing else, within max.
// A lone sign, any other character or a value above max gives none.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX);

}  // namespace quor::systext
