/*
 * Rewrites text through one normaliser or a chain of them, built from JSON. make_normalizer holds
 * a table from type names to builders; a builder reads its fields and returns a Normalizer, and a
 * Sequence hands make_normalizer on for its own parts, so chains can nest. normalize takes the
 * string by value and returns the new one. A Sequence feeds the result of each part to the next,
 * which makes the order of parts matter, and a failing part ends the chain with its error.
 */
#include "runner/backends/hf_tokenizer/normalizer.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "runner/backends/hf_tokenizer/byte_level.h"
#include "runner/backends/hf_tokenizer/fields.h"
#include "runner/backends/hf_tokenizer/pattern.h"
#include "runner/backends/hf_tokenizer/text.h"

namespace hf_tokenizer {
namespace {

using Made = quor::Result<std::unique_ptr<Normalizer>, std::string>;

// Applies a per-character rewrite: f appends the replacement of one code point.
template <typename F>
std::string map_chars(std::string_view s, F&& f) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = text::decode_at(s, i);
        f(out, d.cp);
        i += d.len;
    }
    return out;
}

// The steps run in a fixed order: cleaning, spacing out ideographs, removing accents, lowercasing.
class Bert final : public Normalizer {
public:
    bool clean_text = true, chinese = true, strip_accents = true, lower = true;
    quor::Result<std::string, std::string> normalize(std::string s) const override {
        if (clean_text) {
            s = map_chars(s, [](std::string& out, char32_t c) {
                if (c == 0 || c == 0xfffd) return;
                // Tab, newline and carriage return are control characters, so they are recognised
                // before the test that drops characters and become plain spaces like other
                // whitespace.
                bool ws = c == '\t' || c == '\n' || c == '\r' || text::is_whitespace(c);
                if (!ws && text::is_other(c)) return;
                text::append_utf8(out, ws ? U' ' : c);
            });
        }
        if (chinese) {
            s = map_chars(s, [](std::string& out, char32_t c) {
                bool cjk = text::is_cjk_ideograph(c);
                // Spaces on both sides make each ideograph a word of its own for a later split at
                // whitespace.
                if (cjk) out.push_back(' ');
                text::append_utf8(out, c);
                if (cjk) out.push_back(' ');
            });
        }
        // Decomposition must come first: a composed "é" (U+00E9) is a letter, and NFD splits it
        // into "e" and the mark U+0301 that strip_marks removes.
        if (strip_accents) s = strip_marks(text::normalize(text::Form::nfd, s));
        if (lower) s = text::lowercase(s);
        return s;
    }
    static std::string strip_marks(std::string_view s) {
        return map_chars(s, [](std::string& out, char32_t c) {
            if (!text::is_nonspacing_mark(c)) text::append_utf8(out, c);
        });
    }
};

class Unicode final : public Normalizer {
public:
    explicit Unicode(text::Form f) : form_(f) {}
    quor::Result<std::string, std::string> normalize(std::string s) const override { return text::normalize(form_, s); }

private:
    text::Form form_;
};

class Lowercase final : public Normalizer {
public:
    quor::Result<std::string, std::string> normalize(std::string s) const override { return text::lowercase(s); }
};

class StripAccents final : public Normalizer {
public:
    // Removes only marks that are already separate; without a decomposing step before it, a
    // composed "é" passes unchanged.
    quor::Result<std::string, std::string> normalize(std::string s) const override { return Bert::strip_marks(s); }
};

class Strip final : public Normalizer {
public:
    bool left = true, right = true;
    quor::Result<std::string, std::string> normalize(std::string s) const override {
        // The part kept is [b, e). The right scan stops at b, so text made only of whitespace ends
        // up empty.
        std::size_t b = 0, e = s.size();
        while (left && b < e) {
            auto d = text::decode_at(s, b);
            if (!text::is_whitespace(d.cp)) break;
            b += d.len;
        }
        while (right && e > b) {
            // Steps back over continuation bytes to the lead byte of the last character, since
            // decoding has to start there.
            std::size_t k = e - 1;
            while (k > b && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
            if (!text::is_whitespace(text::decode_at(s, k).cp)) break;
            e = k;
        }
        return s.substr(b, e - b);
    }
};

class Replace final : public Normalizer {
public:
    Replace(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
    quor::Result<std::string, std::string> normalize(std::string s) const override {
        auto matches = QUOR_TRY(pattern_.find_all(s));
        std::string out;
        std::size_t at = 0;
        // Relies on matches in ascending order without overlap, as b - at would wrap otherwise.
        // With content "_", the matches (1,2) and (3,4) turn "a-b-c" into "a_b_c".
        for (auto [b, e] : matches) {
            out.append(s, at, b - at);
            out += content_;
            at = e;
        }
        out.append(s, at);
        return out;
    }

private:
    Pattern pattern_;
    std::string content_;
};

class Prepend final : public Normalizer {
public:
    explicit Prepend(std::string p) : prefix_(std::move(p)) {}
    // Empty text stays empty, so it does not turn into the prefix alone.
    quor::Result<std::string, std::string> normalize(std::string s) const override { return s.empty() ? s : prefix_ + s; }

private:
    std::string prefix_;
};

class ByteLevelNorm final : public Normalizer {
public:
    quor::Result<std::string, std::string> normalize(std::string s) const override { return byte_level::encode(s); }
};

class Sequence final : public Normalizer {
public:
    std::vector<std::unique_ptr<Normalizer>> parts;
    quor::Result<std::string, std::string> normalize(std::string s) const override {
        for (const auto& p : parts) s = QUOR_TRY(p->normalize(std::move(s)));
        return s;
    }
};

// A compiled character map: a double-array trie over UTF-8 keys whose values
// are offsets of NUL-terminated replacements. Rewrites each grapheme cluster
// as a whole when the map knows it, otherwise each of its characters.
class Precompiled final : public Normalizer {
public:
    std::vector<std::uint32_t> trie;
    std::string replacements;

    quor::Result<std::string, std::string> normalize(std::string s) const override {
        // ICU finds clusters in UTF-16, so b and e below index u and not s; each cluster is turned
        // back into UTF-8 for the trie.
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
        UErrorCode status = U_ZERO_ERROR;
        // The root locale keeps cluster boundaries independent of the host's language settings.
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        QUOR_CHECK(U_SUCCESS(status));
        it->setText(u);
        std::string out;
        for (int32_t b = it->first(), e = it->next(); e != icu::BreakIterator::DONE; b = e, e = it->next()) {
            std::string cluster;
            u.tempSubStringBetween(b, e).toUTF8String(cluster);
            // Clusters of six bytes or more go straight to the character loop; shorter ones do so
            // only when the map has no hit. An "e" followed by U+0301 is three bytes and is tried
            // whole.
            if (cluster.size() < 6) {
                if (auto r = transform(cluster)) {
                    out += *r;
                    continue;
                }
            }
            for (std::size_t i = 0; i < cluster.size();) {
                auto d = text::decode_at(cluster, i);
                std::string_view one(cluster.data() + i, d.len);
                auto r = transform(one);
                out += r ? *r : one;
                i += d.len;
            }
        }
        return out;
    }

private:
    // The replacement of the shortest key that begins `chunk`, if any.
    std::optional<std::string_view> transform(std::string_view chunk) const {
        // A unit keeps its child offset in the bits from 10 up, scaled by 256 when bit 9 is set:
        // 0xC00 gives 3 and 0xE00 gives 768.
        auto offset = [](std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
        if (trie.empty()) return std::nullopt;
        std::size_t pos = offset(trie[0]);
        for (unsigned char c : chunk) {
            pos ^= c;
            // Positions come from the definition's data, so each is checked before the trie is
            // read.
            if (pos >= trie.size()) return std::nullopt;
            std::uint32_t unit = trie[pos];
            // The low byte must equal the byte just followed. Bit 31 is part of the comparison, so
            // a unit that has it set never matches.
            if ((unit & ((1u << 31) | 0xffu)) != c) return std::nullopt;
            pos ^= offset(unit);
            if (pos >= trie.size()) return std::nullopt;
            // Bit 8 says that a key ends here; the unit at the new position then holds the offset
            // into replacements in its low 31 bits. Returning at once is what makes the shortest
            // key win.
            if ((unit >> 8) & 1u) {
                std::size_t at = trie[pos] & ((1u << 31) - 1);
                if (at >= replacements.size()) return std::nullopt;
                std::size_t end = replacements.find('\0', at);
                // A replacement with no closing NUL runs to the end of the data. The view points
                // into replacements, so it must not outlive this object.
                return std::string_view(replacements).substr(at, end == std::string::npos ? end : end - at);
            }
        }
        return std::nullopt;
    }
};

// Refuses whitespace and other characters outside the alphabet, data after "=", and more than two
// "=".
std::optional<std::string> base64_decode(std::string_view s) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (char ch : s) {
        int v = ch >= 'A' && ch <= 'Z' ? ch - 'A' : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
              : ch >= '0' && ch <= '9' ? ch - '0' + 52 : ch == '+' ? 62 : ch == '/' ? 63 : ch == '=' ? -2 : -1;
        if (v == -1 || (pad > 0 && v != -2)) return std::nullopt;
        if (v == -2) {
            ++pad;
            continue;
        }
        // Bits already written shift out at the top of acc. For "TWE=", the first 12 bits give "M"
        // and leave 4, six more give "a" and leave 2, which are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (pad > 2) return std::nullopt;
    return out;
}

Made make_precompiled(const json& j, const std::string& where) {
    auto data = QUOR_TRY(required_text(j, where, "precompiled_charsmap"));
    auto bytes = base64_decode(data);
    auto p = std::make_unique<Precompiled>();
    if (!bytes) return quor::Err(where + ".precompiled_charsmap: not base64");
    // An empty map is accepted: with no trie, transform finds nothing and characters are copied as
    // they are.
    if (bytes->empty()) return Made(std::move(p));
    // Assembles a little-endian value byte by byte, whatever the host's byte order.
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>((*bytes)[at + k]);
        return v;
    };
    if (bytes->size() < 4) return quor::Err(where + ".precompiled_charsmap: truncated");
    std::size_t trie_bytes = u32(0);
    // The size test above keeps size() - 4 from wrapping. A first field of 8 means two units, at
    // bytes 4 to 11, with the replacements from byte 12.
    if (trie_bytes % 4 != 0 || trie_bytes > bytes->size() - 4) return quor::Err(where + ".precompiled_charsmap: bad trie size");
    for (std::size_t at = 4; at < 4 + trie_bytes; at += 4) p->trie.push_back(u32(at));
    p->replacements = bytes->substr(4 + trie_bytes);
    return Made(std::move(p));
}

Made make_bert(const json& j, const std::string& where) {
    auto n = std::make_unique<Bert>();
    n->clean_text = QUOR_TRY(bool_field(j, where, "clean_text", true));
    n->chinese = QUOR_TRY(bool_field(j, where, "handle_chinese_chars", true));
    // Read before strip_accents, which takes this value as its default.
    n->lower = QUOR_TRY(bool_field(j, where, "lowercase", true));
    n->strip_accents = QUOR_TRY(bool_field(j, where, "strip_accents", n->lower));  // null: follows lowercase
    return Made(std::move(n));
}

Made make_strip(const json& j, const std::string& where) {
    auto n = std::make_unique<Strip>();
    n->left = QUOR_TRY(bool_field(j, where, "strip_left", true));
    n->right = QUOR_TRY(bool_field(j, where, "strip_right", true));
    return Made(std::move(n));
}

Made make_replace(const json& j, const std::string& where) {
    auto it = j.find("pattern");
    if (it == j.end()) return quor::Err(where + ".pattern: missing");
    // The path is put in front here because from_json is not given it.
    auto pattern = QUOR_TRY(Pattern::from_json(*it).map_error([&](std::string e) { return where + ".pattern: " + e; }));
    auto content = QUOR_TRY(required_text(j, where, "content"));
    return Made(std::make_unique<Replace>(std::move(pattern), std::move(content)));
}

Made make_prepend(const json& j, const std::string& where) {
    return Made(std::make_unique<Prepend>(QUOR_TRY(required_text(j, where, "prepend"))));
}

Made make_sequence(const json& j, const std::string& where) {
    auto seq = std::make_unique<Sequence>();
    seq->parts = QUOR_TRY(build_list<Normalizer>(j, where, "normalizers", make_normalizer));
    return Made(std::move(seq));
}

// Adapts a type without settings to the builder signature; the JSON is ignored.
template <typename T>
Made plain(const json&, const std::string&) {
    return Made(std::make_unique<T>());
}

template <text::Form F>
Made form(const json&, const std::string&) {
    return Made(std::make_unique<Unicode>(F));
}

}  // namespace

quor::Result<std::unique_ptr<Normalizer>, std::string> make_normalizer(const json& j, const std::string& where) {
    // Built once on first use; a new normaliser needs a builder with this signature and an entry
    // here.
    static const std::map<std::string, Builder<Normalizer>, std::less<>> builders = {
        {"BertNormalizer", make_bert},      {"Lowercase", plain<Lowercase>},
        {"NFC", form<text::Form::nfc>},     {"NFD", form<text::Form::nfd>},
        {"NFKC", form<text::Form::nfkc>},   {"NFKD", form<text::Form::nfkd>},
        {"StripAccents", plain<StripAccents>}, {"Strip", make_strip},
        {"Replace", make_replace},          {"Prepend", make_prepend},
        {"ByteLevel", plain<ByteLevelNorm>}, {"Precompiled", make_precompiled},
        {"Sequence", make_sequence},
    };
    return build_component(builders, j, where, "normalizer");
}

}  // namespace hf_tokenizer
