/*
 * Encrypts and authenticates secrets with AES-256-GCM through OpenSSL, under one key kept in a
 * file of the data directory. seal() creates that key file on first use, while unseal() only reads
 * it, so data sealed under a lost key file cannot be opened again. Both functions rely on the same
 * layout of nonce, ciphertext and tag, and a change to one must be made in the other.
 */
#include "core/identity/seal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "proto/sys.h"

namespace quor_core::identity {

namespace fs = std::filesystem;
using quor_proto::Bytes;
using quor_proto::ByteView;

namespace {

// 12 bytes is the GCM nonce length OpenSSL assumes by default, so neither function sets it.
// Together with the tag it must equal seal_overhead_bytes: 12 + 16 = 28.
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;
constexpr const char* seal_key_file = "seal.key";

// The 32 secret bytes, wiped when dropped.
struct SealKey {
    std::array<std::uint8_t, seal_key_bytes> bytes{};
    SealKey() = default;
    // Without copies there is no second set of key bytes to wipe, which is why the key is filled
    // through a reference.
    SealKey(const SealKey&) = delete;
    SealKey& operator=(const SealKey&) = delete;
    ~SealKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

quor::Result<void, std::string> read_seal_key(const fs::path& path, SealKey& out) {
    // One byte more than a good key, so a longer file is recognised as such.
    auto data = quor::read_file(path, seal_key_bytes + 1);
    if (!data) return quor::Err("sealing key " + data.error().text());
    const bool good = data->size() == seal_key_bytes;
    if (good) std::copy(data->begin(), data->end(), out.bytes.begin());
    // The read buffer is wiped before the length verdict is returned, so a file of the wrong
    // length leaves no bytes behind either.
    OPENSSL_cleanse(data->data(), data->size());
    if (!good) return quor::Err("sealing key " + path.string() + " is not 32 bytes long");
    return {};
}

quor::Result<void, std::string> get_or_create_seal_key(const fs::path& data_dir, SealKey& out) {
    const fs::path path = data_dir / seal_key_file;
    struct stat st {};
    // An existing file is used or reported as bad, not replaced: a new key would make everything
    // sealed under the old one unreadable.
    if (::stat(path.c_str(), &st) == 0) return read_seal_key(path, out);
    if (errno != ENOENT) return quor::Err("sealing key " + quor::io_error(path.string(), errno).text());
    SealKey fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1)
        return quor::Err(std::string("sealing key: the random source failed"));
    // Whoever places the file first wins; everyone then reads that one.
    auto created = quor::create_file_new(path, fresh.bytes, 0600);
    if (!created) return quor::Err("sealing key " + created.error().text());
    // Reads the file instead of using fresh, which may have lost the race. If A places its key
    // before B, both return A's; data that B sealed under its own could not be opened later.
    return read_seal_key(path, out);
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

quor::Result<Bytes, std::string> seal(const fs::path& data_dir, ByteView plain) {
    SealKey key;
    if (auto r = get_or_create_seal_key(data_dir, key); !r) return quor::Err(std::move(r).error());
    // For 100 plain bytes out has 128: the nonce at 0 to 11, the ciphertext at 12 to 111 and the
    // tag at 112 to 127.
    Bytes out(nonce_bytes + plain.size() + tag_bytes);
    // Each call draws a new nonce, because GCM loses its protection when a nonce repeats under one
    // key.
    if (RAND_bytes(out.data(), nonce_bytes) != 1) return quor::Err(std::string("seal: the random source failed"));
    CipherCtx c;
    int len = 0;
    int fin = 0;
    // The && chain keeps the order OpenSSL needs and stops at the first failure, a null context
    // included. The tag can be fetched only after the final step.
    const bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), out.data()) == 1 &&
                    EVP_EncryptUpdate(c.ctx, out.data() + nonce_bytes, &len, plain.data(),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(c.ctx, out.data() + nonce_bytes + len, &fin) == 1 &&
                    static_cast<std::size_t>(len + fin) == plain.size() &&
                    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tag_bytes,
                                        out.data() + nonce_bytes + plain.size()) == 1;
    if (!ok) return quor::Err(std::string("seal: encryption failed"));
    return out;
}

quor::Result<Bytes, std::string> unseal(const fs::path& data_dir, ByteView sealed) {
    // Must precede the subtraction below, which would wrap to a huge size for shorter input.
    // Exactly 28 bytes is allowed and stands for an empty secret.
    if (sealed.size() < seal_overhead_bytes) return quor::Err(std::string("unseal: sealed data too short"));
    SealKey key;
    if (auto r = read_seal_key(data_dir / seal_key_file, key); !r) return quor::Err(std::move(r).error());
    const std::size_t n = sealed.size() - seal_overhead_bytes;
    Bytes out(n);
    CipherCtx c;
    int len = 0;
    int fin = 0;
    // The tag is set before the final step, which checks it.
    Bytes tag(sealed.end() - tag_bytes, sealed.end());
    const bool ok = c.ctx &&
                    EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), sealed.data()) == 1 &&
                    EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data() + nonce_bytes, static_cast<int>(n)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tag_bytes, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(c.ctx, out.data() + len, &fin) == 1;
    if (!ok) {
        // EVP_DecryptUpdate writes plaintext before the tag is checked, so out may already hold
        // unverified bytes here.
        OPENSSL_cleanse(out.data(), out.size());
        return quor::Err(std::string("unseal: the sealed data does not verify"));
    }
    return out;
}

}  // namespace quor_core::identity
