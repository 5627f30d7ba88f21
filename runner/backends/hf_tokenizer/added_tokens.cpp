/*
 * Cuts fixed-id tokens out of a text and hands back the remaining stretches as plain segments.
 * from_json reads the definitions, works out the text each token is matched by, and indexes tokens
 * by the first byte of that text. split then walks the input once, asking longest_at for a
 * candidate at each position and applying the word and whitespace rules to it. The index holds
 * positions into tokens_, so the two must stay in step.
 */
#include "runner/backends/hf_tokenizer/added_tokens.h"

#include <algorithm>
#include <limits>

#include "runner/backends/hf_tokenizer/fields.h"
#include "runner/backends/hf_tokenizer/normalizer.h"
#include "runner/backends/hf_tokenizer/text.h"

namespace hf_tokenizer {
namespace {

// The code point that ends just before byte `at`.
char32_t char_before(std::string_view s, std::size_t at) {
    // Needs at > 0. Bytes of the form 10xxxxxx continue a UTF-8 character, so the walk stops on
    // its first byte.
    std::size_t k = at - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
    return text::decode_at(s, k).cp;
}

bool word_char(char32_t c) { return c == '_' || text::is_alphanumeric(c); }

}  // namespace

quor::Result<AddedTokens, std::string> AddedTokens::from_json(const json& list, const std::string& where,
                                                            const Normalizer* normalizer) {
    AddedTokens out;
    if (list.is_null()) return out;
    if (!list.is_array()) return quor::Err(where + ": expected an array");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& t = list[i];
        const std::string at = where + "[" + std::to_string(i) + "]";
        if (!t.is_object()) return quor::Err(at + ": expected an object");
        AddedToken tok;
        auto id = t.find("id");
        // The range is checked on the 64-bit value, before the cast to 32 bits could silently cut
        // it.
        if (id == t.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return quor::Err(at + ".id: expected an id from 0 to 4294967295");
        tok.id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
        tok.content = QUOR_TRY(required_text(t, at, "content"));
        tok.single_word = QUOR_TRY(bool_field(t, at, "single_word", false));
        tok.lstrip = QUOR_TRY(bool_field(t, at, "lstrip", false));
        tok.rstrip = QUOR_TRY(bool_field(t, at, "rstrip", false));
        bool special = QUOR_TRY(bool_field(t, at, "special", false));
        // When the field is absent, special tokens are matched in the raw text and the others in
        // the normalised text.
        tok.normalized = QUOR_TRY(bool_field(t, at, "normalized", !special));
        tok.match = tok.normalized && normalizer ? QUOR_TRY(normalizer->normalize(tok.content)) : tok.content;
        out.tokens_.push_back(std::move(tok));
    }
    for (std::size_t i = 0; i < out.tokens_.size(); ++i) {
        const auto& c = out.tokens_[i].match;
        // An empty match has no first byte to index, and finding one in split would never move the
        // scan forward.
        if (!c.empty()) out.by_first_byte_[static_cast<unsigned char>(c[0])].push_back(i);
    }
    for (auto& v : out.by_first_byte_) {
        // Longest first lets longest_at return its first hit. The stable sort keeps definition
        // order among equal lengths, so the earlier of two identical matches wins.
        std::stable_sort(v.begin(), v.end(), [&](std::size_t a, std::size_t b) {
            return out.tokens_[a].match.size() > out.tokens_[b].match.size();
        });
    }
    return out;
}

std::optional<std::uint32_t> AddedTokens::id_of(std::string_view content) const {
    for (const auto& t : tokens_)
        if (t.content == content) return t.id;
    return std::nullopt;
}

std::optional<std::size_t> AddedTokens::longest_at(std::string_view s, std::size_t at, bool normalized) const {
    // The caller must keep at below s.size(), as split's loop does.
    for (std::size_t i : by_first_byte_[static_cast<unsigned char>(s[at])]) {
        const auto& t = tokens_[i];
        if (t.normalized == normalized && s.compare(at, t.match.size(), t.match) == 0) return i;
    }
    return std::nullopt;
}

// The segments are views into s, which must outlive them; joined in order they give back s.
std::vector<Segment> AddedTokens::split(std::string_view s, bool normalized) const {
    std::vector<Segment> out;
    std::size_t plain_from = 0;  // start of the text not yet handed out
    for (std::size_t at = 0; at < s.size();) {
        auto found = longest_at(s, at, normalized);
        if (!found) {
            // Advancing by whole characters keeps a match from starting inside one.
            at += text::decode_at(s, at).len;
            continue;
        }
        const auto& t = tokens_[*found];
        std::size_t start = at, stop = at + t.match.size();
        // Set before the word test, so a rejected match is stepped over; plain_from stays put, and
        // the text joins the next plain segment.
        at = stop;
        if (t.single_word && ((start > 0 && word_char(char_before(s, start))) ||
                              (stop < s.size() && word_char(text::decode_at(s, stop).cp))))
            continue;  // inside a word: the text stays plain
        while (t.lstrip && start > plain_from && text::is_whitespace(char_before(s, start))) {
            std::size_t k = start - 1;
            while (k > plain_from && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
            start = k;
        }
        while (t.rstrip && stop < s.size() && text::is_whitespace(text::decode_at(s, stop).cp))
            stop += text::decode_at(s, stop).len;
        if (start > plain_from) out.push_back({s.substr(plain_from, start - plain_from), std::nullopt});
        out.push_back({s.substr(start, stop - start), t.id});
        plain_from = at = stop;
    }
    if (plain_from < s.size()) out.push_back({s.substr(plain_from), std::nullopt});
    return out;
}

}  // namespace hf_tokenizer
