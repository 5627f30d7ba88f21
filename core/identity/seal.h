// Local sealing of the secrets quor-core keeps at rest in its data directory
// (the device key files, the stored refresh token): AES-256-GCM under the
// 32-byte sealing key in "seal.key" (mode 0600). The sealed form is a 12-byte
// random nonce, the ciphertext and the 16-byte tag, with no associated data.
// Thread-safe; concurrent first seals agree on one sealing key.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "proto/cbor.h"
#include "proto/result.h"

namespace quor_core::identity {

// What sealed texts and key files begin with.
inline constexpr std::string_view sealed_prefix = "sealed1:";
inline constexpr std::size_t seal_key_bytes = 32;
// nonce + tag
inline constexpr std::size_t seal_overhead_bytes = 28;

// Seals bytes under the data directory's sealing key, creating "seal.key"
// (32 random bytes, mode 0600, placed whole or not at all) when it does not
// exist yet. Fails when the key file cannot be read or is not 32 bytes long.
quor::Result<quor_proto::Bytes, std::string> seal(const std::filesystem::path& data_dir, quor_proto::ByteView plain);

// The bytes sealed by seal(). Never creates "seal.key"; fails on input
// shorter than 28 bytes, a missing or bad sealing key, or a tag that does not
// verify. Nothing is returned on failure. The caller wipes the result when it
// holds a secret.
quor::Result<quor_proto::Bytes, std::string> unseal(const std::filesystem::path& data_dir,
                                                    quor_proto::ByteView sealed);

}  // namespace quor_core::identity
