// Both CBOR decoders on arbitrary bytes: nothing may crash, and whatever is
// accepted must keep the decoders' promises about canonical form.
#include <cstddef>
#include <cstdint>

#include "proto/cbor.h"
#include "proto/check.h"

namespace cbor = quor_proto::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quor_proto::ByteView in(data, size);
    if (auto det = cbor::decode_deterministic(in)) {
        const auto again = cbor::encode_canonical(*det);
        QUOR_CHECK(quor_proto::Bytes(in.begin(), in.end()) == again);
        QUOR_CHECK(!cbor::has_duplicate_keys(*det));
    }
    if (auto any = cbor::decode_any(in)) {
        const auto canonical = cbor::encode_canonical(*any);
        QUOR_CHECK(canonical.size() == size);
        // The canonical form is a fixed point unless a map holds a duplicate key.
        auto det = cbor::decode_deterministic(canonical);
        QUOR_CHECK(det.ok() || cbor::has_duplicate_keys(*any));
        if (det) QUOR_CHECK(*det == cbor::canonicalize(*any));
    }
    return 0;
}
