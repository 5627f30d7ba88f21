/*
 * Builds requests for the account server, sends them through the shared transport and turns the
 * answers into JSON values, records or errors. Small helpers wrap a Request in steps: a JSON or
 * form body first, then the bearer header, then the idempotency header. A client coroutine sends
 * the result, and json_or_err or empty_or_err sorts the answer by its status. The record readers
 * take a JSON value field by field and stop at the first refusal, whose text becomes a ReadError
 * when the client runs the reader itself. Coroutine arguments are taken by value, so the frame
 * owns them while a send is suspended.
 */
#include "core/zelvo.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/platform.h"
#include "proto/strict_json.h"

namespace quor_core {
namespace {

using http::Request;
using http::Response;
using Form = std::vector<std::pair<std::string, std::string>>;

constexpr const char* device_scope = "earnings:read devices:read devices:enroll";
constexpr const char* device_grant = "urn:ietf:params:oauth:grant-type:device_code";

// Both bounds are inclusive. A 3xx answer that gets this far is not a success and ends up as a
// ZelvoError.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Takes the request by value and hands it back, so wrappers nest around one moved request. The
// header is appended, not replaced: wrapping twice would send two Authorization lines.
Request with_bearer(Request r, const std::string& token) {
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return r;
}

// Strings inside body must be valid UTF-8, since dump() throws on anything else; raw bytes have to
// go through b64 first.
Request json_post(std::string url, const Json& body) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();  // objects keep their keys in sorted order
    return r;
}

// Names and values are passed unescaped: form_body does the escaping, and doing it earlier would
// escape twice.
Request form_post(std::string url, const Form& fields) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = zelvo::form_body(fields);
    return r;
}

// Failed outcomes, built outside the coroutines: g++ 12 destroys a braced
// temporary inside a coroutine's co_return twice.
template <typename T, typename E>
zelvo::Outcome<T> failed(E e) {
    return zelvo::Failure{std::move(e)};
}

// Each call draws a new key, so the same operation wrapped a second time carries a different one.
// register_device takes its key from the caller instead, so that a resumed registration can repeat
// it.
Request idempotent(Request r) {
    r.headers.emplace_back("Idempotency-Key", zelvo::new_uuid_v4());
    return r;
}

// --- record reading

using Fault = std::string;

// A value that is not an object gets its own fault, distinct from a missing member. A member that
// is null counts as present and is left for the typed reader to judge. The pointer is borrowed, so
// obj must outlive its use.
quor::Result<const Json*, Fault> field(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return Fault("invalid type: " + strict_json::describe(obj) + ", expected an object");
    const Json* m = strict_json::member(obj, name);
    if (m == nullptr) return Fault("missing field `" + std::string(name) + "`");
    return m;
}

// QUOR_TRY leaves early with the lookup's fault; a wrong type is reported by read_string through
// the same Result, so callers handle one kind of text.
quor::Result<std::string, Fault> text_field(const Json& obj, std::string_view name) {
    const Json* m = QUOR_TRY(field(obj, name));
    return strict_json::read_string(*m, name);
}

// The limit is the type's own maximum, so it narrows nothing; zero is not singled out here either.
quor::Result<std::uint64_t, Fault> u64_field(const Json& obj, std::string_view name) {
    const Json* m = QUOR_TRY(field(obj, name));
    return strict_json::read_unsigned(*m, name, UINT64_MAX);
}

// A member that may be absent or null.
quor::Result<std::optional<std::string>, Fault> optional_text(const Json& obj, std::string_view name) {
    // A value that is not an object counts as an absent member here, not as a fault. A reader that
    // must refuse such a value has to read a required field from it first.
    const Json* m = obj.is_object() ? strict_json::member(obj, name) : nullptr;
    if (m == nullptr || m->is_null()) return std::optional<std::string>();
    auto s = QUOR_TRY(strict_json::read_string(*m, name));
    return std::optional<std::string>(std::move(s));
}

// --- UTF-8 walking for clip

// The code point at text[i] and its length; an invalid sequence is one
// byte read as U+FFFD.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
    // Offsets count from i, which must lie inside text. The cast to unsigned matters where char is
    // signed: 0xE2 would otherwise be negative and miss the range tests below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    const std::size_t left = text.size() - i;
    // The bound is tested before the byte is read, so a sequence cut off by the end of text is
    // invalid instead of being read past the view.
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return {c, 1};
    // Lead bytes C0 and C1 are left out because they could only spell code points below 0x80 in
    // overlong form. Example: C3 A9 gives 3 << 6 | 0x29 = U+00E9.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        const char32_t cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        // Refuses overlong forms and surrogates, which then fall through to the one-byte result.
        // E2 82 AC gives U+20AC and length 3, while E0 80 80 yields U+FFFD three times, once per
        // byte.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        const char32_t cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
        // Lead F0 can still be overlong and F4 can still exceed U+10FFFF, hence the check on the
        // assembled value. Example: F0 9F 98 80 gives U+1F600.
        if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
    // A length of 1 guarantees progress for the loop in clip, and lets the next byte be tried as
    // the start of a valid sequence.
    return {0xFFFD, 1};
}

// Does not check cp: it relies on next_code_point never yielding a surrogate or a value above
// U+10FFFF. One invalid input byte comes back as three (EF BF BD), so the output can be longer in
// bytes than the input.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Tab and newline are in this range, so clip drops them without leaving a space: "a", tab, "b"
// becomes "ab".
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

// ---- ZelvoError and Failure

std::string ZelvoError::to_string() const { return "zelvo " + std::to_string(status) + ": " + code; }

// The code goes through Json to be quoted and escaped, so a quote or newline sent by the server
// cannot break up the text.
std::string ZelvoError::debug() const {
    return "ZelvoError { status: " + std::to_string(status) + ", code: " + Json(code).dump() +
           ", details: " + details.dump() + " }";
}

namespace zelvo {

// The final get is reached only after the other two alternatives are ruled out, which leaves
// ReadError.
std::string Failure::message() const {
    if (const auto* t = transport()) return t->text;
    if (const auto* z = zelvo()) return z->to_string();
    return std::get<ReadError>(v).text;
}

// A 2xx answer with an unreadable body is a success holding null; the refusal comes later, from
// the record reader. For other statuses the code is taken from {"error": {"code": "device_limit"}}
// or from {"error": "device_limit"}, and stays "error" when neither form fits.
quor::Result<Json, ZelvoError> json_or_err(const Response& response) {
    auto parsed = strict_json::parse(std::string_view(response.body), strict_json::Keys::last_wins);
    Json value = parsed ? std::move(parsed).value() : Json(nullptr);
    if (is_success(response.status)) return value;
    ZelvoError e{response.status, "error", nullptr};
    const Json* error = value.is_object() ? strict_json::member(value, "error") : nullptr;
    const Json* code = error != nullptr && error->is_object() ? strict_json::member(*error, "code") : nullptr;
    // A code member that is present but not a string, such as 7, keeps the default "error".
    if (code != nullptr) {
        if (code->is_string()) e.code = code->get<std::string>();
    } else if (error != nullptr && error->is_string()) {
        e.code = error->get<std::string>();
    }
    // Details are read only from inside an error object and copied whatever their JSON type, so
    // callers must check the shape before using them.
    const Json* details = error != nullptr && error->is_object() ? strict_json::member(*error, "details") : nullptr;
    if (details != nullptr) e.details = *details;
    return quor::Err(std::move(e));
}

// The status test is the same one json_or_err applies, so past it the result there is certain to
// be an error and taking error() is valid.
quor::Result<void, ZelvoError> empty_or_err(const Response& response) {
    if (is_success(response.status)) return {};
    auto r = json_or_err(response);
    return std::move(r).error();
}

// max counts the characters left after control characters are removed but before trimming, so the
// result may be shorter than max even when more text follows: two spaces and "ab" with max 3 keep
// two spaces and "a", which trims to "a".
std::string clip(std::string_view text, std::size_t max) {
    std::vector<char32_t> kept;
    for (std::size_t i = 0; i < text.size() && kept.size() < max;) {
        const auto [cp, len] = next_code_point(text, i);
        i += len;
        if (!is_control(cp)) kept.push_back(cp);
    }
    // Trimming works on whole code points, so a multi-byte space such as U+3000 is one step. If
    // all is white space, begin meets end and the result is empty.
    std::size_t begin = 0, end = kept.size();
    while (begin < end && is_white_space(kept[begin])) ++begin;
    while (end > begin && is_white_space(kept[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) append_utf8(out, kept[i]);
    return out;
}

std::string b64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes after the text. Example: 4 bytes need 8 + 1. The length is passed as
    // an int and must fit one.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // n does not count the NUL, so this cuts it off; empty input gives n = 0 and an empty string.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    // Without randomness no request can be told apart from another.
    QUOR_CHECK(RAND_bytes(b.data(), static_cast<int>(b.size())) == 1);
    // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become the variant, 10, so the fourth group starts with 8, 9, a
    // or b: 0xFF turns into 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string form_body(const Form& fields) {
    std::string out;
    // An empty out marks the first pair. That holds even for an empty name, since each pair adds
    // at least its "=".
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out.push_back('&');
        out += http::escape(name) + "=" + http::escape(value);
    }
    return out;
}

}  // namespace zelvo

// ---- records

quor::Result<Tokens, std::string> Tokens::read(const Json& v) {
    Tokens t;
    // Read first because it also refuses a value that is not an object, which optional_text below
    // would take for an absent refresh token.
    t.access_token = QUOR_TRY(text_field(v, "access_token"));
    // The token travels in one header line: a token that cannot be sent is
    // refused here rather than cached for its whole life (never echoed).
    const bool sendable = !t.access_token.empty() && t.access_token.size() <= max_access_token_bytes &&
                          std::all_of(t.access_token.begin(), t.access_token.end(),
                                      [](char c) { return c > ' ' && c < '\x7f'; });
    // Bytes from 0x80 up fail the test whether char is signed or not: they are either negative,
    // below the space, or above 0x7f.
    if (!sendable)
        return quor::Err("`access_token`: expected 1 to " + std::to_string(max_access_token_bytes) +
                     " visible ASCII characters");
    t.expires_in = QUOR_TRY(u64_field(v, "expires_in"));
    t.refresh_token = QUOR_TRY(optional_text(v, "refresh_token"));
    return t;
}

namespace {
// The device-code answer's members, in the order an array form holds them.
constexpr std::array<std::string_view, 6> device_code_fields = {
    "device_code", "user_code", "verification_uri", "verification_uri_complete", "expires_in", "interval"};
}  // namespace

quor::Result<DeviceCode, std::string> DeviceCode::read(const Json& v) {
    if (v.is_array()) {
        // Six values in field order are read like the object.
        if (v.size() < device_code_fields.size())
            return quor::Err("invalid length " + std::to_string(v.size()) + ", expected struct DeviceCode with 6 elements");
        if (v.size() > device_code_fields.size())
            return quor::Err("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        // Gives each position its name, so v[4] becomes expires_in, and reads again as an object.
        // Type faults then name the field as usual, and the recursion goes one level deep because
        // named is never an array.
        Json named = Json::object();
        for (std::size_t i = 0; i < device_code_fields.size(); ++i) named[std::string(device_code_fields[i])] = v[i];
        return read(named);
    }
    DeviceCode d;
    d.device_code = QUOR_TRY(text_field(v, "device_code"));
    d.user_code = QUOR_TRY(text_field(v, "user_code"));
    d.verification_uri = QUOR_TRY(text_field(v, "verification_uri"));
    d.verification_uri_complete = QUOR_TRY(text_field(v, "verification_uri_complete"));
    d.expires_in = QUOR_TRY(u64_field(v, "expires_in"));
    d.interval = QUOR_TRY(u64_field(v, "interval"));
    return d;
}

quor::Result<DeviceCode, std::string> DeviceCode::read_body(std::string_view body) {
    auto noted = strict_json::parse_noting_repeats(body);
    // Null is not an object, so the first field read refuses it with an "invalid type" text.
    if (!noted) return read(Json(nullptr));  // a body that is not JSON counts as null
    for (const auto& r : noted->repeats) {
        const bool listed = std::find(device_code_fields.begin(), device_code_fields.end(), r.key) !=
                            device_code_fields.end();
        // Only a repeated top-level member that the record uses is refused. Repeats of unknown
        // members or inside nested values are passed over.
        if (r.depth == 1 && noted->value.is_object() && listed) return quor::Err("duplicate field `" + r.key + "`");
    }
    return read(noted->value);
}

quor::Result<EnrollmentChallenge, std::string> EnrollmentChallenge::read(const Json& v) {
    EnrollmentChallenge c;
    c.challenge_id = QUOR_TRY(text_field(v, "challenge_id"));
    c.nonce = QUOR_TRY(text_field(v, "nonce"));
    c.expires_at = QUOR_TRY(text_field(v, "expires_at"));
    // The text reads above have already established that v is an object, so the member lookup must
    // stay after them.
    const Json* tpm = strict_json::member(v, "tpm_activation");
    // Null means the same as absent. Once the member is there both parts are required, so a
    // returned challenge never holds half an activation.
    if (tpm != nullptr && !tpm->is_null()) {
        TpmActivationB64 a;
        a.credential_blob = QUOR_TRY(text_field(*tpm, "credential_blob"));
        a.encrypted_secret = QUOR_TRY(text_field(*tpm, "encrypted_secret"));
        c.tpm_activation = std::move(a);
    }
    return c;
}

// Stops at the first missing or mistyped field, so a success has all four filled from the answer;
// further members of v are ignored.
quor::Result<DeviceRegistered, std::string> DeviceRegistered::read(const Json& v) {
    DeviceRegistered d;
    d.device_id = QUOR_TRY(text_field(v, "device_id"));
    d.device_key_id = QUOR_TRY(text_field(v, "device_key_id"));
    d.trust_ceiling = QUOR_TRY(text_field(v, "trust_ceiling"));
    d.tier = QUOR_TRY(text_field(v, "tier"));
    return d;
}

// Only the name is looked up; the other members keep the defaults of the struct.
DeviceLinkInfo DeviceLinkInfo::this_device() {
    DeviceLinkInfo d;
    d.device_name = quor::platform::device_name();
    return d;
}

std::vector<std::pair<std::string, std::string>> DeviceLinkInfo::form_fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::pair<const char*, std::string> all[] = {
        {"device_name", zelvo::clip(device_name, 64)},
        {"os", zelvo::clip(os, 32)},
        {"arch", zelvo::clip(arch, 32)},
        {"agent_version", zelvo::clip(agent_version, 32)},
    };
    for (const auto& [name, value] : all) {
        // Tested after clipping, so a name made only of spaces or control characters is left out
        // and not sent as an empty value.
        if (!value.empty()) out.emplace_back(name, value);
    }
    return out;
}

// ---- the client

ZelvoClient::ZelvoClient(std::string_view base, std::string client_id, std::shared_ptr<http::Transport> http)
    : client_id_(std::move(client_id)), http_(std::move(http)) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // The paths built in the methods below start with a slash, so a base stripped of its own
    // leaves exactly one at the joint.
    base_ = std::string(base);
}

// The type of the error picks the alternative in Failure: no answer gives http::Error, an answer
// outside 2xx gives ZelvoError. A caller can thus tell an unreachable server from a refusal.
boost::asio::awaitable<zelvo::Outcome<Json>> ZelvoClient::json_call(Request req) const {
    auto sent = co_await http_->send(std::move(req));
    if (!sent) co_return failed<Json>(std::move(sent).error());
    auto value = zelvo::json_or_err(*sent);
    if (!value) co_return failed<Json>(std::move(value).error());
    co_return std::move(value).value();
}

// The counterpart of json_call for endpoints whose success carries nothing to read: a 2xx with a
// malformed body still succeeds.
boost::asio::awaitable<zelvo::Outcome<void>> ZelvoClient::empty_call(Request req) const {
    auto sent = co_await http_->send(std::move(req));
    if (!sent) co_return failed<void>(std::move(sent).error());
    auto done = zelvo::empty_or_err(*sent);
    if (!done) co_return failed<void>(std::move(done).error());
    co_return quor::ok<zelvo::Failure>();
}

// No method is set, so the request goes out with the default of Request. The path is used as
// given: callers escape the variable parts themselves, as device and estimate do.
boost::asio::awaitable<zelvo::Outcome<Json>> ZelvoClient::get_json(std::string path, std::string token) const {
    Request r;
    r.url = url(path);
    co_return co_await json_call(with_bearer(std::move(r), token));
}

boost::asio::awaitable<zelvo::Outcome<Json>> ZelvoClient::device(std::string device_id, std::string token) const {
    co_return co_await get_json("/v1/devices/" + http::escape(device_id), std::move(token));
}

boost::asio::awaitable<zelvo::Outcome<Json>> ZelvoClient::estimate(std::string device_id, std::string token) const {
    co_return co_await get_json("/v1/estimate?device_id=" + http::escape(device_id), std::move(token));
}

// An error here means that no answer came; a 404 or 500 is an ordinary Response whose status the
// caller must check.
boost::asio::awaitable<quor::Result<Response, http::Error>> ZelvoClient::keys() const {
    Request r;
    r.url = url("/v1/keys");
    co_return co_await http_->send(std::move(r));
}

boost::asio::awaitable<zelvo::Outcome<DeviceCode>> ZelvoClient::device_authorization(Form fields) const {
    Form form{{"client_id", client_id_}, {"scope", device_scope}};
    // Appended without looking for repeats, so fields must not name client_id or scope again.
    for (auto& f : fields) form.push_back(std::move(f));
    // Sent directly and not through json_call, whose parser lets the last of repeated members win;
    // read_body needs the raw body to refuse them.
    auto sent = co_await http_->send(form_post(url("/oauth2/device_authorization"), form));
    if (!sent) co_return failed<DeviceCode>(std::move(sent).error());
    // Serves only as a status gate: a refusal returns here with its ZelvoError, and a 2xx goes on
    // to have its body read.
    if (auto refused = zelvo::empty_or_err(*sent); !refused) co_return failed<DeviceCode>(std::move(refused).error());
    auto code = DeviceCode::read_body(sent->body);
    if (!code) co_return failed<DeviceCode>(zelvo::ReadError{std::move(code).error()});
    co_return std::move(*code);
}

// A 400 from the server comes back as a value, not as an error, so the caller must look at the
// status before it takes the body for tokens.
boost::asio::awaitable<quor::Result<Response, http::Error>> ZelvoClient::device_token(std::string device_code) const {
    const Form form{{"grant_type", device_grant}, {"device_code", std::move(device_code)}, {"client_id", client_id_}};
    co_return co_await http_->send(form_post(url("/oauth2/token"), form));
}

boost::asio::awaitable<zelvo::Outcome<Json>> ZelvoClient::refresh_token(std::string refresh_token) const {
    const Form form{{"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)},
                    {"client_id", client_id_}};
    // Returns the plain JSON: the checks on the access token's length and characters are made in
    // Tokens::read, not here.
    co_return co_await json_call(form_post(url("/oauth2/token"), form));
}

Request ZelvoClient::challenge_request(const std::optional<TpmPublics>& tpm) const {
    const auto target = url("/v1/devices/enrollment-challenges");
    if (tpm) {
        // The public areas are raw bytes, which JSON text cannot carry, hence the Base64.
        return json_post(target, Json{{"tpm", Json{{"aik_public", zelvo::b64(tpm->aik_public)},
                                                    {"ek_public", zelvo::b64(tpm->ek_public)}}}});
    }
    Request r;
    r.method = "POST";
    r.url = target;
    r.body = std::string();  // a POST without a body
    return r;
}

boost::asio::awaitable<zelvo::Outcome<EnrollmentChallenge>> ZelvoClient::enrollment_challenge(
    std::string token, std::optional<TpmPublics> tpm) const {
    auto r = challenge_request(tpm);
    // The idempotency key is new for each call, so calling again after a failure counts as a
    // separate challenge request.
    auto value = co_await json_call(idempotent(with_bearer(std::move(r), token)));
    // The error is already a Failure and passes on unchanged, whereas the reader's text below has
    // to be wrapped in a ReadError.
    if (!value) co_return std::move(value).error();
    auto challenge = EnrollmentChallenge::read(*value);
    if (!challenge) co_return failed<EnrollmentChallenge>(zelvo::ReadError{std::move(challenge).error()});
    co_return std::move(challenge).value();
}

boost::asio::awaitable<zelvo::Outcome<Json>> ZelvoClient::register_device(std::string token, Json body,
                                                                          std::string idempotency_key) const {
    auto r = with_bearer(json_post(url("/v1/devices"), body), token);
    // Added directly and not through idempotent(), which would put a random key in place of the
    // one the caller kept.
    r.headers.emplace_back("Idempotency-Key", std::move(idempotency_key));
    co_return co_await json_call(std::move(r));
}

boost::asio::awaitable<zelvo::Outcome<Json>> ZelvoClient::rotate_key(std::string device_id, std::string token,
                                                                      Json body) const {
    auto r = json_post(url("/v1/devices/" + http::escape(device_id) + "/key-rotations"), body);
    // A second call sends a second key, so the server cannot recognise it by that key as a repeat
    // of the first rotation.
    co_return co_await json_call(idempotent(with_bearer(std::move(r), token)));
}

// The device-signed requests: JSON bodies built before the request is sent.
Request ZelvoClient::signed_post(std::string_view path, const Json& body) const { return json_post(url(path), body); }

boost::asio::awaitable<zelvo::Outcome<void>> ZelvoClient::device_control(std::string device_id,
                                                                         std::string cose) const {
    // The double braces make an object with one member; with single braces the two strings would
    // become an array. cose is raw bytes and is encoded here.
    auto req = signed_post("/v1/devices/" + http::escape(device_id) + "/control", Json{{"control", zelvo::b64(cose)}});
    co_return co_await empty_call(std::move(req));
}

boost::asio::awaitable<zelvo::Outcome<void>> ZelvoClient::recovery_device_proof(std::string case_id,
                                                                                std::string device_id,
                                                                                std::string cose) const {
    // Only the case id joins the path and needs escaping; the device id goes into the body, where
    // dump() quotes it.
    auto req = signed_post("/v1/auth/recovery-cases/" + http::escape(case_id) + "/device-proof",
                           Json{{"device_id", device_id}, {"proof", zelvo::b64(cose)}});
    co_return co_await empty_call(std::move(req));
}

boost::asio::awaitable<zelvo::Outcome<void>> ZelvoClient::report_hw_ids(std::string device_id,
                                                                        std::string hw_ids_b64) const {
    // Unlike the two methods above, this one receives text that is already Base64 and passes it on
    // as is; b64 here would encode it twice.
    auto req = signed_post("/v1/devices/" + http::escape(device_id) + "/hw-ids", Json{{"hw_ids", hw_ids_b64}});
    co_return co_await empty_call(std::move(req));
}

}  // namespace quor_core
