// The files of a verified model bundle as the backends see them: path (exactly
// as the manifest writes it) to complete contents, in bytewise path order.
// Backends look files up by name and move their weights file out of the map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace backends {

using BundleFiles = std::map<std::string, std::vector<std::uint8_t>>;

}  // namespace backends
