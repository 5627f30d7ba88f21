/*
 * Moves length-prefixed frames over file descriptors and converts the two documents that travel in
 * them. Each frame is a four-byte length and then the body; read_exact and write_exact loop until
 * a whole buffer has gone through. RunRequest::parse turns the bytes of a body into a request and
 * stops at the first field that fails, while RunResponse::to_json renders an answer. No state is
 * kept between calls, so after a failed read or write the stream may stand in the middle of a
 * frame.
 */
#include "runner/ipc.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "proto/strict_json.h"

namespace ipc {
namespace {

// Fills buf completely; the end of the stream before that is an error.
quor::Result<void, FrameError> read_exact(int fd, std::span<std::uint8_t> buf) {
    // An empty buffer ends the loop before any read, so a frame of length 0 gives an empty body.
    while (!buf.empty()) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return FrameError{std::strerror(errno)};
        }
        if (n == 0) return FrameError{"failed to fill whole buffer"};
        // A pipe may deliver less than was asked for: with 10 bytes wanted and 4 read, the next
        // turn asks for the remaining 6.
        buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes all of buf, going on after a partial write at the first byte not yet taken.
quor::Result<void, FrameError> write_exact(int fd, std::span<const std::uint8_t> buf) {
    while (!buf.empty()) {
        const ssize_t n = ::write(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return FrameError{std::strerror(errno)};
        }
        buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

using Json = nlohmann::json;

// Copies the string under key. A null counts as a wrong type, not as missing, and an empty string
// passes.
quor::Result<std::string, std::string> required_text(const Json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end()) return quor::Err(std::string("struct RunRequest: missing field ") + key);
    if (!it->is_string()) return quor::Err(std::string("struct RunRequest: ") + key + " must be a string");
    return it->get<std::string>();
}

}  // namespace

quor::Result<std::vector<std::uint8_t>, FrameError> read_frame(int fd, std::size_t limit) {
    std::uint8_t head[4];
    QUOR_TRY(read_exact(fd, head));
    // Built from single bytes, so the host's byte order does not matter: 0, 1, 0, 0 gives 256.
    // Each byte is widened to unsigned before the shift, since a plain int shifted by 24 could
    // reach the sign bit.
    const std::uint32_t len = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                              static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    if (len > max_frame_bytes || len > limit) return FrameError{"frame exceeds limit"};
    std::vector<std::uint8_t> body(len);
    QUOR_TRY(read_exact(fd, body));
    return body;
}

quor::Result<void, FrameError> write_frame(int fd, std::span<const std::uint8_t> body) {
    // The cap lies below 2^32, so the narrowing of the size that follows loses nothing.
    if (body.size() > max_frame_bytes) return FrameError{"frame too large"};
    const auto len = static_cast<std::uint32_t>(body.size());
    const std::uint8_t head[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
    QUOR_TRY(write_exact(fd, head));
    return write_exact(fd, body);
}

quor::Result<RunRequest, std::string> RunRequest::parse(std::span<const std::uint8_t> bytes) {
    const auto doc = strict_json::parse(bytes, strict_json::Keys::unique);
    if (!doc) return quor::Err(std::string("struct RunRequest: not a JSON text"));
    if (!doc->is_object()) return quor::Err(std::string("struct RunRequest: expected an object"));
    RunRequest r;
    r.keyset_b64 = QUOR_TRY(required_text(*doc, "keyset_b64"));
    r.manifest_b64 = QUOR_TRY(required_text(*doc, "manifest_b64"));
    r.expected_model_hash_hex = QUOR_TRY(required_text(*doc, "expected_model_hash_hex"));
    r.model_dir = QUOR_TRY(required_text(*doc, "model_dir"));
    // An escaped NUL would cut the path short where the system reads it.
    if (r.model_dir.find('\0') != std::string::npos)
        return quor::Err(std::string("struct RunRequest: model_dir holds a NUL character"));
    r.input_format = QUOR_TRY(required_text(*doc, "input_format"));
    const auto max_out = doc->find("max_output_bytes");
    if (max_out == doc->end()) return quor::Err(std::string("struct RunRequest: missing field max_output_bytes"));
    // Only an unsigned integer literal: not negative, no fraction or exponent, within 64 bits.
    if (!max_out->is_number_unsigned()) {
        return quor::Err(std::string("struct RunRequest: max_output_bytes must be an unsigned integer"));
    }
    r.max_output_bytes = max_out->get<std::uint64_t>();
    const auto lang = doc->find("language");
    if (lang != doc->end() && !lang->is_null()) {
        if (!lang->is_string()) return quor::Err(std::string("struct RunRequest: language must be a string or null"));
        r.language = lang->get<std::string>();
    }
    return r;
}

RunResponse RunResponse::error(std::string code, std::string message) {
    RunResponse r;
    r.error_code = std::move(code);
    r.message = std::move(message);
    return r;
}

std::vector<std::uint8_t> RunResponse::to_json() const {
    auto text_or_null = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
    nlohmann::ordered_json j;
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the keys in the text.
    j["ok"] = ok;
    j["error_code"] = text_or_null(error_code);
    j["message"] = text_or_null(message);
    j["output_format"] = text_or_null(output_format);
    j["units_device_milli"] = units_device_milli ? nlohmann::ordered_json(*units_device_milli) : nullptr;
    j["backend"] = text_or_null(backend);
    // Bytes that are not valid UTF-8 become the replacement character; the default handler would
    // throw instead.
    const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return {text.begin(), text.end()};
}

}  // namespace ipc
