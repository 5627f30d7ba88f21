// Bundle reading: MB/s of reading, hashing and checking one large model file
// through the runner's bundle reader, against SHA-256 alone over bytes already
// in memory. The file is read once before timing, so both run from the page cache.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "bench_util.h"
#include "proto/keys.h"
#include "runner/bundle.h"

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 512;
    bench::TempDir dir;
    std::vector<std::uint8_t> bytes(mib << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    std::ofstream(dir.path() / "weights.txt", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const quor_proto::ManifestFile entry{"weights.txt", bytes.size(), quor_proto::sha256(bytes)};

    auto seconds = [](auto f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> reader, hash;
    for (int run = 0; run < 6; ++run) {  // interleaved; the first of each is a warm-up
        reader.push_back(seconds([&] {
            auto r = bundle::read_files(dir.path(), "safetensors", {entry});
            if (!r) std::abort();
        }));
        hash.push_back(seconds([&] {
            if (quor_proto::sha256(bytes) != entry.sha256) std::abort();
        }));
    }
    auto median = [](std::vector<double> v) {
        v.erase(v.begin());
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    const double r = mb / median(reader), h = mb / median(hash);
    std::printf("bundle read of %zu MiB: %.0f MB/s; SHA-256 alone: %.0f MB/s; ratio %.2f\n", mib, r, h, r / h);
    return 0;
}
