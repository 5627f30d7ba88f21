/*
 * Checks a folder's files against their pinned digests. verify_files walks the list in order and
 * has sha256_hex stream each file through OpenSSL, comparing the resulting text with the pin. Any
 * failure to open, read or hash becomes none, which the caller reports as a missing file.
 */
#include "core/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "proto/sys.h"

namespace accel {

namespace {

// SHA-256 of a regular file as lowercase hex, streamed; none when it cannot
// be read. Opened non-blocking, so that a named pipe cannot stall the check.
std::optional<std::string> sha256_hex(const std::filesystem::path& path) {
    auto fd = quor::open_fd(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    // Asking the open descriptor, not the path, ensures the type check concerns the very file that
    // is read.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The smart pointer frees the context on each early return below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<unsigned char, 65536> buf;
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        // A signal may interrupt a read before any data arrives; that is no error, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    std::array<unsigned char, 32> md;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1 || len != md.size()) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // High four bits first: the byte 0xa7 becomes "a7", and 32 bytes give 64 characters.
    for (unsigned char b : md) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

}  // namespace

quor::Result<std::vector<std::filesystem::path>, PackError> verify_files(const std::filesystem::path& dir,
                                                                        const std::vector<PackFile>& files) {
    if (files.empty()) return PackError::no_pack();
    std::vector<std::filesystem::path> out;
    for (const auto& f : files) {
        const auto path = dir / f.name;
        const auto digest = sha256_hex(path);
        if (!digest) return PackError::missing_file(f.name);
        // Compared as plain text, so a pin in uppercase hex would never match.
        if (*digest != f.sha256) return PackError::digest_mismatch(f.name);
        out.push_back(path);
    }
    return out;
}

}  // namespace accel
