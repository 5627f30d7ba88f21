// Signed device actions that are not part of a session: the recovery code a
// person pastes from the web, and device control objects (pause, resume,
// self-revoke) signed by the device key. Pure apart from the random nonce and
// the server clock; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/identity/device_key.h"
#include "proto/cbor.h"
#include "proto/objects.h"
#include "proto/result.h"

namespace quor_core::agent {

inline constexpr const char* recovery_sent_message =
    "Done. The recovery waits 72 hours, and payouts stay frozen for 7 days after it completes. If this wasn't you, "
    "cancel it on the web.";

// A recovery case id (lowercase hyphenated UUID) and its 32-byte challenge.
struct RecoveryCode {
    std::string case_id;
    quor_proto::Hash32 challenge{};
    friend bool operator==(const RecoveryCode&, const RecoveryCode&) = default;
};

// Reads "<case id>:<challenge>" (or "." between them), ignoring every Unicode
// White_Space character; the challenge as 64 hex digits, URL-safe Base64 or
// standard Base64. Refusals: "enter the whole code shown on the web" without
// a separator, "that code is not valid" for anything else.
quor::Result<RecoveryCode, std::string> parse_recovery_code(std::string_view text);

// A device control object for device_id with action ("pause", "resume",
// "self_revoke"; else "bad action"), a fresh random nonce and the server
// time, signed by key as COSE_Sign1.
quor::Result<quor_proto::Bytes, std::string> sign_device_control(const DeviceKey& key, const std::string& device_id,
                                                                const std::string& action);

}  // namespace quor_core::agent
