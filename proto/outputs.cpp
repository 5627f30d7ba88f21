/*
 * Decides whether one runner output conforms to what the caller expects. check_output picks the
 * strict reader by media type, turns the bytes into a record and hands that record to
 * Transcript::check or check_embed_result. The rules run in a fixed order, and the first one
 * broken supplies the code in the returned OutputError. No state is kept between calls.
 */
#include "proto/outputs.h"

#include <array>
#include <cmath>
#include <limits>

namespace quor_proto::outputs {
namespace {

using Code = OutputError::Code;

// Indexed by the numeric value of Code, so the texts must stay in the enum's order and a new code
// needs its text at the same position.
constexpr std::array<std::string_view, 12> code_texts{
    "unknown_content_type", "transcript_schema",  "model_id_mismatch", "segment_times",
    "segment_order",        "segment_text_mismatch", "embed_schema",   "dim_mismatch",
    "embedding_dim",        "embedding_count",    "embedding_non_finite", "embedding_norm",
};

quor::Err<OutputError> fail(Code c) { return quor::Err(OutputError(c)); }

// Length in bytes of the White_Space character that starts at s[i], or 0.
// All White_Space characters above ASCII start with a lead byte, so a match
// can never begin inside another character.
std::size_t space_at(std::string_view s, std::size_t i) {
    // Positions past the end read as 0, which matches no byte tested below, so a sequence cut off
    // by the end of the text counts as no whitespace.
    const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned b0 = at(0);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;     // U+1680
    if (b0 == 0xE2 && at(1) == 0x80) {
        const unsigned b2 = at(2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    }
    if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

quor::Result<void, OutputError> check_embed_result(const EmbedResult& e, const OutputExpectation& x) {
    if (e.model_id != x.model_id) return fail(Code::model_id_mismatch);
    if (e.dim == 0) return fail(Code::dim_mismatch);
    for (const auto& v : e.embeddings) {
        if (v.size() != e.dim) return fail(Code::embedding_dim);
    }
    if (x.expected_items && e.embeddings.size() != *x.expected_items) return fail(Code::embedding_count);
    // Sizes are settled by now, so this pass looks only at values. {0.6, 0.8} has length 1.0 and
    // passes; {0.6, 0.6} has about 0.85 and is refused.
    for (const auto& v : e.embeddings) {
        double sum = 0.0;
        for (const double d : v) {
            if (!std::isfinite(d)) return fail(Code::embedding_non_finite);
            sum += d * d;
        }
        if (std::fabs(std::sqrt(sum) - 1.0) > 0.1) return fail(Code::embedding_norm);
    }
    return {};
}

}  // namespace

std::string_view OutputError::code_text() const { return code_texts[static_cast<std::size_t>(code_)]; }

std::string OutputError::text() const { return "output object invalid: " + std::string(code_text()); }

std::string OutputError::debug() const { return "OutputError(\"" + std::string(code_text()) + "\")"; }

std::string norm_ws(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;  // whitespace seen since the last word byte
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = space_at(text, i)) {
            gap = true;
            i += n;
            continue;
        }
        // The space waits for the next word byte, so leading and trailing whitespace vanish and a
        // run of any length gives one space.
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += text[i++];
    }
    return out;
}

quor::Result<void, OutputError> Transcript::check(std::string_view expected_model_id, double max_seconds) const {
    if (model_id != expected_model_id) return fail(Code::model_id_mismatch);
    double previous_start = 0.0;
    for (const auto& s : segments) {
        // The end may pass max_seconds by one second: with a limit of 10, an end of 10.9 passes
        // and 11.5 does not. NaN makes every comparison false, so only the isfinite tests catch
        // it.
        if (!std::isfinite(s.start_s) || s.end_s > max_seconds + 1.0 || s.start_s > s.end_s || s.start_s < 0.0 ||
            !std::isfinite(s.end_s)) {
            return fail(Code::segment_times);
        }
        // Equal starts and overlapping segments pass; only a start before the previous one is
        // refused.
        if (previous_start > s.start_s) return fail(Code::segment_order);
        previous_start = s.start_s;
    }
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += segments[i].text;
    }
    // Differences in spacing don't count, but a word split across two segments gains a space in
    // joined and no longer matches.
    if (norm_ws(joined) != norm_ws(text)) return fail(Code::segment_text_mismatch);
    return {};
}

quor::Result<void, OutputError> check_output(std::string_view media_type, std::span<const std::uint8_t> bytes,
                                             const OutputExpectation& expectation) {
    if (media_type == transcript_media_type) {
        auto t = Transcript::read(bytes);
        if (!t) return quor::Err(t.error());
        return t->check(expectation.model_id,
                        expectation.max_seconds.value_or(std::numeric_limits<double>::infinity()));
    }
    if (media_type == embed_result_media_type) {
        auto e = EmbedResult::read(bytes);
        if (!e) return quor::Err(e.error());
        return check_embed_result(*e, expectation);
    }
    return fail(Code::unknown_content_type);
}

}  // namespace quor_proto::outputs
