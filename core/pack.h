// quor-core's own check of a runtime-pack folder against the pinned SHA-256
// digests of the compiled-in pack list (runner/accel/pack.h). It only reads:
// no descriptor stays open and nothing is loaded. Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <vector>

#include "proto/result.h"
#include "runner/accel/pack.h"

namespace accel {

// Reads every file of files in dir, in order, and compares its SHA-256 with
// the pin. Returns the full paths in list order; stops at the first failure:
// an empty list is "no ONNX Runtime pack for this OS", an unreadable file
// "runtime pack lacks {name}", another digest "runtime pack file {name} does
// not match its pinned SHA-256".
quor::Result<std::vector<std::filesystem::path>, PackError> verify_files(const std::filesystem::path& dir,
                                                                        const std::vector<PackFile>& files);

}  // namespace accel
