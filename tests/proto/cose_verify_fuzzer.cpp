// COSE_Sign1 parsing and verification on arbitrary bytes: nothing may crash,
// and a fuzzed object never verifies under a key that did not sign it.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "proto/check.h"
#include "proto/cose.h"
#include "proto/keys.h"

namespace {

// A fixed key whose objects seed the corpus (tests/fuzz/corpus/cose_verify_fuzzer).
const quor_proto::SoftwareKey& seed_key() {
    static const quor_proto::SoftwareKey key = [] {
        quor_proto::Bytes der = {0x30, 0x41, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,
                                 0x04, 0x27, 0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
        for (int i = 1; i <= 32; ++i) der.push_back(static_cast<std::uint8_t>(i));
        auto k = quor_proto::SoftwareKey::from_pkcs8_der(der);
        QUOR_CHECK(k.ok());
        return std::move(k).value();
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quor_proto::ByteView in(data, size);
    auto parsed = quor_proto::cose::parse_sign1(in, "quor/keyset/v1");
    if (!parsed) return 0;
    QUOR_CHECK(parsed->signature.size() == 64);
    if (parsed->verify(seed_key().public_key())) {
        // Only the key's own signature over these bytes verifies: its r is the
        // deterministic one (s may be the seed's s or n - s).
        const auto expected = seed_key().sign(
            quor_proto::cose::sig_structure(parsed->protected_header, parsed->payload));
        QUOR_CHECK(std::equal(expected.begin(), expected.begin() + 32, parsed->signature.begin()));
    }
    return 0;
}
