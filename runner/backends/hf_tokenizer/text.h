// Text helpers of the tokenizer.json engine: UTF-8 walking, the character
// classes its components use, Unicode normalisation forms and full
// lower-casing (ICU). Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hf_tokenizer::text {

// The code point that starts at byte i, and its length in bytes. A malformed
// sequence reads as U+FFFD of length 1 (inputs are checked UTF-8 upstream).
struct Decoded {
    char32_t cp;
    std::size_t len;
};
Decoded decode_at(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t cp);
std::size_t char_count(std::string_view s);

bool is_whitespace(char32_t c);   // White_Space
bool is_punctuation(char32_t c);  // ASCII punctuation or a P* category
bool is_numeric(char32_t c);      // Nd, Nl or No
bool is_alphanumeric(char32_t c); // Alphabetic or numeric
bool is_other(char32_t c);        // Cc, Cf, Cs, Co or Cn
bool is_nonspacing_mark(char32_t c);
bool is_cjk_ideograph(char32_t c);

enum class Form { nfc, nfd, nfkc, nfkd };
std::string normalize(Form form, std::string_view s);
std::string lowercase(std::string_view s);  // full mapping, final sigma included

}  // namespace hf_tokenizer::text
