// A device key that says it lives in a TPM, for the paths that treat such a
// key differently; it signs with a software key and keeps no file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/identity/device_key.h"

namespace quor_core {

class FakeTpmKey final : public DeviceKey {
public:
    explicit FakeTpmKey(std::shared_ptr<const identity::TpmHandle> tpm = nullptr)
        : key_(quor_proto::SoftwareKey::generate()), tpm_(std::move(tpm)) {}

    std::string kid() const override { return key_.device_key_id(); }
    quor_proto::Result<quor_proto::Bytes> sign_es256(quor_proto::ByteView m) const override {
        if (destroyed) return quor_proto::Error::signer("the device key was destroyed");
        return key_.sign(m);
    }
    quor_proto::Bytes spki_der() const override {
        return spki ? *spki : quor_proto::keys::spki_der(key_.public_key());
    }
    KeyStorage storage() const override { return KeyStorage::tpm; }
    std::string device_key_id() const override { return key_.device_key_id(); }
    std::shared_ptr<const identity::TpmHandle> tpm() const override { return tpm_; }
    quor::Result<void, std::string> destroy() override {
        if (destroy_error) return quor::Err(*destroy_error);
        destroyed = true;
        return {};
    }
    std::optional<std::string> key_name() const override { return std::string("quor-device-key"); }

    bool destroyed = false;
    std::optional<quor_proto::Bytes> spki;  // another public key to report (attestation fixtures)
    std::optional<std::string> destroy_error;

private:
    quor_proto::SoftwareKey key_;
    std::shared_ptr<const identity::TpmHandle> tpm_;
};

}  // namespace quor_core
