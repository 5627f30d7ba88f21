// Fuzzes reading a tokenizer.json definition and encoding with it: any bytes
// must give a tokenizer or an error text, and encoding must never crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "runner/backends/hf_tokenizer/hf_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto t = HfTokenizer::from_bytes(std::span<const std::uint8_t>(data, size));
    if (!t) return 0;
    for (const char* text : {"", "Hello, world!  ｆｕｌｌ café 中文 😀", "a\tb\nc   d", "\xef\xbf\xbd <pad> [CLS]"})
        std::ignore = t->encode(text);
    return 0;
}
