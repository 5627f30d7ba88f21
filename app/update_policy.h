// Version texts of quor-app and its update feed: parsing into a semantic
// version and the "strictly newer" comparison used to decide whether an
// offered update is an update at all. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_policy {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, in order
    std::vector<std::string> build;  // build-metadata identifiers, in order

    bool operator==(const Version&) const = default;
};

// Trims white space at both ends, drops every leading lowercase "v", then reads
// MAJOR.MINOR.PATCH[-pre][+build] as Semantic Versioning 2.0.0 writes it
// (no leading zeros, each number within 64 bits). None on anything else.
std::optional<Version> parse_version(std::string_view text);

// -1, 0 or 1: major, minor, patch, then pre-release precedence, then the build
// metadata (absent below present; identifiers compared one by one).
int compare(const Version& a, const Version& b);

// True only when both texts parse and candidate orders above current.
bool is_newer(std::string_view current, std::string_view candidate);

}  // namespace update_policy
