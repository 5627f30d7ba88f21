/*
 * Turns single words into vocabulary ids with one of four algorithms: greedy longest match,
 * whole-word lookup, ranked pair merging or best-scoring segmentation. make_model picks a builder
 * by the definition's type; the builder checks the JSON fields and fills a model, which tokenize
 * and token_to_id then only read. Field errors surface while building and start with the JSON path
 * in where, which the models keep for their own messages. A named unknown token that the
 * vocabulary lacks surfaces only in tokenize, when a word needs it.
 */
#include "runner/backends/hf_tokenizer/model.h"

#include <cstdio>
#include <limits>
#include <map>
#include <queue>
#include <unordered_map>

#include "runner/backends/hf_tokenizer/fields.h"
#include "runner/backends/hf_tokenizer/text.h"

namespace hf_tokenizer {
namespace {

using Made = quor::Result<std::unique_ptr<Model>, std::string>;
using Done = quor::Result<void, std::string>;

// Together with equal_to<> this lets find take a string_view without building a std::string for
// each probe, of which the models make many per word.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

std::optional<std::uint32_t> lookup(const Vocab& v, std::string_view token) {
    auto it = v.find(token);
    if (it == v.end()) return std::nullopt;
    return it->second;
}

// The range is checked on 64 bits before the cast, so 4294967296 is refused instead of wrapping to
// 0.
quor::Result<std::uint32_t, std::string> token_id(const json& j, const std::string& where) {
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return quor::Err(where + ": expected an id from 0 to 4294967295");
    return static_cast<std::uint32_t>(j.get<std::uint64_t>());
}

// A {token: id} vocabulary.
quor::Result<Vocab, std::string> vocab_object(const json& j, const std::string& where) {
    auto it = j.find("vocab");
    if (it == j.end() || !it->is_object()) return quor::Err(field_error(where, "vocab", "an object of token ids"));
    Vocab v;
    v.reserve(it->size());
    for (auto e = it->begin(); e != it->end(); ++e) v[e.key()] = QUOR_TRY(token_id(e.value(), where + ".vocab"));
    return v;
}

// The ids of "<0xXX>" tokens for every byte of s, if the vocabulary has them all.
std::optional<std::vector<std::uint32_t>> byte_tokens(const Vocab& v, std::string_view s) {
    // All or nothing: for "é", bytes C3 A9, both "<0xC3>" and "<0xA9>" must exist, in upper-case
    // hex. One missing token discards the ids already gathered.
    std::vector<std::uint32_t> ids;
    for (unsigned char b : s) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        auto id = lookup(v, name);
        if (!id) return std::nullopt;
        ids.push_back(*id);
    }
    return ids;
}

Fail lacks_unknown(const std::string& where, const std::string& unk) {
    return where + ": the vocabulary lacks the unknown token \"" + unk + "\"";
}

// Greedy longest match from the left, without backtracking. With "un" and "##able" in the
// vocabulary, "unable" is tried whole, then shortened to "un"; the rest is looked up as "##able"
// and found at once.
class WordPiece final : public Model {
public:
    Vocab vocab;
    std::string unk, prefix, where;
    std::size_t max_chars = 100;

    Done tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        // Kept apart from ids until the whole word is covered, because one unmatched stretch turns
        // the entire word into a single unknown id and the pieces found before it must not remain.
        std::vector<std::uint32_t> pieces;
        bool unknown = text::char_count(word) > max_chars;
        for (std::size_t start = 0; start < word.size() && !unknown;) {
            std::size_t end = word.size();
            std::optional<std::uint32_t> found;
            while (end > start && !found) {
                std::string piece = start > 0 ? prefix : std::string();
                piece.append(word.substr(start, end - start));
                found = lookup(vocab, piece);
                // Drops one whole character: continuation bytes (10xxxxxx) are stepped over, so
                // the shortened piece ends on a character boundary. Reaching start means that not
                // even one character matched.
                if (!found) do --end; while (end > start && (static_cast<unsigned char>(word[end]) & 0xc0) == 0x80);
            }
            if (!found) unknown = true;
            else pieces.push_back(*found), start = end;
        }
        if (!unknown) {
            ids.insert(ids.end(), pieces.begin(), pieces.end());
            return {};
        }
        auto id = lookup(vocab, unk);
        if (!id) return quor::Err(lacks_unknown(where, unk));
        ids.push_back(*id);
        return {};
    }
    std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return lookup(vocab, t); }
};

// Looks the whole word up, then the unknown token; it fails only when the vocabulary has neither.
class WordLevel final : public Model {
public:
    Vocab vocab;
    std::string unk, where;
    Done tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        auto id = lookup(vocab, word);
        if (!id) id = lookup(vocab, unk);
        if (!id) return quor::Err(lacks_unknown(where, unk));
        ids.push_back(*id);
        return {};
    }
    std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return lookup(vocab, t); }
};

class Bpe final : public Model {
public:
    // rank is the rule's position in the definition, lower applied first; id is the token that the
    // joined pair becomes.
    struct Merge {
        std::uint32_t rank, id;
    };
    Vocab vocab;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Merge> merges;
    // Without a value, characters outside the vocabulary are dropped without an error, unless
    // byte_fallback finds tokens for them.
    std::optional<std::string> unk;
    std::string prefix, suffix, where;
    bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

    Done tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        // A word that is itself a vocabulary entry becomes that one id; other words go through the
        // merges as usual. The lookup uses the bare word, without prefix or suffix.
        if (ignore_merges) {
            if (auto id = lookup(vocab, word)) return ids.push_back(*id), Done();
        }
        auto symbols = QUOR_TRY(initial_symbols(word));
        merge_all(symbols);
        ids.insert(ids.end(), symbols.begin(), symbols.end());
        return {};
    }
    std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return lookup(vocab, t); }

private:
    // One symbol per character (with the word's prefix and suffix marks), byte
    // tokens or the unknown token for characters outside the vocabulary.
    quor::Result<std::vector<std::uint32_t>, std::string> initial_symbols(std::string_view word) const {
        std::vector<std::uint32_t> out;
        bool previous_unknown = false;
        for (std::size_t i = 0; i < word.size();) {
            auto len = text::decode_at(word, i).len;
            // Marks depend on position: with suffix "</w>" and no prefix, "low" is looked up as
            // "l", "o", "w</w>". A one-character word gets the suffix but not the prefix.
            std::string s = i > 0 ? prefix : std::string();
            s.append(word.substr(i, len));
            if (i + len == word.size()) s += suffix;
            auto id = lookup(vocab, s);
            auto bytes = !id && byte_fallback ? byte_tokens(vocab, word.substr(i, len)) : std::nullopt;
            i += len;
            if (id) out.push_back(*id);
            if (bytes) out.insert(out.end(), bytes->begin(), bytes->end());
            if (id || bytes) {
                previous_unknown = false;
                continue;
            }
            if (!unk) continue;  // without an unknown token such characters have no ids
            auto unk_id = lookup(vocab, *unk);
            if (!unk_id) return quor::Err(lacks_unknown(where, *unk));
            // With fuse_unk a run of unknown characters yields one id; a known character or a
            // byte-token result in between ends the run.
            if (!(fuse_unk && previous_unknown)) out.push_back(*unk_id);
            previous_unknown = true;
        }
        return out;
    }

    // Applies the merges by rank, the leftmost pair first among equal ranks.
    void merge_all(std::vector<std::uint32_t>& ids) const {
        // A doubly linked list laid over a vector: a merge keeps the left symbol's slot and marks
        // the right one dead, so indices held in the queue stay valid and slot order remains text
        // order.
        struct Sym {
            std::uint32_t id;
            std::size_t prev, next;  // neighbours; npos at the ends
            bool alive = true;
        };
        constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
        std::vector<Sym> syms;
        for (std::size_t i = 0; i < ids.size(); ++i)
            syms.push_back({ids[i], i == 0 ? none : i - 1, i + 1 == ids.size() ? none : i + 1});
        // A proposed merge with the ids it was based on, so that a later change to either symbol
        // can be noticed. Ordering by std::greater puts the lowest rank, then the leftmost slot,
        // on top of the queue.
        struct Cand {
            std::uint32_t rank;
            std::size_t left;
            std::uint32_t left_id, right_id, new_id;
            bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
        };
        std::priority_queue<Cand, std::vector<Cand>, std::greater<>> queue;
        auto offer = [&](std::size_t l) {
            if (l == none || syms[l].next == none) return;
            auto it = merges.find({syms[l].id, syms[syms[l].next].id});
            if (it != merges.end()) queue.push({it->second.rank, l, syms[l].id, syms[syms[l].next].id, it->second.id});
        };
        for (std::size_t i = 0; i < syms.size(); ++i) offer(i);
        while (!queue.empty()) {
            Cand c = queue.top();
            queue.pop();
            Sym& l = syms[c.left];
            // Entries are not removed when a merge outdates them, so each is checked on popping.
            // For symbols a b c where b c merges first, the queued a b finds the joined id in
            // place of b and is skipped.
            if (!l.alive || l.id != c.left_id || l.next == none || syms[l.next].id != c.right_id) continue;
            Sym& r = syms[l.next];
            r.alive = false;
            l.id = c.new_id;
            l.next = r.next;
            if (r.next != none) syms[r.next].prev = c.left;
            // Only the two pairs touching the new symbol have changed. With rules for b c and a
            // bc, joining b c makes the left offer queue a bc, which then gives abc.
            offer(l.prev);
            offer(c.left);
        }
        ids.clear();
        for (const auto& s : syms)
            if (s.alive) ids.push_back(s.id);
    }
};

// Finds the segmentation with the highest sum of piece scores by dynamic programming over byte
// positions.
class Unigram final : public Model {
public:
    Vocab vocab;
    std::vector<double> scores;
    std::optional<std::uint32_t> unk_id;
    std::size_t longest = 0;  // bytes of the longest piece
    double unk_score = 0;
    bool byte_fallback = false;
    std::string where;

    Done tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        // best[p] describes the best way found to cover the first p bytes: its last piece begins
        // at start, and score is the total up to p. set tells a reached position from the initial
        // zeros.
        struct Node {
            std::uint32_t id = 0;
            std::size_t start = 0;
            double score = 0;
            bool set = false;
            bool unknown = false;
        };
        std::vector<Node> best(word.size() + 1);
        best[0].set = true;
        for (std::size_t start = 0; start < word.size();) {
            std::size_t char_len = text::decode_at(word, start).len;
            double base = best[start].score;
            bool single = false;
            for (std::size_t end = start + char_len; end <= word.size() && end - start <= longest;) {
                if (auto id = lookup(vocab, word.substr(start, end - start))) {
                    double cand = base + scores[*id];
                    // With a = -1, b = -1 and ab = -3, position 2 first gets ab at -3 and is then
                    // replaced by a, b at -2. The strict comparison keeps the earlier entry on a
                    // tie, which is the one with the longer last piece.
                    if (!best[end].set || cand > best[end].score) best[end] = {*id, start, cand, true, false};
                    single = single || end == start + char_len;
                }
                if (end == word.size()) break;
                end += text::decode_at(word, end).len;
            }
            // Without a one-character piece an unknown step is offered, so the next character
            // boundary is always reached. The forward pass and the walk back both rely on that.
            if (!single) {
                std::size_t end = start + char_len;
                double cand = base + unk_score;
                if (!best[end].set || cand > best[end].score) best[end] = {unk_id.value_or(0), start, cand, true, true};
            }
            start += char_len;
        }
        // Walk back from the end; runs of unknown characters form one token.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::vector<bool> unknown;
        for (std::size_t end = word.size(); end > 0; end = best[end].start) {
            const Node& n = best[end];
            // The walk runs right to left, so a neighbouring unknown character extends the latest
            // span at its front.
            if (n.unknown && !unknown.empty() && unknown.back()) spans.back().first = n.start;
            else spans.emplace_back(n.start, end), unknown.push_back(n.unknown);
        }
        for (std::size_t k = spans.size(); k-- > 0;) {
            auto piece = word.substr(spans[k].first, spans[k].second - spans[k].first);
            if (!unknown[k]) {
                // The lookup cannot come back empty: a span not marked unknown was recorded from a
                // hit on this same text.
                ids.push_back(*lookup(vocab, piece));
                continue;
            }
            // Asked for the whole run: if one byte of it lacks a token, the run falls back to a
            // single unk_id.
            auto bytes = byte_fallback ? byte_tokens(vocab, piece) : std::nullopt;
            if (bytes) ids.insert(ids.end(), bytes->begin(), bytes->end());
            else if (unk_id) ids.push_back(*unk_id);
            else return quor::Err(where + ": an unknown character needs unk_id, which is missing");
        }
        return {};
    }
    std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return lookup(vocab, t); }
};

Made make_word_piece(const json& j, const std::string& where) {
    auto m = std::make_unique<WordPiece>();
    m->where = where;
    m->vocab = QUOR_TRY(vocab_object(j, where));
    // Whether the vocabulary has this token is left to tokenize, so a definition without it still
    // loads.
    m->unk = *QUOR_TRY(text_field(j, where, "unk_token", std::string("[UNK]")));
    m->prefix = *QUOR_TRY(text_field(j, where, "continuing_subword_prefix", std::string("##")));
    if (auto it = j.find("max_input_chars_per_word"); it != j.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return quor::Err(field_error(where, "max_input_chars_per_word", "a count"));
        m->max_chars = it->get<std::size_t>();
    }
    return Made(std::move(m));
}

Made make_word_level(const json& j, const std::string& where) {
    auto m = std::make_unique<WordLevel>();
    m->where = where;
    m->vocab = QUOR_TRY(vocab_object(j, where));
    m->unk = *QUOR_TRY(text_field(j, where, "unk_token", std::string("<unk>")));
    return Made(std::move(m));
}

// One merge rule, written "a b" or ["a", "b"].
quor::Result<std::pair<std::string, std::string>, std::string> merge_rule(const json& r, const std::string& where) {
    if (r.is_string()) {
        const auto& s = r.get_ref<const std::string&>();
        auto space = s.find(' ');
        // Exactly one space is accepted, because the split point of "a b c" would be ambiguous;
        // tokens that contain spaces need the array form.
        if (space != std::string::npos && s.find(' ', space + 1) == std::string::npos)
            return std::pair(s.substr(0, space), s.substr(space + 1));
    } else if (r.is_array() && r.size() == 2 && r[0].is_string() && r[1].is_string()) {
        return std::pair(r[0].get<std::string>(), r[1].get<std::string>());
    }
    return quor::Err(where + ": expected \"a b\" or [\"a\", \"b\"]");
}

Made make_bpe(const json& j, const std::string& where) {
    auto m = std::make_unique<Bpe>();
    m->where = where;
    m->vocab = QUOR_TRY(vocab_object(j, where));
    m->unk = QUOR_TRY(text_field(j, where, "unk_token"));
    m->prefix = *QUOR_TRY(text_field(j, where, "continuing_subword_prefix", std::string()));
    m->suffix = *QUOR_TRY(text_field(j, where, "end_of_word_suffix", std::string()));
    m->fuse_unk = QUOR_TRY(bool_field(j, where, "fuse_unk", false));
    m->byte_fallback = QUOR_TRY(bool_field(j, where, "byte_fallback", false));
    m->ignore_merges = QUOR_TRY(bool_field(j, where, "ignore_merges", false));
    // Absent, null and zero all mean deterministic merging; random dropout could give the same
    // word different ids from run to run.
    if (auto d = j.find("dropout"); d != j.end() && !d->is_null() && !(d->is_number() && d->get<double>() == 0.0))
        return quor::Err(where + ".dropout: random merge dropout is not supported");
    auto merges = j.find("merges");
    if (merges == j.end() || !merges->is_array()) return quor::Err(field_error(where, "merges", "an array"));
    for (std::size_t rank = 0; rank < merges->size(); ++rank) {
        const std::string at = where + ".merges[" + std::to_string(rank) + "]";
        auto [a, b] = QUOR_TRY(merge_rule((*merges)[rank], at));
        // The continuation mark of the right part disappears inside the joined token: with prefix
        // "##", "un" and "##able" give "unable", not "un##able".
        std::string joined = a + (!m->prefix.empty() && b.starts_with(m->prefix) ? b.substr(m->prefix.size()) : b);
        auto ia = lookup(m->vocab, a), ib = lookup(m->vocab, b), ij = lookup(m->vocab, joined);
        if (!ia || !ib || !ij) return quor::Err(at + ": token not in the vocabulary");
        // The first rule for a pair wins, which is also its lowest rank; a repeat is ignored.
        m->merges.try_emplace({*ia, *ib}, Bpe::Merge{static_cast<std::uint32_t>(rank), *ij});
    }
    return Made(std::move(m));
}

Made make_unigram(const json& j, const std::string& where) {
    auto m = std::make_unique<Unigram>();
    m->where = where;
    auto v = j.find("vocab");
    if (v == j.end() || !v->is_array()) return quor::Err(field_error(where, "vocab", "an array of [piece, score]"));
    if (v->size() > std::numeric_limits<std::uint32_t>::max()) return quor::Err(where + ".vocab: too large");
    double lowest = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < v->size(); ++i) {
        const auto& e = (*v)[i];
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
            return quor::Err(where + ".vocab[" + std::to_string(i) + "]: expected [piece, score]");
        const auto& piece = e[0].get_ref<const std::string&>();
        // A repeated piece keeps its first id, while its score is still pushed below so that
        // scores stays indexed by array position.
        m->vocab.try_emplace(piece, static_cast<std::uint32_t>(i));
        m->scores.push_back(e[1].get<double>());
        m->longest = std::max(m->longest, piece.size());
        lowest = std::min(lowest, m->scores.back());
    }
    // Scores of -1 and -7.5 give -17.5 per unknown character; an empty vocabulary gives -10.
    m->unk_score = (v->empty() ? 0.0 : lowest) - 10.0;  // an unknown character costs more than any piece
    if (auto u = j.find("unk_id"); u != j.end() && !u->is_null()) {
        m->unk_id = QUOR_TRY(token_id(*u, where + ".unk_id"));
        // Checked while building, because tokenize emits unk_id as it stands.
        if (*m->unk_id >= v->size()) return quor::Err(where + ".unk_id: outside the vocabulary");
    }
    m->byte_fallback = QUOR_TRY(bool_field(j, where, "byte_fallback", false));
    return Made(std::move(m));
}

}  // namespace

quor::Result<std::unique_ptr<Model>, std::string> make_model(const json& j, const std::string& where) {
    using Factory = Made (*)(const json&, const std::string&);
    static const std::map<std::string, Factory, std::less<>> factories = {
        {"WordPiece", make_word_piece}, {"WordLevel", make_word_level}, {"BPE", make_bpe}, {"Unigram", make_unigram}};
    if (!j.is_object()) return quor::Err(where + ": expected an object");
    std::string type;
    // A type that is present, even as null, goes to required_text; only a missing key leads to the
    // check for merges.
    if (auto t = j.find("type"); t != j.end()) {
        type = QUOR_TRY(required_text(j, where, "type"));
    } else if (j.contains("merges")) {  // older definitions leave the type out
        type = "BPE";
    } else {
        return quor::Err(where + ".type: missing");
    }
    auto f = factories.find(type);
    if (f == factories.end()) return quor::Err(where + ": unsupported model type \"" + type + "\"");
    return f->second(j, where);
}

}  // namespace hf_tokenizer
