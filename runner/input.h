// Checks of a job's input: the media type must be one of the two canonical
// ones, FLAC audio must be 16 kHz mono with 16 or 24 bits, an embedding batch
// must be a well-formed batch of NFC texts. Pure functions of their
// arguments; any thread. quor-core applies the same checks before it starts a
// runner, so this module depends on nothing of the runner.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace input {

inline constexpr std::string_view flac_media_type = "audio/flac;rate=16000;channels=1";
inline constexpr std::string_view embed_batch_media_type = "application/vnd.quor.embed-batch.v1+json";

inline constexpr std::uint64_t max_samples = 14400000;   // 15 minutes at 16 kHz
inline constexpr std::size_t max_batch_texts = 2048;
inline constexpr std::size_t max_text_bytes = 65536;

// Why an input was refused: one fixed reason, e.g. "audio must be mono".
struct Rejected {
    std::string reason;

    // "input rejected: {reason}"
    std::string text() const { return "input rejected: " + reason; }
    friend bool operator==(const Rejected&, const Rejected&) = default;
};

// The cheap check run before the model is touched: the media type, the FLAC
// header (no audio frame is read) or the whole batch.
quor::Result<void, Rejected> validate(std::string_view media_type, std::span<const std::uint8_t> bytes);

// Decodes FLAC audio into samples scaled to [-1, 1). Refuses a bad header, a
// broken metadata block ("bad FLAC"), a frame that does not decode or bytes
// after the last frame ("bad FLAC frame"), and more samples than declared. A
// stream that ends early is returned as far as it goes.
quor::Result<std::vector<float>, Rejected> decode_flac(std::span<const std::uint8_t> bytes);

// Reads an embedding batch into its texts, in order. Texts are never
// normalised: one that is not already NFC is refused.
quor::Result<std::vector<std::string>, Rejected> parse_embed_batch(std::span<const std::uint8_t> bytes);

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::span<const std::uint8_t> bytes);

}  // namespace input
