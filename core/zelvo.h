// The account server client: the OAuth device authorization and token
// endpoints and the JSON API under /v1/. It builds each request, attaches the
// bearer token or a fresh Idempotency-Key where the endpoint needs one, and
// turns every answer into a JSON value, nothing, or an error. It never
// retries, caches or logs; the flows that call it decide what a failure means.
// A ZelvoClient is immutable and shared by every task without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "proto/result.h"

namespace quor_core {

using Json = nlohmann::json;

// A non-success answer of the account server.
struct ZelvoError {
    std::uint16_t status = 0;
    std::string code;
    Json details;  // null when the answer carried none

    std::string to_string() const;  // "zelvo 409: device_limit"
    std::string debug() const;      // ZelvoError { status: 409, code: "device_limit", details: {...} }
    friend bool operator==(const ZelvoError&, const ZelvoError&) = default;
};

namespace zelvo {

// The failure of one client call: the HTTP client's own error (a transport
// failure), the server's ZelvoError, or the JSON reader's refusal of an
// answer record.
struct ReadError {
    std::string text;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};
struct Failure {
    std::variant<http::Error, ZelvoError, ReadError> v;

    const http::Error* transport() const { return std::get_if<http::Error>(&v); }
    const ZelvoError* zelvo() const { return std::get_if<ZelvoError>(&v); }
    std::string message() const;
};

template <typename T>
using Outcome = quor::Result<T, Failure>;

// The answer's JSON value on 2xx, else its ZelvoError. A body that is not
// JSON counts as null.
quor::Result<Json, ZelvoError> json_or_err(const http::Response& response);
// Success on 2xx (the body is ignored), else the ZelvoError of json_or_err.
quor::Result<void, ZelvoError> empty_or_err(const http::Response& response);

// text without control characters (U+0000-001F, U+007F-009F), cut to `max`
// characters (not bytes), then trimmed of Unicode white space at both ends.
std::string clip(std::string_view text, std::size_t max);

}  // namespace zelvo

// Answer records. A listed key that is missing or of the wrong type is the
// reader's refusal ("missing field `user_code`", "`interval`: expected ...").
// An access token must be 1 to max_access_token_bytes visible ASCII
// characters: anything else cannot be sent as a bearer token.
inline constexpr std::size_t max_access_token_bytes = 8192;
struct Tokens {
    std::string access_token;
    std::uint64_t expires_in = 0;  // seconds
    std::optional<std::string> refresh_token;
    static quor::Result<Tokens, std::string> read(const Json& v);
};
struct DeviceCode {
    std::string device_code, user_code, verification_uri, verification_uri_complete;
    std::uint64_t expires_in = 0, interval = 0;  // seconds
    // From an object, or from an array of exactly the six values in field
    // order ("invalid length 5, expected struct DeviceCode with 6 elements",
    // "invalid length 7, expected fewer elements in array").
    static quor::Result<DeviceCode, std::string> read(const Json& v);
    // From the answer's body: the same, and a repeated member is
    // "duplicate field `user_code`"; a body that is not JSON reads as null.
    static quor::Result<DeviceCode, std::string> read_body(std::string_view body);
};
struct TpmActivationB64 {
    std::string credential_blob, encrypted_secret;
};
struct EnrollmentChallenge {
    std::string challenge_id;
    std::string nonce;       // standard Base64 of the 32-byte nonce
    std::string expires_at;  // kept as received
    std::optional<TpmActivationB64> tpm_activation;
    static quor::Result<EnrollmentChallenge, std::string> read(const Json& v);
};
struct DeviceRegistered {
    std::string device_id, device_key_id, trust_ceiling, tier;
    static quor::Result<DeviceRegistered, std::string> read(const Json& v);
};

// How this computer describes itself when a sign-in starts.
struct DeviceLinkInfo {
    std::string device_name;
    std::string os = "linux";
    std::string arch = "x86_64";
    std::string agent_version = "0.2.1";

    static DeviceLinkInfo this_device();
    // device_name (64), os, arch, agent_version (32 each), each clipped;
    // pairs whose clipped value is empty are left out.
    std::vector<std::pair<std::string, std::string>> form_fields() const;
};

// The TPM public areas sent with an enrollment challenge request.
struct TpmPublics {
    std::string ek_public;   // bytes of the endorsement key public area
    std::string aik_public;  // bytes of the attestation key public area
};

class ZelvoClient {
public:
    // base loses every trailing slash; request URLs are base + path.
    ZelvoClient(std::string_view base, std::string client_id, std::shared_ptr<http::Transport> http);

    const std::string& base() const { return base_; }
    const std::string& client_id() const { return client_id_; }
    const std::shared_ptr<http::Transport>& http() const { return http_; }

    // GET base + path with the bearer token; json_or_err of the answer.
    boost::asio::awaitable<zelvo::Outcome<Json>> get_json(std::string path, std::string token) const;
    // GET /v1/devices/{id} with the bearer token.
    boost::asio::awaitable<zelvo::Outcome<Json>> device(std::string device_id, std::string token) const;
    // GET /v1/estimate?device_id={id} with the bearer token.
    boost::asio::awaitable<zelvo::Outcome<Json>> estimate(std::string device_id, std::string token) const;
    // GET /v1/keys, no authentication: the raw answer (any status).
    boost::asio::awaitable<quor::Result<http::Response, http::Error>> keys() const;

    // POST /oauth2/device_authorization: client_id, scope, then `fields`;
    // the answer read as a DeviceCode (a refusal of the reader is a ReadError).
    boost::asio::awaitable<zelvo::Outcome<DeviceCode>> device_authorization(
        std::vector<std::pair<std::string, std::string>> fields) const;
    // POST /oauth2/token with the device-code grant: the raw answer, whose
    // errors the sign-in poll reads by its own rules.
    boost::asio::awaitable<quor::Result<http::Response, http::Error>> device_token(std::string device_code) const;
    // POST /oauth2/token with the refresh grant; json_or_err of the answer.
    boost::asio::awaitable<zelvo::Outcome<Json>> refresh_token(std::string refresh_token) const;

    // POST /v1/devices/enrollment-challenges (bearer, Idempotency-Key); the
    // body {"tpm": {...}} only when tpm is given.
    boost::asio::awaitable<zelvo::Outcome<EnrollmentChallenge>> enrollment_challenge(
        std::string token, std::optional<TpmPublics> tpm) const;
    // POST /v1/devices (bearer, the given Idempotency-Key: a resumed
    // registration sends its first key again) with the registration body.
    boost::asio::awaitable<zelvo::Outcome<Json>> register_device(std::string token, Json body,
                                                                 std::string idempotency_key) const;
    // POST /v1/devices/{id}/key-rotations (bearer, Idempotency-Key).
    boost::asio::awaitable<zelvo::Outcome<Json>> rotate_key(std::string device_id, std::string token,
                                                             Json body) const;

    // Device-signed requests without a bearer token; empty_or_err of the answer.
    boost::asio::awaitable<zelvo::Outcome<void>> device_control(std::string device_id,
                                                                std::string cose) const;
    boost::asio::awaitable<zelvo::Outcome<void>> recovery_device_proof(std::string case_id, std::string device_id,
                                                                       std::string cose) const;
    boost::asio::awaitable<zelvo::Outcome<void>> report_hw_ids(std::string device_id, std::string hw_ids_b64) const;

private:
    std::string url(std::string_view path) const { return base_ + std::string(path); }
    http::Request challenge_request(const std::optional<TpmPublics>& tpm) const;
    http::Request signed_post(std::string_view path, const Json& body) const;
    boost::asio::awaitable<zelvo::Outcome<Json>> json_call(http::Request req) const;
    boost::asio::awaitable<zelvo::Outcome<void>> empty_call(http::Request req) const;

    std::string base_;
    std::string client_id_;
    std::shared_ptr<http::Transport> http_;
};

namespace zelvo {
// Standard Base64 with padding.
std::string b64(std::string_view bytes);
// A fresh random version-4 UUID in lowercase hyphenated text.
std::string new_uuid_v4();
// application/x-www-form-urlencoded text of the pairs, in order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);
}  // namespace zelvo

}  // namespace quor_core
