// The control endpoint's request reader on arbitrary bytes: nothing may
// crash, and an accepted request must be an object of the three fields that
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/control_request.h"
#include "proto/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto r = quor_core::control::read_request(line);
    if (r) {
        nlohmann::json again = {{"id", r->id}, {"token", r->token}, {"method", r->method}, {"params", r->params}};
        auto back = quor_core::control::read_request(again.dump());
        QUOR_CHECK(back && back->id == r->id && back->token == r->token && back->method == r->method &&
                   back->params == r->params);
    } else {
        QUOR_CHECK(!r.error().empty());
    }
    return 0;
}
