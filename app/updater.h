// quor-app's update rules: the build's update keys, the build facts, the
// refusal rules applied to an offered update before anything is downloaded,
// and the minisign signature check made on the downloaded package. Pure
// functions over values; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace updater {

// What the feed offered, as the policy reads it.
struct OfferedUpdate {
    std::string current;    // the running version
    std::string announced;  // the version the feed offers
    std::string signature;  // Base64 of the whole minisign signature file
    std::optional<std::string> notes;
    std::string url;
};

// The fields of a minisign signature file.
struct Signature {
    std::string algorithm;           // "Ed" (over the bytes) or "ED" (over their BLAKE2b-512)
    std::array<unsigned char, 8> key_id{};
    std::string signature;           // 64 bytes
    std::string trusted_comment;     // without "trusted comment: "
    std::string global_signature;    // 64 bytes, over signature + trusted comment
};

struct SignedMetadata {
    std::optional<std::uint64_t> timestamp;
    std::optional<std::string> version;  // exactly as written after "version:"
};

// The update keys of the build, split at commas, trimmed, empty pieces dropped.
std::vector<std::string> channel_pubkeys(std::string_view key_list);
std::vector<std::string> channel_pubkeys();

// {"channel":"release","dev_build":false}
nlohmann::json info();

// Strict standard Base64: canonical padding, no stray bits, nothing inside.
std::optional<std::string> b64_decode_strict(std::string_view text);

// Decodes the text of a minisign signature file; the error is the decoder's
// message.
quor::Result<Signature, std::string> parse_signature(std::string_view text);

// "timestamp:" and "version:" from a trusted comment; the last of each wins.
SignedMetadata read_trusted_comment(std::string_view comment);

// None when the update may be downloaded; else the English detail of the
// first rule that refuses it (build_time is the rollback floor).
std::optional<std::string> policy_detail(const OfferedUpdate& update, std::uint64_t build_time);

// The same wrapped in the catalogue's "error.update.refused", with this
// build's time.
std::optional<std::string> policy(const OfferedUpdate& update);

// Checks a downloaded package against its signature file text (the decoded
// Base64) and one update key (Base64 of a minisign public-key file): key id,
// the signature of the bytes, the global signature over the trusted comment,
// and that the first "version:" names the announced version.
quor::Result<void, std::string> verify(std::string_view pubkey_b64, std::string_view signature_text,
                                       std::span<const unsigned char> package, std::string_view announced);

}  // namespace updater
