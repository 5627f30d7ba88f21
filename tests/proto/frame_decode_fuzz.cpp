// Feeds arbitrary bytes to the engine message decoder. Any input must give a
// message or one of the protocol reasons, and the expected sequence number
// moves only on success.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quor_proto::frame::Inbound in;
    const std::span<const std::uint8_t> bytes(data, size);
    auto r = in.decode(bytes);
    if (!r) {
        if (in.next_seq() != 1 || r.error().kind() != quor_proto::Error::Kind::protocol) std::abort();
        return 0;
    }
    if (r->seq != 1 || in.next_seq() != 2) std::abort();
    // The same message again is a replay and changes nothing.
    if (in.decode(bytes) || in.next_seq() != 2) std::abort();
    return 0;
}
