/*
 * Loads, creates, replaces and destroys the software device key kept in a file, and builds the
 * attestation that goes with a key. A load makes a sealed file when there is none, then reads the
 * key from disk in either case, so the object returned matches what the file holds. Rotation uses
 * a second file in the same directory: create_rotation_key fills it, and commit_rotation_key later
 * renames it over the main one. Between file and key object, private bytes sit in holders that
 * wipe themselves.
 */
#include "core/identity/device_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <openssl/crypto.h>

#include "core/identity/seal.h"
#include "core/log.h"
#include "proto/sys.h"

namespace quor_core {

namespace fs = std::filesystem;
using quor_proto::Bytes;
using quor_proto::ByteView;

namespace {

constexpr const char* module = "quor_core::identity";
// Far above any PKCS#8 P-256 key, sealed or not.
constexpr std::size_t key_file_limit_bytes = 64 * 1024;

// Bytes that hold a secret, wiped when dropped.
struct Secret {
    Bytes bytes;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The length is tested first, so std::equal cannot read past the end of data: a 5-byte file is
// shorter than the 8-byte prefix and gives false at once.
bool starts_with_prefix(ByteView data) {
    const std::string_view p = identity::sealed_prefix;
    return data.size() >= p.size() && std::equal(p.begin(), p.end(), data.begin());
}

quor::Result<quor_proto::SoftwareKey, std::string> read_key(const fs::path& path) {
    auto data = quor::read_file(path, key_file_limit_bytes);
    if (!data) return quor::Err("device key " + data.error().text());
    // Takes over the read buffer so that each return below wipes it; with the plain form these
    // bytes are the private key itself.
    Secret file{std::move(*data)};
    Secret der;
    // PKCS#8 DER begins with the SEQUENCE byte 0x30 and the prefix with 's' (0x73), so a plain key
    // is not mistaken for a sealed one.
    if (starts_with_prefix(file.bytes)) {
        const ByteView rest = ByteView(file.bytes).subspan(identity::sealed_prefix.size());
        // The sealing key is looked up beside the key file, so a key file moved to another
        // directory opens only if its seal.key moves with it.
        auto plain = identity::unseal(path.parent_path(), rest);
        if (!plain) return quor::Err("device key " + path.string() + ": " + plain.error());
        der.bytes = std::move(*plain);
    } else {
        der.bytes = file.bytes;  // the plain form that earlier files hold
    }
    auto key = quor_proto::SoftwareKey::from_pkcs8_der(der.bytes);
    if (!key) return quor::Err("device key " + path.string() + ": " + key.error().text());
    return std::move(*key);
}

// Makes a key and places it at path sealed, unless a file appears there first.
quor::Result<void, std::string> create_key(const fs::path& path) {
    std::error_code ec;
    // A directory that is already there is not an error, so this also serves when only the file is
    // missing.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return quor::Err("device key " + path.parent_path().string() + ": " + ec.message());
    const auto key = quor_proto::SoftwareKey::generate();
    Secret der{key.to_pkcs8_der()};
    // Sealing comes before the file is placed: if it fails, no key file exists and the next start
    // can try again.
    auto sealed = identity::seal(path.parent_path(), der.bytes);
    if (!sealed) return quor::Err("device key " + path.string() + ": " + sealed.error());
    // The file is the prefix followed by the output of seal(): a DER of 138 bytes gives 8 + 28 +
    // 138 = 174 bytes. read_key takes off the same 8 bytes before unsealing.
    Bytes content(identity::sealed_prefix.begin(), identity::sealed_prefix.end());
    content.insert(content.end(), sealed->begin(), sealed->end());
    auto placed = quor::create_file_new(path, content, 0600);
    if (!placed) return quor::Err("device key " + placed.error().text());
    return {};  // placed by us or by a writer that was faster: either way read it now
}

}  // namespace

const char* key_storage_name(KeyStorage k) { return k == KeyStorage::tpm ? "Tpm" : "Software"; }

// Members are initialised in the order the class declares them, so key_ must stay declared after
// the id and the SPKI: both are read from key before it is moved away. Holding them as separate
// copies also lets the id and public key be read without the lock and after destroy().
SoftwareDeviceKey::SoftwareDeviceKey(quor_proto::SoftwareKey key, fs::path path)
    : device_key_id_(key.device_key_id()),
      spki_der_(quor_proto::keys::spki_der(key.public_key())),
      path_(std::move(path)),
      key_(std::move(key)) {}

quor::Result<std::shared_ptr<SoftwareDeviceKey>, std::string> SoftwareDeviceKey::load_or_create(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Only a key that does not exist is made anew: any other failure
        // could hide a registered key that must not be replaced (a dangling
        // symbolic link counts as existing).
        if (errno != ENOENT) return quor::Err("device key " + quor::io_error(path.string(), errno).text());
        if (auto r = create_key(path); !r) return quor::Err(std::move(r).error());
    }
    return open(path);
}

quor::Result<std::shared_ptr<SoftwareDeviceKey>, std::string> SoftwareDeviceKey::open(const fs::path& path) {
    auto key = read_key(path);
    if (!key) return quor::Err(std::move(key).error());
    return std::make_shared<SoftwareDeviceKey>(std::move(*key), path);
}

quor_proto::Result<Bytes> SoftwareDeviceKey::sign_es256(ByteView message) const {
    // The lock is held for the whole signature, so a destroy() on another thread waits until a
    // signature in progress is done.
    std::lock_guard lock(mu_);
    if (!key_) return quor_proto::Error::signer("the device key was destroyed");
    return key_->sign(message);
}

quor::Result<void, std::string> SoftwareDeviceKey::destroy() {
    {
        std::lock_guard lock(mu_);
        // The key in memory goes before the file, so signing has already stopped even if unlink
        // fails. Calling destroy() again then retries the removal.
        key_.reset();  // the key wipes its secret
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        return quor::Err(quor::io_error(path_.string(), errno).text());
    return {};
}

namespace identity {

quor::Result<SharedKey, std::string> software_key(const fs::path& data_dir) {
    auto key = SoftwareDeviceKey::load_or_create(data_dir / key_file);
    if (!key) return quor::Err(std::move(key).error());
    return SharedKey(std::move(*key));
}

quor::Result<SharedKey, std::string> load_or_create(const fs::path& data_dir) { return software_key(data_dir); }

std::optional<SharedKey> open_existing(const fs::path& data_dir) {
    // The error text is dropped here, so a caller cannot tell a missing file from an unreadable
    // one; load_or_create reports the reason.
    auto key = SoftwareDeviceKey::open(data_dir / key_file);
    if (!key) return std::nullopt;
    return SharedKey(std::move(*key));
}

std::optional<SharedKey> open_rotation_key(const fs::path& data_dir) {
    auto key = SoftwareDeviceKey::open(data_dir / rotating_key_file);
    if (!key) return std::nullopt;
    return SharedKey(std::move(*key));
}

quor::Result<SharedKey, std::string> create_rotation_key(const fs::path& data_dir) {
    const fs::path path = data_dir / rotating_key_file;
    // The removal has to come before load_or_create, which would otherwise read the older key and
    // return it as the new one.
    std::ignore = ::unlink(path.c_str());  // a left-over from an earlier attempt, or nothing
    auto key = SoftwareDeviceKey::load_or_create(path);
    if (!key) return quor::Err(std::move(key).error());
    return SharedKey(std::move(*key));
}

quor::Result<SharedKey, std::string> commit_rotation_key(const fs::path& data_dir, const DeviceKey& rotated) {
    // A TPM key has no private part in the rotation file, so there would be nothing to rename and
    // read back.
    if (rotated.storage() == KeyStorage::tpm) return quor::Err(std::string("cannot reopen the rotated key"));
    const fs::path from = data_dir / rotating_key_file;
    const fs::path to = data_dir / key_file;
    // Both names are in one directory, so the rename swaps the file in one step: a reader finds
    // the old key or the new one, not a partial file. If it fails, both files stay as they were.
    if (::rename(from.c_str(), to.c_str()) != 0) return quor::Err(quor::io_error(to.string() + ": rename", errno).text());
    // The key is opened again under its new name because the rotated object still carries the
    // rotation path: its destroy() would unlink that name, not the committed file.
    return software_key(data_dir);
}

// Acts only when the unused key is in a TPM, the kept one is software and their ids differ. False
// means either that this did not apply or that the deletion failed; only the log tells the two
// apart.
bool discard_unused_key(DeviceKey& unused, const DeviceKey& kept) {
    if (unused.storage() != KeyStorage::tpm || kept.storage() != KeyStorage::software ||
        unused.device_key_id() == kept.device_key_id())
        return false;
    if (auto r = unused.destroy(); !r) {
        log::get(module)->warn("could not delete the unused TPM device key: {}", r.error());
        return false;
    }
    log::get(module)->info("deleted the unused TPM device key after the software-key enrollment");
    return true;
}

namespace {

// {"dev_software_key":true,"key_storage":...} as compact JSON, in Base64.
std::string dev_marker(std::string_view key_storage) {
    // Nothing is escaped, so key_storage must be text that JSON can hold as it is; both values
    // passed below are plain literals. "software" gives
    // {"dev_software_key":true,"key_storage":"software"}.
    const std::string json = R"({"dev_software_key":true,"key_storage":")" + std::string(key_storage) + R"("})";
    return quor_proto::keys::b64_encode(quor_proto::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace

KeyAttestation attestation(const DeviceKey& key, std::string_view os, const quor_proto::Hash32& nonce,
                           std::string_view challenge_id, const std::optional<attest::Activation>& activation,
                           const std::optional<EndorsementMaterial>& public_areas, bool dev) {
    const bool tpm_key = key.storage() == KeyStorage::tpm;
    const std::string format = os == "macos" ? "apple_se" : "tpm2";
    // This case comes before the dev test, so a software key on Linux gets "none" even with dev
    // set. A software key with dev on "macos" passes on and gets "apple_se" with the marker.
    if (!tpm_key && (!dev || os == "linux")) return {"none", std::nullopt};
    // With dev set, a TPM key also gets the marker, so no certification is asked of its TPM.
    if (dev) return {format, dev_marker(tpm_key ? "tpm2-platform-crypto-provider" : "software")};
    const auto tpm = key.tpm();
    // A missing part still names the format but leaves data empty, so the result differs from the
    // "none" of a software key.
    if (!tpm || !public_areas || !activation) return {format, std::nullopt};
    auto bundle = attest::build_v2(*tpm, *public_areas, challenge_id, nonce, *activation, key.spki_der());
    if (!bundle) {
        log::get(module)->warn("no tpm2 v2 key attestation on this machine: {}", bundle.error());
        return {format, std::nullopt};
    }
    return {format, quor_proto::keys::b64_encode(bundle->to_cbor())};
}

}  // namespace identity
}  // namespace quor_core
