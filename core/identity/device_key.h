// The device key: the P-256 signing key that identifies this computer, behind
// one interface (DeviceKey) whatever holds it, and the store that keeps the
// software key sealed in the data directory ("device-key.sealed", the
// rotation's "device-key.rotating.sealed"). A key file is created only where
// none exists, and placed whole or not at all; an existing file that cannot
// be read is never replaced. Keys are shared between threads; every
// operation is thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/identity/attest.h"
#include "core/identity/tpm.h"
#include "proto/cose.h"
#include "proto/keys.h"
#include "proto/result.h"

namespace quor_core {

// Where a device key lives.
enum class KeyStorage { tpm, software };
const char* key_storage_name(KeyStorage k);  // "Tpm", "Software"

class DeviceKey : public quor_proto::Es256Signer {
public:
    // kid() and sign_es256() of Es256Signer: the key id, and the raw r||s.
    virtual quor_proto::Bytes spki_der() const = 0;
    virtual KeyStorage storage() const = 0;
    virtual std::string device_key_id() const = 0;
    // The key's TPM, for a key that lives in one; null otherwise.
    virtual std::shared_ptr<const identity::TpmHandle> tpm() const = 0;
    // Forgets the private key and removes its file; signing fails from then
    // on. A file already gone counts as removed; destroying twice succeeds.
    virtual quor::Result<void, std::string> destroy() = 0;
    // The key's name inside its key store when it is not the default one.
    virtual std::optional<std::string> key_name() const = 0;
};

using SharedKey = std::shared_ptr<DeviceKey>;

// A software key kept in one file of the data directory.
class SoftwareDeviceKey final : public DeviceKey {
public:
    // Reads the key at path ("sealed1:" + sealed PKCS#8, or the plain PKCS#8
    // form, which is read and left as it is). Only when the file does not
    // exist is a new key made and placed there, sealed; if another writer
    // placed one first, that one is read. Any other failure is an error
    // naming the step; no existing file is ever changed.
    static quor::Result<std::shared_ptr<SoftwareDeviceKey>, std::string> load_or_create(
        const std::filesystem::path& path);
    // Reads the key at path; never creates one.
    static quor::Result<std::shared_ptr<SoftwareDeviceKey>, std::string> open(const std::filesystem::path& path);

    std::string kid() const override { return device_key_id_; }
    quor_proto::Result<quor_proto::Bytes> sign_es256(quor_proto::ByteView message) const override;
    quor_proto::Bytes spki_der() const override { return spki_der_; }
    KeyStorage storage() const override { return KeyStorage::software; }
    std::string device_key_id() const override { return device_key_id_; }
    std::shared_ptr<const identity::TpmHandle> tpm() const override { return nullptr; }
    quor::Result<void, std::string> destroy() override;
    std::optional<std::string> key_name() const override { return std::nullopt; }

    const std::filesystem::path& path() const { return path_; }

    SoftwareDeviceKey(quor_proto::SoftwareKey key, std::filesystem::path path);

private:
    std::string device_key_id_;
    quor_proto::Bytes spki_der_;
    std::filesystem::path path_;
    mutable std::mutex mu_;
    std::optional<quor_proto::SoftwareKey> key_;  // none after destroy()
};

namespace identity {

inline constexpr const char* key_file = "device-key.sealed";
inline constexpr const char* rotating_key_file = "device-key.rotating.sealed";

// The software key of the data directory ("device-key.sealed").
quor::Result<SharedKey, std::string> software_key(const std::filesystem::path& data_dir);
// The platform's device key; on this platform the software key.
quor::Result<SharedKey, std::string> load_or_create(const std::filesystem::path& data_dir);
// The existing device key, or none when there is none or it cannot be read.
// Never creates a key.
std::optional<SharedKey> open_existing(const std::filesystem::path& data_dir);
// The key in "device-key.rotating.sealed", or none when there is none or it
// cannot be read. Never creates a key.
std::optional<SharedKey> open_rotation_key(const std::filesystem::path& data_dir);
// A fresh key in "device-key.rotating.sealed" (an older file there is removed).
quor::Result<SharedKey, std::string> create_rotation_key(const std::filesystem::path& data_dir);
// Moves the rotation key into "device-key.sealed" and reads it back. A key
// held in a TPM cannot be reopened this way.
quor::Result<SharedKey, std::string> commit_rotation_key(const std::filesystem::path& data_dir,
                                                         const DeviceKey& rotated);
// After a registration that kept the software key: destroys an unused TPM key
// with another id (logged either way). True when a key was deleted.
bool discard_unused_key(DeviceKey& unused, const DeviceKey& kept);

// The "key_attestation" of a registration or rotation request: its format
// and, when there is one, its data text.
struct KeyAttestation {
    std::string format;
    std::optional<std::string> data;
    friend bool operator==(const KeyAttestation&, const KeyAttestation&) = default;
};

// The attestation for key on os: "none" for a software key outside
// development; a development marker for development builds; for a TPM key
// the version 2 bundle (Base64 of its CBOR) when the key gives its TPM, the
// public areas were read and the activation is present. A failed bundle is
// logged and gives no data.
KeyAttestation attestation(const DeviceKey& key, std::string_view os, const quor_proto::Hash32& nonce,
                           std::string_view challenge_id, const std::optional<attest::Activation>& activation,
                           const std::optional<EndorsementMaterial>& public_areas, bool dev);

}  // namespace identity
}  // namespace quor_core
