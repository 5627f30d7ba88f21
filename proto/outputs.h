// Job output documents: the transcript and the embed-result, their strict
// readers, the transcript writer, whitespace normalisation and the check that
// quor-core runs on every output a runner returns. Pure functions of their
// arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace quor_proto::outputs {

inline constexpr std::string_view transcript_media_type = "application/vnd.quor.transcript.v1+json";
inline constexpr std::string_view embed_result_media_type = "application/vnd.quor.embed-result.v1+json";

// Why an output was refused: one fixed code, in the order the checks run.
class OutputError {
public:
    enum class Code {
        unknown_content_type,
        transcript_schema,
        model_id_mismatch,
        segment_times,
        segment_order,
        segment_text_mismatch,
        embed_schema,
        dim_mismatch,
        embedding_dim,
        embedding_count,
        embedding_non_finite,
        embedding_norm,
    };

    OutputError() = default;
    explicit OutputError(Code c) : code_(c) {}

    Code code() const { return code_; }
    // The code as programs see it, e.g. "embed_schema".
    std::string_view code_text() const;
    // "output object invalid: embed_schema"
    std::string text() const;
    // OutputError("embed_schema")
    std::string debug() const;

    friend bool operator==(const OutputError&, const OutputError&) = default;

private:
    Code code_ = Code::unknown_content_type;
};

// What the caller expects of one output; model_id is borrowed for the call.
struct OutputExpectation {
    std::string_view model_id{};
    std::optional<std::uint64_t> expected_items{};  // number of input texts of an embedding job
    std::optional<double> max_seconds{};            // audio duration of a transcription job
};

struct TranscriptSegment {
    double start_s = 0.0;
    double end_s = 0.0;
    std::string text;

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct Transcript {
    std::string model_id;
    std::optional<std::string> language;  // none: unknown
    std::string text;
    std::vector<TranscriptSegment> segments;

    // Reads one transcript document (object or positional form) under the
    // strict reading rules; any failure gives transcript_schema.
    static quor::Result<Transcript, OutputError> read(std::span<const std::uint8_t> bytes);

    // Model id, segment times and order, and the segments' words against
    // text; the first failing rule decides. max_seconds may be infinite.
    quor::Result<void, OutputError> check(std::string_view expected_model_id, double max_seconds) const;

    // The compact document, keys in their fixed order; language only when known.
    std::string to_json() const;

    friend bool operator==(const Transcript&, const Transcript&) = default;
};

struct EmbedResult {
    std::string model_id;
    std::uint64_t dim = 0;
    std::vector<std::vector<double>> embeddings;

    // Reads one embed-result document (object or positional form) under the
    // strict reading rules; any failure gives embed_schema.
    static quor::Result<EmbedResult, OutputError> read(std::span<const std::uint8_t> bytes);

    friend bool operator==(const EmbedResult&, const EmbedResult&) = default;
};

// Splits text at runs of Unicode White_Space and joins the words with one
// space. Bytes that are not valid UTF-8 are kept as parts of words.
std::string norm_ws(std::string_view text);

// Checks one runner output of the given media type against the expectation.
// Conforms, or the first failing rule's code. Never ends the process.
quor::Result<void, OutputError> check_output(std::string_view media_type, std::span<const std::uint8_t> bytes,
                                             const OutputExpectation& expectation);

}  // namespace quor_proto::outputs
