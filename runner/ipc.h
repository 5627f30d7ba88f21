// The runner pipe protocol: frames of a 32-bit little-endian length and the
// bytes, the request document RunRequest and the answer document RunResponse.
// One exchange per runner process; each side uses its end from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/result.h"

namespace ipc {

inline constexpr std::size_t max_frame_bytes = 268435456;       // every frame, both directions
inline constexpr std::size_t max_request_bytes = 1048576;       // the request header frame
inline constexpr std::size_t max_input_bytes = 67108864;        // the input frame

// A failed frame read or write: "failed to fill whole buffer" (end of stream),
// "frame exceeds limit", "frame too large", or the system's error text.
struct FrameError {
    std::string text;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Reads one frame from fd. The announced length is checked against the cap and
// limit before anything is allocated; interrupted reads are retried.
quor::Result<std::vector<std::uint8_t>, FrameError> read_frame(int fd, std::size_t limit);

// Writes one frame to fd; a body over the cap is refused before anything is written.
quor::Result<void, FrameError> write_frame(int fd, std::span<const std::uint8_t> body);

// The error codes of an answer.
inline constexpr const char* runtime_error = "runtime_error";
inline constexpr const char* sandbox_error = "sandbox_error";
inline constexpr const char* input_rejected = "input_rejected";
inline constexpr const char* bundle_invalid = "bundle_invalid";
inline constexpr const char* unsupported_runtime = "unsupported_runtime";

struct RunRequest {
    std::string keyset_b64;
    std::string manifest_b64;
    std::string expected_model_hash_hex;
    std::string model_dir;
    std::string input_format;
    std::uint64_t max_output_bytes = 0;
    std::optional<std::string> language;  // absent and null both mean none

    // Reads the document strictly: one JSON object, keys in any order, unknown
    // keys ignored; a repeated key, a missing required key, a wrong type
    // (max_output_bytes must be an unsigned integer literal) or anything but
    // white space after it is refused with a reason for the runner's own use.
    static quor::Result<RunRequest, std::string> parse(std::span<const std::uint8_t> bytes);
};

struct RunResponse {
    bool ok = false;
    std::optional<std::string> error_code;
    std::optional<std::string> message;
    std::optional<std::string> output_format;
    std::optional<std::uint64_t> units_device_milli;
    std::optional<std::string> backend;

    // An error answer: ok false, code and message set, the rest null.
    static RunResponse error(std::string code, std::string message);
    // Compact JSON with all six keys in order.
    std::vector<std::uint8_t> to_json() const;
};

}  // namespace ipc
