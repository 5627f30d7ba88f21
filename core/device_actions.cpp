/*
 * Parses pasted recovery codes and builds signed device control objects; the two paths share no
 * state. Parsing strips white space, splits at the first separator, checks the case id and then
 * tries the challenge encodings in turn, so a code comes back only when both halves pass. Signing
 * fills the claims, reads them back through their own decoder and signs the result.
 * Agent::device_control_cose supplies the registered key and device id for it.
 */
#include "core/device_actions.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>

#include <openssl/rand.h>

#include "core/agent.h"
#include "core/clock.h"
#include "core/identity/uuid.h"
#include "proto/check.h"
#include "proto/claims.h"
#include "proto/cose.h"
#include "proto/keys.h"

namespace quor_core::agent {

using quor_proto::Bytes;

namespace {

constexpr const char* not_valid = "that code is not valid";

// The text without its Unicode White_Space characters; invalid UTF-8 is kept
// as it is (it fails the decoding later).
std::string without_white_space(std::string_view text) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the whole character, so the loop has no step of its own. It sets c
        // below zero for invalid bytes, which are then copied like any other text.
        U8_NEXT(s, i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

// Two digits make one byte: "3f" gives 3 * 16 + 15 = 63. Empty text gives an empty result and not
// a refusal, so the caller has to check the length.
std::optional<Bytes> from_hex(std::string_view t) {
    if (t.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < t.size(); i += 2) {
        int v = 0;
        for (char c : {t[i], t[i + 1]}) {
            const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + d;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// URL-safe Base64 without padding, read through the standard alphabet.
std::optional<Bytes> from_b64url(std::string_view t) {
    std::string std_text(t);
    for (char& c : std_text) {
        if (c == '+' || c == '/') return std::nullopt;
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // A last group of one character holds 6 bits, too few for a byte. 43 characters leave a group
    // of three, take one "=" and decode to 32 bytes.
    if (std_text.size() % 4 == 1) return std::nullopt;
    while (std_text.size() % 4 != 0) std_text += '=';
    auto r = quor_proto::keys::b64_decode(std_text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The decoded length of 32 bytes tells the encodings apart. 64 hex digits are also Base64 letters,
// but read that way they would give 48 bytes.
std::optional<quor_proto::Hash32> challenge_of(std::string_view t) {
    std::optional<Bytes> b;
    if (auto hex = from_hex(t); hex && hex->size() == 32) b = hex;
    if (!b) {
        // Padding is dropped for this attempt only; the standard Base64 attempt below reads t as
        // it was given.
        std::string_view unpadded = t;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
        if (auto u = from_b64url(unpadded); u && u->size() == 32) b = u;
    }
    if (!b) {
        if (auto s = quor_proto::keys::b64_decode(t); s && s->size() == 32) b = std::move(*s);
    }
    if (!b) return std::nullopt;
    quor_proto::Hash32 out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

}  // namespace

quor::Result<RecoveryCode, std::string> parse_recovery_code(std::string_view text) {
    const std::string code = without_white_space(text);
    const auto sep = code.find_first_of(":.");
    if (sep == std::string::npos) return quor::Err(std::string("enter the whole code shown on the web"));
    std::string case_id = code.substr(0, sep);
    for (char& c : case_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 36 characters are 32 hex digits and 4 hyphens. The length test holds the id to that form,
    // whatever other spellings uuid::parse may take.
    if (case_id.size() != 36 || !uuid::parse(case_id)) return quor::Err(std::string(not_valid));
    const auto challenge = challenge_of(std::string_view(code).substr(sep + 1));
    if (!challenge) return quor::Err(std::string(not_valid));
    return RecoveryCode{std::move(case_id), *challenge};
}

quor::Result<Bytes, std::string> sign_device_control(const DeviceKey& key, const std::string& device_id,
                                                     const std::string& action) {
    quor_proto::DeviceControl claims;
    // Without the system's random source there is no safe nonce: stop.
    QUOR_CHECK(RAND_bytes(claims.nonce.data(), static_cast<int>(claims.nonce.size())) == 1);
    claims.ts = clock::server_now_ms();
    claims.device_id = device_id;
    claims.action = action;
    // Reading the claims back checks them before the key is used; an unknown action is refused
    // here and nothing gets signed.
    auto checked = quor_proto::DeviceControl::from_value(claims.to_value());
    if (!checked) {
        const auto& e = checked.error();
        return quor::Err(e.kind() == quor_proto::Error::Kind::malformed ? e.detail() : e.text());
    }
    auto cose = quor_proto::cose::sign1(checked->to_value(), key);
    if (!cose) return quor::Err(cose.error().text());
    return std::move(*cose);
}

}  // namespace quor_core::agent

namespace quor_core {

quor::Result<SignedControl, std::string> Agent::device_control_cose(const std::string& action) const {
    auto registered = registered_key();
    if (!registered) return quor::Err(std::string("this computer is not registered"));
    auto cose = agent::sign_device_control(*registered->key, registered->device_id, action);
    if (!cose) return quor::Err(std::move(cose).error());
    // The id travels with the signed bytes, so the caller can address its request to the same
    // device the claims name. It is moved only now because signing still read it.
    return SignedControl{std::move(registered->device_id), std::move(*cose)};
}

}  // namespace quor_core
