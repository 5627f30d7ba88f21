// The fixed facts of this build that quor-core shows: its version, the engine
// sub-protocol it speaks and the build line.
#pragma once

namespace quor_core::build_info {

inline constexpr const char* agent_version = "0.2.1";
inline constexpr const char* sub_protocol = "quor.node.v1";
inline constexpr const char* build_line = "BRELO-BUILD-INFO dev-trust=no channel=release";

}  // namespace quor_core::build_info
