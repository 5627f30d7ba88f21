// The key-set and manifest readers on arbitrary bytes: as a whole signed key
// set verified against the built-in roots, and as a bare claims map handed to
// every object reader. Nothing may crash.
#include <cstddef>
#include <cstdint>

#include "proto/check.h"
#include "proto/trust.h"

using namespace quor_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    static const auto roots = trust::trust_roots();
    QUOR_CHECK(roots.ok());
    if (auto ks = trust::verify_keyset(in, *roots, 0)) {
        QUOR_CHECK(!ks->keys.empty());
        QUOR_CHECK(Bytes(in.begin(), in.end()) == ks->raw);
    }
    auto claims = cbor::decode_deterministic(in);
    if (!claims) return 0;
    std::ignore = KeySet::from_value(*claims);
    if (auto m = ModelManifest::from_value(*claims)) {
        QUOR_CHECK(!m->files.empty() && m->files.size() <= bundle::max_files);
        QUOR_CHECK(bundle::check_file_set(m->files).ok());
        for (const auto& f : m->files) QUOR_CHECK(bundle::is_safe_relative_path(f.path));
    }
    std::ignore = LeaseEnvelope::from_value(*claims);
    std::ignore = BenchmarkWorkload::from_value(*claims);
    return 0;
}
