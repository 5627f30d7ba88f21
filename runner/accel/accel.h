// Bringing ONNX Runtime into quor-runner from the pinned pack folder that
// quor-core names in QUOR_ORT_PACK_DIR. Called once per runner, on the job
// thread; after success the libraries and the runtime's environment stay
// until the process exits.
#pragma once

#include <string>

#include "proto/result.h"
#include "runner/accel/pack.h"

namespace accel {

// Without QUOR_ORT_PACK_DIR: false. Otherwise checks and loads this target's
// pack from that folder (any set value, an empty one included) and creates
// the runtime's environment: true, or the PackError that stopped it. Once the
// runtime is up, later calls with the variable set return true at once.
quor::Result<bool, PackError> init_from_env();

// The steps of init_from_env after the pack was chosen: checks every file of
// `pack` in `folder`, loads them in list order through their descriptors and
// brings up the runtime from the library file.
quor::Result<void, PackError> init_from_pack(const std::string& folder, const Pack& pack);

}  // namespace accel
