/*
 * Turns text into a framed list of vocabulary ids, and builds the vocabulary that this needs.
 * from_vocab_txt fills the map and the special ids once. encode then sends its text through
 * pieces, which decodes, cleans and splits it, and hands each piece to match_piece, which appends
 * ids to the growing list. The work between is done on UTF-32 so that one element is one
 * character; text goes to UTF-16 only for ICU's case mapping and normalization, and back to UTF-8
 * for the map lookups.
 */
#include "runner/backends/wordpiece.h"

#include <algorithm>
#include <climits>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace backends {

// The view returned points into bytes, so the caller must keep them alive while using it. Empty
// input gives an empty view, not an error.
quor::Result<std::string_view, std::string> utf8_text(std::span<const std::uint8_t> bytes, std::string_view name) {
    // U8_NEXT indexes with a signed 32-bit integer, so the size is checked before the cast.
    if (bytes.size() > INT32_MAX) return quor::Err(std::string(name) + ": file too large");
    const auto len = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < len;) {
        // U8_NEXT moves i past what it read, so the start of the sequence is kept for the message.
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes.data(), i, len, c);
        if (c < 0) return quor::Err(std::string(name) + ": invalid UTF-8 at byte " + std::to_string(at));
    }
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
namespace {

// Pieces longer than this many characters are not matched: they become [UNK].
constexpr std::size_t max_piece_chars = 100;

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Hiragana, katakana and hangul lie outside these ranges, so they stay joined in words like
// letters.
bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Beyond ASCII, letter-like and decimal numbers count as well as other ones: U+00BD (one half)
// stays inside its word.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto uc = static_cast<UChar32>(c);
    return u_isUAlphabetic(uc) || (U_GET_GC_MASK(uc) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Defined by exclusion, so symbols such as '$', '+' and '_' split words too.
bool is_punctuation(char32_t c) { return !is_alphanumeric(c) && !is_whitespace(c) && !is_control(c); }

// An invalid sequence does not fail here: it becomes U+FFFD, which pieces then drops.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    std::uint8_t buf[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Characters above U+FFFF take two units: U+1F600 becomes D83D DE00.
std::u16string to_utf16(const std::u32string& s) {
    std::u16string out;
    for (char32_t c : s) {
        if (c <= 0xffff) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

// Full lower-case mapping of the whole word (root locale, so final sigma applies),
// then canonical decomposition, then every mark (Mn, Mc, Me) removed.
std::u32string lower_strip(const std::u32string& word) {
    const std::u16string src = to_utf16(word);
    const auto len = static_cast<std::int32_t>(src.size());
    std::u16string lower(src.size() * 3 + 4, u'\0');
    UErrorCode st = U_ZERO_ERROR;
    const std::int32_t n = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), src.data(), len, "", &st);
    if (U_FAILURE(st)) return word;
    lower.resize(static_cast<std::size_t>(n));
    // The status is tested once for both calls: ICU functions return at once when handed a
    // failure, so a missing normalizer is caught below. A buffer too small is a failure as well,
    // and the word comes back unchanged.
    const UNormalizer2* nfd = unorm2_getNFDInstance(&st);
    std::u16string decomposed(lower.size() * 4 + 4, u'\0');
    const std::int32_t m = unorm2_normalize(nfd, lower.data(), n, decomposed.data(),
                                            static_cast<std::int32_t>(decomposed.size()), &st);
    if (U_FAILURE(st)) return word;
    std::u32string out;
    for (std::int32_t i = 0; i < m;) {
        UChar32 c;
        U16_NEXT(decomposed.data(), i, m, c);
        // Decomposition has parted letters from their accents: U+00C9 was lowered to U+00E9, split
        // into U+0065 U+0301, and only "e" is kept.
        if (!(U_GET_GC_MASK(c) & U_GC_M_MASK)) out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace

quor::Result<WordPiece, std::string> WordPiece::from_vocab_txt(std::string_view text, bool lowercase,
                                                               std::size_t max_len) {
    WordPiece wp;
    auto vocab = std::make_shared<Vocab>();
    std::uint32_t id = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines use up an id too, which keeps ids equal to line positions: "a", "", "b" get
        // 0, 1, 2. A newline at the very end adds no entry.
        vocab->insert_or_assign(std::string(line), id++);  // a later duplicate line wins
    }
    const std::pair<const char*, std::uint32_t*> specials[] = {
        {"[CLS]", &wp.cls_id_}, {"[SEP]", &wp.sep_id_}, {"[PAD]", &wp.pad_id_}, {"[UNK]", &wp.unk_id_}};
    for (const auto& [token, slot] : specials) {
        const auto it = vocab->find(token);
        if (it == vocab->end()) return quor::Err("vocab lacks " + std::string(token));
        *slot = it->second;
    }
    wp.vocab_ = std::move(vocab);
    wp.lowercase_ = lowercase;
    // encode keeps max_len_ - 1 ids before [SEP], so the minimum of 2 leaves room for [CLS].
    wp.max_len_ = std::max<std::size_t>(max_len, 2);
    return wp;
}

std::vector<std::u32string> WordPiece::pieces(std::string_view text) const {
    // Clean: drop NUL, U+FFFD and non-space controls; white space becomes one space;
    // CJK ideographs stand apart as words of their own.
    std::u32string cleaned;
    for (char32_t c : decode_utf8(text)) {
        if (c == 0 || c == 0xFFFD) continue;
        if (is_control(c)) {
            // These are controls and white space at once. Without this test "a", tab, "b" would
            // close up into "ab".
            if ((c >= 0x09 && c <= 0x0d) || c == 0x85) cleaned.push_back(U' ');
            continue;
        }
        if (is_cjk(c)) {
            cleaned += U' ';
            cleaned += c;
            cleaned += U' ';
        } else {
            cleaned.push_back(is_whitespace(c) ? U' ' : c);
        }
    }
    std::vector<std::u32string> out;
    std::size_t pos = 0;
    while (pos < cleaned.size()) {
        // Without a further space, find gives npos and min turns it into the end of the text. Runs
        // of spaces yield empty words, skipped below.
        const std::size_t end = std::min(cleaned.find(U' ', pos), cleaned.size());
        std::u32string word = cleaned.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        // Runs before the punctuation split, since a combining accent such as U+0301 would itself
        // count as punctuation and cut the word.
        if (lowercase_) word = lower_strip(word);
        std::u32string cur;
        for (char32_t c : word) {
            if (!is_punctuation(c)) {
                cur.push_back(c);
                continue;
            }
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
            // Each punctuation character is a piece of its own: "don't" gives "don", "'", "t".
            out.emplace_back(1, c);
        }
        if (!cur.empty()) out.push_back(std::move(cur));
    }
    return out;
}

void WordPiece::match_piece(const std::u32string& piece, std::vector<std::uint32_t>& out) const {
    const std::size_t n = piece.size();
    // Tested first, which bounds the search below to 100·101/2 = 5050 lookups.
    if (n > max_piece_chars) {
        out.push_back(unk_id_);
        return;
    }
    std::string utf8;
    std::vector<std::size_t> offset{0};  // byte offset of each character, and the end
    for (char32_t c : piece) {
        append_utf8(utf8, c);
        offset.push_back(utf8.size());
    }
    // Ids are held back until the whole piece has matched, so a failure halfway leaves one unk_id_
    // and no partial ids.
    std::vector<std::uint32_t> found;
    for (std::size_t start = 0; start < n;) {
        bool matched = false;
        // Longest candidate first. With "play" and "##ing" in the vocabulary, "playing" shrinks
        // from 7 characters to 4, matches, and goes on from start 4 with "##ing".
        for (std::size_t end = n; end > start; --end) {
            std::string candidate = start ? "##" : "";
            candidate.append(utf8, offset[start], offset[end] - offset[start]);
            const auto it = vocab_->find(candidate);
            if (it == vocab_->end()) continue;
            found.push_back(it->second);
            start = end;
            matched = true;
            break;
        }
        if (!matched) {
            out.push_back(unk_id_);
            return;
        }
    }
    out.insert(out.end(), found.begin(), found.end());
}

std::vector<std::uint32_t> WordPiece::encode(std::string_view text) const {
    std::vector<std::uint32_t> ids{cls_id_};
    for (const auto& piece : pieces(text)) {
        match_piece(piece, ids);
        // Leaves one place for [SEP]: with max_len_ 8 the list is cut to 7 ids. The cut may fall
        // inside a piece's ids.
        if (ids.size() >= max_len_ - 1) {
            ids.resize(max_len_ - 1);
            break;
        }
    }
    ids.push_back(sep_id_);
    return ids;
}

}  // namespace backends
