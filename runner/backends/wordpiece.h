// WordPiece: turns one text into the vocabulary ids a BERT-type encoder reads.
// Built from a vocab.txt (one token per line, the line number is the id); the
// text is cleaned, split at white space and punctuation, optionally
// lower-cased with accents removed, matched greedily against the vocabulary
// ("##" marks a continuation) and framed by [CLS] … [SEP] under a length
// limit. Read-only once built; encode is safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/result.h"

namespace backends {

// The bytes of a text file (a vocab.txt) as text, when they are UTF-8; the
// failure names the file and the offset of the first invalid sequence:
// "vocab.txt: invalid UTF-8 at byte 7".
quor::Result<std::string_view, std::string> utf8_text(std::span<const std::uint8_t> bytes, std::string_view name);

class WordPiece {
public:
    // text: the whole vocabulary file, already decoded as UTF-8. Fails with
    // "vocab lacks {}" naming the first of [CLS], [SEP], [PAD], [UNK] that no
    // line holds. max_len below 2 is stored as 2.
    static quor::Result<WordPiece, std::string> from_vocab_txt(std::string_view text, bool lowercase,
                                                               std::size_t max_len);

    // The ids of text: cls_id first, sep_id last, between 2 and max_len ids.
    // Text without a vocabulary match becomes unk_id; over-long text is cut.
    std::vector<std::uint32_t> encode(std::string_view text) const;

    std::uint32_t cls_id() const { return cls_id_; }
    std::uint32_t sep_id() const { return sep_id_; }
    std::uint32_t pad_id() const { return pad_id_; }
    std::uint32_t unk_id() const { return unk_id_; }
    std::size_t max_len() const { return max_len_; }
    bool lowercase() const { return lowercase_; }

private:
    std::vector<std::u32string> pieces(std::string_view text) const;
    // Appends the ids of one piece (or unk_id) to out.
    void match_piece(const std::u32string& piece, std::vector<std::uint32_t>& out) const;

    using Vocab = std::unordered_map<std::string, std::uint32_t>;
    std::shared_ptr<const Vocab> vocab_;  // shared by copies; never changed once read
    std::size_t max_len_ = 2;
    std::uint32_t cls_id_ = 0, sep_id_ = 0, pad_id_ = 0, unk_id_ = 0;
    bool lowercase_ = true;
};

}  // namespace backends
