#include "runner/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "proto/bundle.h"
#include "proto/keys.h"
#include "proto/sys.h"

namespace bundle {
namespace {

BundleError fail(std::string reason) { return BundleError{std::move(reason)}; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads at most limit bytes of fd, all of it unless the file is shorter.
quor::Result<std::vector<std::uint8_t>, int> read_up_to(int fd, std::uint64_t limit, std::uint64_t reserve) {
    std::vector<std::uint8_t> out;
    try {
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reserve, 1ULL << 32)));
        std::uint8_t buf[1 << 16];
        while (out.size() < limit) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
            const ssize_t n = ::read(fd, buf, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return quor::Err(errno);
            }
            if (n == 0) break;
            out.insert(out.end(), buf, buf + n);
        }
    } catch (const std::bad_alloc&) {
        return quor::Err(ENOMEM);
    }
    return out;
}

quor::Result<std::vector<std::uint8_t>, BundleError> read_one(const std::filesystem::path& model_dir,
                                                              std::string_view format,
                                                              const quor_proto::ManifestFile& e) {
    // Non-blocking, so that a FIFO planted in the folder cannot stall the job.
    auto fd = quor::open_fd(model_dir / e.path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail("open " + e.path + ": " + std::strerror(fd.error().err));
    // Only a regular file is model data: a named pipe or device listed with
    // size 0 and the empty digest would otherwise load as an empty file.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail("read " + e.path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail("read " + e.path + ": " + std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("read " + e.path + ": not a regular file");
    // One byte past the declared size tells a longer file from an exact one.
    auto bytes = read_up_to(fd->get(), e.size + 1, e.size);
    if (!bytes) return fail("read " + e.path + ": " + std::strerror(bytes.error()));
    if (bytes->size() != e.size) return fail("size mismatch for " + e.path);
    if (quor_proto::sha256(*bytes) != e.sha256) return fail("hash mismatch for " + e.path);
    if (auto content = quor_proto::bundle::check_bundle_file_content(format, e.path, *bytes); !content) {
        return fail(e.path + ": " + content.error().text());
    }
    return std::move(*bytes);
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
                                                            const std::vector<quor_proto::ManifestFile>& files) {
    backends::BundleFiles out;
    for (const auto& e : files) out.emplace(e.path, QUOR_TRY(read_one(model_dir, format, e)));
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

quor::Result<VerifiedBundle, BundleError> load(std::span<const std::uint8_t> keyset,
                                               std::span<const std::uint8_t> manifest, const Digest& expected,
                                               const std::filesystem::path& model_dir) {
    auto verified = QUOR_TRY(verify_manifest(keyset, manifest, expected));
    auto files = QUOR_TRY(read_files(model_dir, verified.manifest.format, verified.manifest.files));
    return VerifiedBundle{std::move(verified.manifest), verified.model_hash, std::move(files)};
}

quor::Result<const std::vector<std::uint8_t>*, BundleError> VerifiedBundle::file(std::string_view path) const {
    const auto it = files.find(std::string(path));
    if (it == files.end()) return fail("bundle lacks " + std::string(path));
    return &it->second;
}

}  // namespace bundle
