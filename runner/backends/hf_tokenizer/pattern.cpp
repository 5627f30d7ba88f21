/*
 * Finds the byte ranges that a literal or a PCRE2 regular expression matches in a text. The
 * factories fill either the literal or the compiled code, and find_all takes the regex path when
 * code is present. Malformed definitions and expressions are refused while the pattern is built,
 * which leaves only engine errors for match time. Copies of a Pattern share one compiled
 * expression, freed with the last of them.
 */
#include "runner/backends/hf_tokenizer/pattern.h"

// Must come before the include: 8 selects the byte-wise API, so offsets count bytes as std::string
// does.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include "runner/backends/hf_tokenizer/text.h"

namespace hf_tokenizer {

struct Pattern::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

quor::Result<Pattern, std::string> Pattern::from_json(const nlohmann::json& j) {
    if (j.is_object() && j.size() == 1) {
        if (auto s = j.find("String"); s != j.end() && s->is_string()) return literal(s->get<std::string>());
        if (auto r = j.find("Regex"); r != j.end() && r->is_string()) return regex(r->get<std::string>());
    }
    return quor::Err(std::string("pattern must be {\"String\": …} or {\"Regex\": …}"));
}

quor::Result<Pattern, std::string> Pattern::literal(std::string text) {
    Pattern p;
    p.literal_ = std::move(text);
    return p;
}

quor::Result<Pattern, std::string> Pattern::regex(const std::string& expression) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                     PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        return quor::Err("invalid regex " + nlohmann::json(expression).dump() + ": " +
                         reinterpret_cast<const char*>(msg) + " at offset " + std::to_string(offset));
    }
    Pattern p;
    p.code_ = std::make_shared<Code>();
    p.code_->code = code;
    return p;
}

quor::Result<std::vector<Range>, std::string> Pattern::find_all(std::string_view s) const {
    std::vector<Range> out;
    if (!code_) {
        // An empty literal would be found again at the same offset without end, so it counts as no
        // match.
        if (literal_.empty()) return out;
        // The search resumes after the whole match, so "aa" in "aaa" gives only [0, 2).
        for (std::size_t at = s.find(literal_); at != std::string_view::npos; at = s.find(literal_, at + literal_.size()))
            out.emplace_back(at, at + literal_.size());
        return out;
    }
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
    std::size_t start = 0;
    while (start <= s.size()) {
        // The whole text is passed with an offset, so lookbehind and anchors still see what
        // precedes start.
        int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, PCRE2_NO_UTF_CHECK,
                             md.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(rc, msg, sizeof msg);
            return quor::Err(std::string("regex match failed: ") + reinterpret_cast<const char*>(msg));
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        if (ov[1] > ov[0]) {
            out.emplace_back(ov[0], ov[1]);
            start = ov[1];
        } else {  // an empty match: step over one character
            if (ov[0] >= s.size()) break;
            // Without this step the same empty match would repeat for ever. With x* on "éx", the
            // empty match at 0 moves start to 2, past both bytes of é, and [2, 3) is found.
            start = ov[0] + text::decode_at(s, ov[0]).len;
        }
    }
    return out;
}

}  // namespace hf_tokenizer
