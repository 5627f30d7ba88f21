#include "runner/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include "proto/bundle.h"
#include "proto/check.h"
#include "proto/keys.h"
#include "proto/sys.h"
#include "runner/backends/huge_pages.h"

namespace bundle {
namespace {

BundleError fail(std::string reason) { return BundleError{std::move(reason)}; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes read per step: large enough for few system calls and wake-ups of the
// hashing thread, small enough that a step is still in cache when it is hashed.
constexpr std::size_t read_step = std::size_t{1} << 20;

// Bytes hashed per update, each while the next piece is fetched into the
// cache ahead of need: SHA-256 takes 64 bytes at a time, and without the
// prefetch it waits on memory for most lines of a large buffer.
constexpr std::size_t hash_piece = 4096;

struct HashedRead {
    backends::FileBytes bytes;
    std::array<std::uint8_t, 32> sha256{};
    bool longer = false;  // the file held more than expected
};

// Hashes what a reader has placed in a buffer, chasing it on its own thread
// for large files, so that reading and hashing overlap. Memory is bounded by
// the buffer itself: the hash reads the reader's bytes in place.
class ChasingHash {
public:
    ChasingHash(const std::uint8_t* data, bool threaded) : data_(data) {
        QUOR_CHECK(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1);
        if (!threaded) return;
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had (a process limit): hash on the reader's thread.
        }
    }
    ChasingHash(const ChasingHash&) = delete;
    ChasingHash& operator=(const ChasingHash&) = delete;
    ~ChasingHash() { finish(); }

    // Bytes [0, n) are in place and stay unchanged until finish().
    void advance(std::size_t n) {
        if (!worker_.joinable()) {
            update(hashed_, n);
            hashed_ = n;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ready_ = n;
        }
        wake_.notify_one();
    }

    // Waits for the hash of everything advanced so far.
    std::array<std::uint8_t, 32> finish() {
        if (worker_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            wake_.notify_one();
            worker_.join();
        }
        if (!final_) {
            unsigned int len = 0;
            QUOR_CHECK(EVP_DigestFinal_ex(ctx_.get(), digest_.data(), &len) == 1 && len == digest_.size());
            final_ = true;
        }
        return digest_;
    }

private:
    void update(std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to;) {
            const std::size_t end = std::min(at + hash_piece, to);
            for (std::size_t line = end; line < std::min(end + hash_piece, to); line += 64) {
                __builtin_prefetch(data_ + line);
            }
            QUOR_CHECK(EVP_DigestUpdate(ctx_.get(), data_ + at, end - at) == 1);
            at = end;
        }
    }
    void run() {
        for (;;) {
            std::size_t upto;
            bool last;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return ready_ > hashed_ || done_; });
                upto = ready_;
                last = done_;
            }
            update(hashed_, upto);
            hashed_ = upto;
            if (last) {
                std::lock_guard lock(mutex_);
                if (ready_ == hashed_) return;
            }
        }
    }

    const std::uint8_t* data_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::size_t hashed_ = 0;  // touched by the hashing thread only, once started
    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t ready_ = 0;
    bool done_ = false;
    std::thread worker_;
    std::array<std::uint8_t, 32> digest_{};
    bool final_ = false;
};

// Files at least this large are hashed on a second thread while being read.
constexpr std::uint64_t chase_min_bytes = std::uint64_t{16} << 20;

// Reads expected bytes of fd straight into their final buffer, hashing them
// as they arrive; a shorter file gives fewer bytes. One byte more is tried
// after, to tell a longer file from an exact one. The buffer is reserved once
// and grown step by step just ahead of each read, so its pages are touched
// (and zeroed) while the step is in cache rather than in a pass of their own;
// it is never moved, which lets the hash read bytes already in place. With
// Pages::huge_where_offered the buffer asks for huge pages first.
quor::Result<HashedRead, int> read_hashed(int fd, std::uint64_t expected, Pages pages) {
    HashedRead r;
    try {
        r.bytes.reserve(static_cast<std::size_t>(expected));
    } catch (const std::bad_alloc&) {
        return quor::Err(ENOMEM);
    } catch (const std::length_error&) {
        return quor::Err(ENOMEM);
    }
    if (pages == Pages::huge_where_offered) std::ignore = huge_pages::advise(r.bytes.data(), r.bytes.capacity());
    const auto size = static_cast<std::size_t>(expected);
    // The kernel reads ahead further for a file read from start to end.
    std::ignore = ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ChasingHash hash(r.bytes.data(), expected >= chase_min_bytes);
    std::size_t got = 0;
    while (got < size) {
        const std::size_t want = std::min(read_step, size - got);
        r.bytes.resize(got + want);  // within the reserved size: no reallocation
        const ssize_t n = ::read(fd, r.bytes.data() + got, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            hash.finish();
            return quor::Err(err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        hash.advance(got);
    }
    r.sha256 = hash.finish();
    r.bytes.resize(got);
    if (got == expected) {
        std::uint8_t extra;
        ssize_t n;
        while ((n = ::read(fd, &extra, 1)) < 0 && errno == EINTR) {
        }
        if (n < 0) return quor::Err(errno);
        r.longer = n > 0;
    }
    return r;
}

quor::Result<backends::FileBytes, BundleError> read_one(const std::filesystem::path& model_dir,
                                                              std::string_view format,
                                                              const quor_proto::ManifestFile& e, Pages pages) {
    // Non-blocking, so that a FIFO planted in the folder cannot stall the job.
    auto fd = quor::open_fd(model_dir / e.path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail("open " + e.path + ": " + std::strerror(fd.error().err));
    // Only a regular file is model data: a named pipe or device listed with
    // size 0 and the empty digest would otherwise load as an empty file.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail("read " + e.path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail("read " + e.path + ": " + std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("read " + e.path + ": not a regular file");
    // A file of another size is refused before anything is read or allocated.
    if (static_cast<std::uint64_t>(st.st_size) != e.size) return fail("size mismatch for " + e.path);
    auto read = read_hashed(fd->get(), e.size, pages);
    if (!read) return fail("read " + e.path + ": " + std::strerror(read.error()));
    // The file may change while it is read: what was read is what counts.
    if (read->bytes.size() != e.size || read->longer) return fail("size mismatch for " + e.path);
    if (read->sha256 != e.sha256) return fail("hash mismatch for " + e.path);
    if (auto content = quor_proto::bundle::check_bundle_file_content(format, e.path, read->bytes); !content) {
        return fail(e.path + ": " + content.error().text());
    }
    return std::move(read->bytes);
}

}  // namespace

std::string BundleError::debug() const {
    std::string out = "BundleError(\"";
    for (char c : reason) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

quor::Result<std::vector<std::uint8_t>, BundleError> decode_b64(std::string_view text) {
    auto bytes = quor_proto::keys::b64_decode(text);
    if (!bytes) return fail("bad base64");  // the decoder's own reason is not passed on
    return std::move(*bytes);
}

quor::Result<Digest, BundleError> decode_hash_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail("bad hex");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return fail("bad hex");
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    if (bytes.size() != 32) return fail("model hash must be 32 bytes");
    Digest d;
    std::copy(bytes.begin(), bytes.end(), d.begin());
    return d;
}

quor::Result<backends::BundleFiles, BundleError> read_files(const std::filesystem::path& model_dir,
                                                            std::string_view format,
                                                            const std::vector<quor_proto::ManifestFile>& files,
                                                            Pages pages) {
    backends::BundleFiles out;
    for (const auto& e : files) out.emplace(e.path, QUOR_TRY(read_one(model_dir, format, e, pages)));
    return out;
}

quor::Result<quor_proto::VerifiedManifest, BundleError> verify_manifest(std::span<const std::uint8_t> keyset,
                                                                        std::span<const std::uint8_t> manifest,
                                                                        const Digest& expected) {
    auto roots = quor_proto::trust::trust_roots();
    if (!roots) return fail("trust roots: " + roots.error().text());
    // Any key-set version the roots signed: the version floor is the agent's to keep.
    auto keys = quor_proto::trust::verify_keyset(keyset, *roots, 0);
    if (!keys) return fail("keyset: " + keys.error().text());
    auto verified = keys->verify_manifest(manifest, quor_proto::now_ms());
    if (!verified) return fail("manifest: " + verified.error().text());
    if (verified->model_hash != expected) return fail("model_hash does not match the signed manifest");
    return std::move(*verified);
}

std::uint64_t free_huge_bytes(std::string_view buddyinfo) {
    // "Node 0, zone   Normal   6082   4966 ...": free blocks of order 0, 1, ...
    // (a block of order k is 2^k pages of 4 KiB); order 9 is 2 MiB.
    constexpr unsigned huge_order = 9;
    std::uint64_t total = 0;
    while (!buddyinfo.empty()) {
        const std::size_t eol = std::min(buddyinfo.find('\n'), buddyinfo.size());
        std::string_view line = buddyinfo.substr(0, eol);
        buddyinfo.remove_prefix(std::min(eol + 1, buddyinfo.size()));
        const std::size_t zone = line.find("zone");
        if (line.substr(0, 4) != "Node" || zone == std::string_view::npos) return 0;
        line.remove_prefix(zone + 4);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        line.remove_prefix(std::min(line.find(' '), line.size()));  // the zone's name
        for (unsigned order = 0;; ++order) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (line.empty()) break;
            std::uint64_t blocks = 0;
            const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), blocks);
            if (ec != std::errc() || (end != line.data() + line.size() && *end != ' ') || order > 20) return 0;
            line.remove_prefix(static_cast<std::size_t>(end - line.data()));
            if (order >= huge_order) total += blocks * (std::uint64_t{4096} << order);
        }
    }
    return total;
}

std::uint64_t free_huge_bytes_now() {
    std::ifstream buddyinfo("/proc/buddyinfo");
    if (!buddyinfo) return 0;
    std::ostringstream text;
    text << buddyinfo.rdbuf();
    return free_huge_bytes(text.str());
}

Pages choose_pages(std::uint64_t bytes, std::uint64_t free_huge) {
    return bytes > 0 && free_huge / 2 >= bytes ? Pages::huge_where_offered : Pages::base;
}

quor::Result<VerifiedBundle, BundleError> load(std::span<const std::uint8_t> keyset,
                                               std::span<const std::uint8_t> manifest, const Digest& expected,
                                               const std::filesystem::path& model_dir, std::uint64_t free_huge) {
    auto verified = QUOR_TRY(verify_manifest(keyset, manifest, expected));
    std::uint64_t bytes = 0;
    for (const auto& f : verified.manifest.files) bytes += std::min<std::uint64_t>(f.size, UINT64_MAX - bytes);
    auto files = QUOR_TRY(read_files(model_dir, verified.manifest.format, verified.manifest.files,
                                     choose_pages(bytes, free_huge)));
    return VerifiedBundle{std::move(verified.manifest), verified.model_hash, std::move(files)};
}

quor::Result<const backends::FileBytes*, BundleError> VerifiedBundle::file(std::string_view path) const {
    const auto it = files.find(std::string(path));
    if (it == files.end()) return fail("bundle lacks " + std::string(path));
    return &it->second;
}

}  // namespace bundle
