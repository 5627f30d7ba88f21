// Fuzzes the reading of the run request document.
#include <cstddef>
#include <cstdint>

#include "runner/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = ipc::RunRequest::parse({data, size});
    if (r) QUOR_CHECK(r->max_output_bytes == r->max_output_bytes);
    return 0;
}
