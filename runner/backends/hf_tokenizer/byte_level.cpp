#include "runner/backends/hf_tokenizer/byte_level.h"

#include <array>

#include "runner/backends/hf_tokenizer/text.h"

namespace hf_tokenizer::byte_level {
namespace {

// Printable Latin-1 bytes stand for themselves; the others (controls, space,
// DEL, the C1 range, NBSP and the soft hyphen) take U+0100 onwards in byte order.
std::array<char32_t, 256> make_alphabet() {
    std::array<char32_t, 256> a{};
    char32_t next = 256;
    for (unsigned b = 0; b < 256; ++b) {
        bool printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae);
        a[b] = printable ? b : next++;
    }
    return a;
}

}  // namespace

std::string encode(std::string_view s) {
    static const std::array<char32_t, 256> alphabet = make_alphabet();
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char b : s) text::append_utf8(out, alphabet[b]);
    return out;
}

}  // namespace hf_tokenizer::byte_level
