// Feeds arbitrary documents to the output check. The first byte picks the
// media type (even: transcript, odd: embed-result). A transcript that reads
// must survive the writer and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <tuple>

#include "proto/outputs.h"

using namespace quor_proto::outputs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> doc(data + 1, size - 1);
    const bool transcript = data[0] % 2 == 0;
    const OutputExpectation x{.model_id = "m", .expected_items = 2, .max_seconds = 30.0};
    std::ignore = check_output(transcript ? transcript_media_type : embed_result_media_type, doc, x);
    if (!transcript) return 0;
    auto t = Transcript::read(doc);
    if (!t) return 0;
    const std::string json = t->to_json();
    auto back = Transcript::read({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
    if (!back || !(*back == *t)) std::abort();
    return 0;
}
