// Bundle reading: MB/s of reading, hashing and checking one large model file
// through the runner's bundle reader against the plain read of the file into
// fresh memory without hashing, each with 4 KiB pages and with huge pages
// (where the kernel offers them); and SHA-256 alone over the same bytes
// already in memory (one library call) and at the processor's own hashing
// speed (a buffer that stays in cache). Also which of the two page sizes a
// runner would take for the file now (bundle::choose_pages).
//
// By default the page cache is warm: the file is read once before timing, as
// for a bundle written or read shortly before the job. With --cold each reader
// run starts with the file dropped from the page cache, which measures the
// disk more than the reader. The program restarts itself with an empty
// environment, as quor-core starts a runner. The contenders run interleaved
// (one warm-up each, then medians of five) so a loaded machine hurts all alike.
//
//   bench_bundle_read [--cold] [MiB ...]      (default: 256 1024)
#include <cpuid.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench_util.h"
#include "proto/keys.h"
#include "runner/backends/huge_pages.h"
#include "runner/bundle.h"

namespace {

double seconds_of(auto f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median_after_warmup(std::vector<double> v) {
    v.erase(v.begin());
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool cpu_has_sha_extensions() {
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) != 0;
}

// Drops a file's pages from the page cache (they are clean: nothing to lose).
void evict(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) std::abort();
    ::close(fd);
}

// The read alone: the file into fresh memory of its size (mapped for the
// purpose, so untouched until read() writes it; huge pages where offered
// when asked), 1 MiB at a time.
std::size_t plain_read(const std::string& path, std::size_t size, bundle::Pages pages) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    if (pages == bundle::Pages::huge_where_offered) std::ignore = huge_pages::advise(map, size);
    auto* out = static_cast<std::uint8_t*>(map);
    std::size_t got = 0;
    while (got < size) {
        const std::size_t want = std::min<std::size_t>(std::size_t{1} << 20, size - got);
        const ssize_t n = ::read(fd, out + got, want);
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const std::size_t middle = out[got / 2];
    ::munmap(map, size);
    return middle;
}

// SHA-256 of total bytes made of one 1 MiB block that stays in cache.
void hash_in_cache(const std::vector<std::uint8_t>& block, std::size_t total) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    for (std::size_t done = 0; done < total; done += block.size()) {
        if (EVP_DigestUpdate(ctx, block.data(), block.size()) != 1) std::abort();
    }
    unsigned char out[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) std::abort();
    EVP_MD_CTX_free(ctx);
}

void run(std::size_t mib, bool cold) {
    bench::TempDir dir;
    std::vector<std::uint8_t> bytes(mib << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    const std::string path = (dir.path() / "weights.txt").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const quor_proto::ManifestFile entry{"weights.txt", bytes.size(), quor_proto::sha256(bytes)};
    const std::vector<std::uint8_t> block(bytes.begin(), bytes.begin() + (std::size_t{1} << 20));

    using bundle::Pages;
    std::vector<double> reader[2], read_alone[2], hash, cached;
    // One page size at a time: memory that 4 KiB runs have just freed holds
    // few whole huge pages, so the first huge-page run after them pays for
    // the kernel's compaction; that run is the warm-up, and the runs after it
    // find the huge pages their predecessor freed, whichever contender it was.
    for (int p = 0; p < 2; ++p) {
        const Pages pages = p == 0 ? Pages::base : Pages::huge_where_offered;
        for (int run = 0; run < 6; ++run) {  // interleaved; the first of each is a warm-up
            if (cold) evict(path);
            reader[p].push_back(seconds_of([&] {
                if (!bundle::read_files(dir.path(), "safetensors", {entry}, pages)) std::abort();
            }));
            if (cold) evict(path);
            read_alone[p].push_back(seconds_of([&] { std::ignore = plain_read(path, bytes.size(), pages); }));
        }
    }
    for (int run = 0; run < 6; ++run) {
        hash.push_back(seconds_of([&] {
            if (quor_proto::sha256(bytes) != entry.sha256) std::abort();
        }));
        cached.push_back(seconds_of([&] { hash_in_cache(block, bytes.size()); }));
    }
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    const double h = mb / median_after_warmup(hash), c = mb / median_after_warmup(cached);
    std::printf("%zu MiB (%s page cache): SHA-256 alone %.0f MB/s (in cache %.0f MB/s)\n", mib,
                cold ? "cold" : "warm", h, c);
    const std::uint64_t free_huge = bundle::free_huge_bytes_now();
    std::printf("  free in 2 MiB blocks now %llu MiB: a runner would read this file on %s pages\n",
                static_cast<unsigned long long>(free_huge >> 20),
                bundle::choose_pages(bytes.size(), free_huge) == Pages::base ? "4 KiB" : "huge");
    for (int p = 0; p < 2; ++p) {
        const double r = mb / median_after_warmup(reader[p]), plain = mb / median_after_warmup(read_alone[p]);
        // One SHA-256 runs on one thread, so where the plain read outruns it
        // the reader can do no better than the hash alone: that ratio too.
        std::printf("  %-10s pages: bundle read + hash %5.0f MB/s; plain read into fresh memory %5.0f MB/s; "
                    "ratio %.2f (target 0.9); of SHA-256 alone %.2f\n",
                    p == 0 ? "4 KiB" : "huge", r, plain, r / plain, r / h);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::clear_environment(argv);
    bool cold = false;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cold") == 0) {
            cold = true;
        } else if (const int mib = std::atoi(argv[i]); mib > 0) {
            sizes.push_back(static_cast<std::size_t>(mib));
        } else {
            std::fprintf(stderr, "usage: bench_bundle_read [--cold] [MiB ...]\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {256, 1024};
    // OpenSSL takes the SHA extensions whenever the processor has them: the
    // environment is cleared as for a runner, so no OPENSSL_ia32cap masks them.
    std::printf("%s; SHA extensions: %s\n", OpenSSL_version(OPENSSL_VERSION),
                cpu_has_sha_extensions() ? "yes" : "no");
    for (std::size_t mib : sizes) run(mib, cold);
    return 0;
}
