// The strict JSON reader on arbitrary bytes: nothing may crash, and whatever
// is accepted must be a tree within the depth limit that reads back the same.
#include <cstddef>
#include <cstdint>

#include "proto/check.h"
#include "proto/strict_json.h"

namespace {

std::size_t depth(const strict_json::Json& v) {
    std::size_t d = 0;
    if (v.is_structured())
        for (const auto& e : v) d = std::max(d, depth(e));
    return v.is_structured() ? d + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto unique = strict_json::parse(in, strict_json::Keys::unique);
    auto last = strict_json::parse(in, strict_json::Keys::last_wins);
    if (unique) {
        QUOR_CHECK(last && *last == *unique);
        QUOR_CHECK(depth(*unique) <= strict_json::max_depth);
        const std::string again = unique->dump();
        auto reread = strict_json::parse(std::string_view(again), strict_json::Keys::unique);
        QUOR_CHECK(reread && *reread == *unique);
    }
    return 0;
}
