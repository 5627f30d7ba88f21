// Fuzzes the job input checks: the first byte chooses FLAC decoding, the FLAC
// header check or the embedding batch reader; the rest is the input.
#include <cstddef>
#include <cstdint>

#include <tuple>

#include "runner/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto samples = input::decode_flac(input);
            if (samples) QUOR_CHECK(samples->size() <= input::max_samples);
            break;
        }
        case 1:
            std::ignore = input::validate(input::flac_media_type, input);
            break;
        default: {
            auto texts = input::parse_embed_batch(input);
            if (texts) QUOR_CHECK(!texts->empty() && texts->size() <= input::max_batch_texts);
            break;
        }
    }
    return 0;
}
