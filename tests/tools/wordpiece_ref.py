"""Reference WordPiece tokenizer written from the tokenizer's rules, on PyICU.

Character classes: White_Space property, Cc controls, the listed CJK blocks,
alphanumeric = Alphabetic or Nd/Nl/No (plus ASCII letters/digits),
punctuation = everything else that is not white space or control.
"""
import icu

_MARKS = {icu.UCharCategory.NON_SPACING_MARK, icu.UCharCategory.ENCLOSING_MARK,
          icu.UCharCategory.COMBINING_SPACING_MARK}
_NUMS = {icu.UCharCategory.DECIMAL_DIGIT_NUMBER, icu.UCharCategory.LETTER_NUMBER, icu.UCharCategory.OTHER_NUMBER}
_CJK = [(0x4E00, 0x9FFF), (0x3400, 0x4DBF), (0x20000, 0x2A6DF), (0x2A700, 0x2B73F), (0x2B740, 0x2B81F),
        (0x2B820, 0x2CEAF), (0xF900, 0xFAFF), (0x2F800, 0x2FA1F)]


def _white(cp):
    return icu.Char.hasBinaryProperty(cp, icu.UProperty.WHITE_SPACE)


def _control(cp):
    return icu.Char.charType(cp) == icu.UCharCategory.CONTROL_CHAR


def _alnum(cp):
    if cp < 0x80:
        return chr(cp).isalnum()
    return icu.Char.hasBinaryProperty(cp, icu.UProperty.ALPHABETIC) or icu.Char.charType(cp) in _NUMS


def _punct(cp):
    return not _alnum(cp) and not _white(cp) and not _control(cp)


def read_vocab(text):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    vocab = {}
    for i, line in enumerate(lines):
        vocab[line.rstrip("\r")] = i
    return vocab


class WordPiece:
    def __init__(self, vocab_text, lowercase=True, max_len=256):
        self.vocab = read_vocab(vocab_text)
        for t in ("[CLS]", "[SEP]", "[PAD]", "[UNK]"):
            if t not in self.vocab:
                raise ValueError("vocab lacks " + t)
        self.lowercase = lowercase
        self.max_len = max(max_len, 2)
        self.nfd = icu.Normalizer2.getNFDInstance()

    def _lower_strip(self, word):
        lowered = str(icu.UnicodeString(word).toLower(icu.Locale.getRoot()))
        decomposed = self.nfd.normalize(lowered)
        return "".join(c for c in decomposed if icu.Char.charType(ord(c)) not in _MARKS)

    def pieces(self, text):
        cleaned = []
        for ch in text:
            cp = ord(ch)
            if cp in (0, 0xFFFD):
                continue
            if _control(cp):
                if 0x09 <= cp <= 0x0D or cp == 0x85:
                    cleaned.append(" ")
                continue
            if any(lo <= cp <= hi for lo, hi in _CJK):
                cleaned.append(" " + ch + " ")
            elif _white(cp):
                cleaned.append(" ")
            else:
                cleaned.append(ch)
        out = []
        for word in "".join(cleaned).split(" "):
            if not word:
                continue
            if self.lowercase:
                word = self._lower_strip(word)
            cur = ""
            for ch in word:
                if _punct(ord(ch)):
                    if cur:
                        out.append(cur)
                    cur = ""
                    out.append(ch)
                else:
                    cur += ch
            if cur:
                out.append(cur)
        return out

    def _match(self, piece):
        if len(piece) > 100:
            return [self.vocab["[UNK]"]]
        ids, start = [], 0
        while start < len(piece):
            for end in range(len(piece), start, -1):
                cand = ("##" if start else "") + piece[start:end]
                if cand in self.vocab:
                    ids.append(self.vocab[cand])
                    start = end
                    break
            else:
                return [self.vocab["[UNK]"]]
        return ids

    def encode(self, text):
        ids = [self.vocab["[CLS]"]]
        for piece in self.pieces(text):
            ids.extend(self._match(piece))
            if len(ids) >= self.max_len - 1:
                ids = ids[:self.max_len - 1]
                break
        return ids + [self.vocab["[SEP]"]]


if __name__ == "__main__":
    # usage: wordpiece_ref.py VOCAB_TXT TEXTS_JSON LOWERCASE(0|1) MAX_LEN OUT_JSON
    import json
    import sys
    vocab_text = open(sys.argv[1], encoding="utf-8", newline="").read()
    wp = WordPiece(vocab_text, sys.argv[3] == "1", int(sys.argv[4]))
    texts = json.load(open(sys.argv[2], encoding="utf-8"))
    json.dump([wp.encode(t) for t in texts], open(sys.argv[5], "w"))
