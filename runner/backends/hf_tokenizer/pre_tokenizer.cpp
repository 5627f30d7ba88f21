/*
 * Cuts text pieces into words according to a JSON description. make_pre_tokenizer picks a builder
 * by type, and the resulting object rewrites the caller's vector of pieces in place. Nearly all
 * splitting runs through split_each: a finder reports match ranges, parts_of adds the gaps between
 * them, and cut decides by Behavior which ranges survive or merge. Metaspace and ByteLevel also
 * change the text itself, so later stages in a Sequence see the changed text. Offsets are bytes
 * within the current piece, not within the original input.
 */
#include "runner/backends/hf_tokenizer/pre_tokenizer.h"

#include <functional>
#include <map>

#include "runner/backends/hf_tokenizer/byte_level.h"
#include "runner/backends/hf_tokenizer/fields.h"
#include "runner/backends/hf_tokenizer/pattern.h"
#include "runner/backends/hf_tokenizer/text.h"

namespace hf_tokenizer {
namespace {

using Made = quor::Result<std::unique_ptr<PreTokenizer>, std::string>;
using Done = quor::Result<void, std::string>;

// What happens to the matched parts when a piece is split.
enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// The fallback goes through the same table as a configured name, so it must be spelled like one of
// the keys. Matching is case-sensitive.
quor::Result<Behavior, std::string> behavior_field(const json& j, const std::string& where, const char* fallback) {
    static const std::map<std::string, Behavior, std::less<>> names = {
        {"Removed", Behavior::removed},
        {"Isolated", Behavior::isolated},
        {"MergedWithPrevious", Behavior::merged_with_previous},
        {"MergedWithNext", Behavior::merged_with_next},
        {"Contiguous", Behavior::contiguous},
    };
    auto name = QUOR_TRY(text_field(j, where, "behavior", std::string(fallback)));
    auto it = names.find(*name);
    if (it == names.end()) return quor::Err(where + ".behavior: unknown behavior \"" + *name + "\"");
    return it->second;
}

struct Part {
    Range range;
    bool match;
};

// Lays matches and the gaps between them over [0, size), in order.
std::vector<Part> parts_of(const std::vector<Range>& matches, std::size_t size) {
    std::vector<Part> parts;
    std::size_t at = 0;
    // Matches must be sorted, non-empty and non-overlapping. For [1, 2) and [2, 3) in size 4 the
    // parts are gap [0, 1), the two matches, then gap [3, 4). Adjacent matches stay separate,
    // which the merging behaviours rely on.
    for (auto m : matches) {
        if (m.first > at) parts.push_back({{at, m.first}, false});
        parts.push_back({m, true});
        at = m.second;
    }
    if (at < size) parts.push_back({{at, size}, false});
    return parts;
}

// The ranges a piece is cut into under `b`.
std::vector<Range> cut(const std::vector<Part>& parts, Behavior b) {
    std::vector<Range> out;
    bool previous_match = false;
    switch (b) {
        case Behavior::removed:
            for (const auto& p : parts)
                if (!p.match) out.push_back(p.range);
            return out;
        case Behavior::isolated:
            for (const auto& p : parts) out.push_back(p.range);
            return out;
        case Behavior::merged_with_previous:
            for (const auto& p : parts) {
                // Only the first match after a gap joins the piece before it; a match following
                // another match starts its own piece. "a--b" split at each "-" gives "a-", "-",
                // "b". A leading match has nothing to join and stands alone.
                if (p.match && !previous_match && !out.empty()) out.back().second = p.range.second;
                else out.push_back(p.range);
                previous_match = p.match;
            }
            return out;
        case Behavior::merged_with_next:
            // The same rule run from the right, so a match joins the gap that follows it: "a--b"
            // gives "a", "-", "-b". Ranges are collected last to first and reversed at the end.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
                if (it->match && !previous_match && !out.empty()) out.back().first = it->range.first;
                else out.push_back(it->range);
                previous_match = it->match;
            }
            std::reverse(out.begin(), out.end());
            return out;
        case Behavior::contiguous:
            for (std::size_t i = 0; i < parts.size(); ++i) {
                // Neighbours of the same kind fuse, so "a--b" gives "a", "--", "b". The i > 0 test
                // keeps the initial previous_match from being taken for a real neighbour.
                if (i > 0 && parts[i].match == previous_match) out.back().second = parts[i].range.second;
                else out.push_back(parts[i].range);
                previous_match = parts[i].match;
            }
            return out;
    }
    return out;
}

// Splits every piece at the ranges `find` reports for it. Inverted, the
// reported ranges count as the plain parts and the rest as the matches.
template <typename Find>
Done split_each(std::vector<Piece>& pieces, Behavior b, Find&& find, bool invert = false) {
    std::vector<Piece> out;
    for (auto& piece : pieces) {
        std::vector<Range> matches = QUOR_TRY(find(piece.text));
        auto parts = parts_of(matches, piece.text.size());
        // Flipping happens after the gaps are laid out, so ranges and their order stay the same
        // and only their roles change.
        if (invert)
            for (auto& p : parts) p.match = !p.match;
        for (auto [first, last] : cut(parts, b)) {
            // Only a cut at offset 0 of a starting piece keeps at_start. If " a" loses its space,
            // "a" begins at 1 and no longer counts as the start.
            if (last > first) out.push_back({piece.text.substr(first, last - first), piece.at_start && first == 0});
        }
    }
    // Assigned only after every piece succeeded, so a failing finder leaves the caller's pieces as
    // they were.
    pieces = std::move(out);
    return {};
}

// Every character for which pred holds, as one match each.
template <typename Pred>
auto each_char(Pred pred) {
    return [pred](const std::string& s) -> quor::Result<std::vector<Range>, std::string> {
        std::vector<Range> out;
        for (std::size_t i = 0; i < s.size();) {
            // decode_at yields a length of at least 1 even for malformed bytes, which guarantees
            // that the loop advances.
            auto d = text::decode_at(s, i);
            if (pred(d.cp)) out.emplace_back(i, i + d.len);
            i += d.len;
        }
        return out;
    };
}

class CharSplit final : public PreTokenizer {
public:
    CharSplit(std::function<bool(char32_t)> pred, Behavior b) : pred_(std::move(pred)), b_(b) {}
    Done split(std::vector<Piece>& pieces) const override { return split_each(pieces, b_, each_char(pred_)); }

private:
    std::function<bool(char32_t)> pred_;
    Behavior b_;
};

class Bert final : public PreTokenizer {
public:
    Done split(std::vector<Piece>& pieces) const override {
        // "hi, you" first becomes "hi,", "you" and then "hi", ",", "you": whitespace disappears,
        // while each punctuation character survives as its own piece.
        QUOR_TRY(split_each(pieces, Behavior::removed, each_char(text::is_whitespace)));
        return split_each(pieces, Behavior::isolated, each_char(text::is_punctuation));
    }
};

class PatternSplit final : public PreTokenizer {
public:
    PatternSplit(Pattern p, Behavior b, bool invert) : pattern_(std::move(p)), b_(b), invert_(invert) {}
    Done split(std::vector<Piece>& pieces) const override {
        return split_each(pieces, b_, [this](const std::string& s) { return pattern_.find_all(s); }, invert_);
    }

private:
    Pattern pattern_;
    Behavior b_;
    bool invert_;
};

class Metaspace final : public PreTokenizer {
public:
    std::string replacement;
    enum class Prepend { always, first, never } prepend = Prepend::always;
    bool split_words = true;

    Done split(std::vector<Piece>& pieces) const override {
        for (auto& piece : pieces) {
            std::string s;
            for (char c : piece.text) {
                // Only the ASCII space is replaced; tabs, newlines and other whitespace stay in
                // the text.
                if (c == ' ') s += replacement;
                else s += c;
            }
            // at_start matters only for the first scheme: it keeps the marker off pieces from the
            // middle of the input, where always would add one to each.
            bool add = prepend == Prepend::always || (prepend == Prepend::first && piece.at_start);
            // Text that already begins with the marker, perhaps from a leading space, does not get
            // a second one.
            if (add && s.compare(0, replacement.size(), replacement) != 0) s = replacement + s;
            piece.text = std::move(s);
        }
        if (!split_words) return {};
        Pattern marker = QUOR_TRY(Pattern::literal(replacement));
        // The marker stays attached to the word it introduces: "Hello world" becomes
        // "▁Hello▁world" and is cut into "▁Hello", "▁world".
        return split_each(pieces, Behavior::merged_with_next, [&](const std::string& s) { return marker.find_all(s); });
    }
};

class ByteLevel final : public PreTokenizer {
public:
    bool add_prefix_space = true;
    std::optional<Pattern> words;  // the word split, unless turned off

    Done split(std::vector<Piece>& pieces) const override {
        for (auto& piece : pieces) {
            // Applies to every piece, not just the one at the start of the input. An empty piece
            // becomes a single space.
            if (add_prefix_space && piece.text.compare(0, 1, " ") != 0) piece.text = " " + piece.text;
        }
        if (words) {
            QUOR_TRY(split_each(pieces, Behavior::isolated, [&](const std::string& s) { return words->find_all(s); }));
        }
        // Encoding comes last because the prefix test and the word split must see the plain text,
        // not its encoded form.
        for (auto& piece : pieces) piece.text = byte_level::encode(piece.text);
        return {};
    }
};

class Sequence final : public PreTokenizer {
public:
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    Done split(std::vector<Piece>& pieces) const override {
        // Each stage works on the output of the one before, so order matters. The first error
        // stops the chain, and changes by earlier stages remain in pieces.
        for (const auto& p : parts) QUOR_TRY(p->split(pieces));
        return {};
    }
};

// Word characters of the whitespace pre-tokeniser: letters, marks, decimal
// digits, connector punctuation and the joiners.
constexpr const char* word_regex = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]+|[^\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\s]+)";

Made make_whitespace(const json&, const std::string&) {
    auto p = QUOR_TRY(Pattern::regex(word_regex));
    // The regex finds the words, so inversion makes the whitespace between them the part to
    // remove. Removal does not join neighbours: "Hi, you" gives "Hi", ",", "you", with the comma
    // still apart from "Hi".
    return Made(std::make_unique<PatternSplit>(std::move(p), Behavior::removed, /*invert=*/true));
}

Made make_whitespace_split(const json&, const std::string&) {
    return Made(std::make_unique<CharSplit>(text::is_whitespace, Behavior::removed));
}

Made make_bert(const json&, const std::string&) { return Made(std::make_unique<Bert>()); }

Made make_punctuation(const json& j, const std::string& where) {
    auto b = QUOR_TRY(behavior_field(j, where, "Isolated"));
    return Made(std::make_unique<CharSplit>(text::is_punctuation, b));
}

Made make_digits(const json& j, const std::string& where) {
    bool individual = QUOR_TRY(bool_field(j, where, "individual_digits", false));
    // Each digit is reported as its own match, so the behaviour alone decides the grouping: "a12b"
    // gives "a", "1", "2", "b" when individual, otherwise "a", "12", "b".
    return Made(std::make_unique<CharSplit>(text::is_numeric, individual ? Behavior::isolated : Behavior::contiguous));
}

Made make_char_delimiter(const json& j, const std::string& where) {
    auto d = QUOR_TRY(required_text(j, where, "delimiter"));
    // The empty test must come first, since decode_at reads the byte at its index. A length short
    // of the whole string means more than one character follows.
    if (d.empty() || text::decode_at(d, 0).len != d.size()) return quor::Err(where + ".delimiter: expected one character");
    char32_t c = text::decode_at(d, 0).cp;
    return Made(std::make_unique<CharSplit>([c](char32_t x) { return x == c; }, Behavior::removed));
}

Made make_split(const json& j, const std::string& where) {
    auto it = j.find("pattern");
    if (it == j.end()) return quor::Err(where + ".pattern: missing");
    // Pattern errors carry no location of their own, so the path of the field is put in front
    // here.
    auto pattern = QUOR_TRY(Pattern::from_json(*it).map_error([&](std::string e) { return where + ".pattern: " + e; }));
    auto b = QUOR_TRY(behavior_field(j, where, "Removed"));
    bool invert = QUOR_TRY(bool_field(j, where, "invert", false));
    return Made(std::make_unique<PatternSplit>(std::move(pattern), b, invert));
}

Made make_metaspace(const json& j, const std::string& where) {
    auto m = std::make_unique<Metaspace>();
    m->replacement = *QUOR_TRY(text_field(j, where, "replacement", std::string("\u2581")));
    // An empty replacement would delete every space and leave split no marker to cut at.
    if (m->replacement.empty()) return quor::Err(where + ".replacement: empty");
    m->split_words = QUOR_TRY(bool_field(j, where, "split", true));
    // When prepend_scheme is present it decides alone, and add_prefix_space is not read.
    auto scheme = QUOR_TRY(text_field(j, where, "prepend_scheme"));
    if (!scheme) {  // older definitions say it with a flag
        m->prepend = QUOR_TRY(bool_field(j, where, "add_prefix_space", true)) ? Metaspace::Prepend::always
                                                                            : Metaspace::Prepend::never;
    } else if (*scheme == "always" || *scheme == "first" || *scheme == "never") {
        m->prepend = *scheme == "always" ? Metaspace::Prepend::always
                   : *scheme == "first"  ? Metaspace::Prepend::first
                                         : Metaspace::Prepend::never;
    } else {
        return quor::Err(where + ".prepend_scheme: unknown scheme \"" + *scheme + "\"");
    }
    return Made(std::move(m));
}

Made make_byte_level(const json& j, const std::string& where) {
    auto b = std::make_unique<ByteLevel>();
    b->add_prefix_space = QUOR_TRY(bool_field(j, where, "add_prefix_space", true));
    // With use_regex off, words stays empty and the pieces are encoded without being cut.
    if (QUOR_TRY(bool_field(j, where, "use_regex", true))) b->words = QUOR_TRY(Pattern::regex(byte_level::split_regex));
    return Made(std::move(b));
}

Made make_sequence(const json& j, const std::string& where) {
    auto seq = std::make_unique<Sequence>();
    seq->parts = QUOR_TRY(build_list<PreTokenizer>(j, where, "pretokenizers", make_pre_tokenizer));
    return Made(std::move(seq));
}

}  // namespace

quor::Result<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(const json& j, const std::string& where) {
    // The table is filled before a builder runs, so make_sequence can re-enter this function for
    // nested definitions.
    static const std::map<std::string, Builder<PreTokenizer>, std::less<>> builders = {
        {"BertPreTokenizer", make_bert},       {"Whitespace", make_whitespace},
        {"WhitespaceSplit", make_whitespace_split}, {"Punctuation", make_punctuation},
        {"Digits", make_digits},               {"CharDelimiterSplit", make_char_delimiter},
        {"Split", make_split},                 {"Metaspace", make_metaspace},
        {"ByteLevel", make_byte_level},        {"Sequence", make_sequence},
    };
    return build_component(builders, j, where, "pre-tokenizer");
}

}  // namespace hf_tokenizer
