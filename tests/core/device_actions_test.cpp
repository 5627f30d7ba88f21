/*
 * Checks how a typed recovery code is read and how device control requests are signed. The first
 * test runs a table of codes through the parser, which must give back the case id in lower case
 * and 32 challenge bytes, or one of two messages. The other tests work with keys kept in a
 * temporary directory: one signs directly and parses the signed bytes back, the other goes through
 * an Agent, which refuses to sign until its state holds a registration.
 */
#include "core/device_actions.h"

#include <gtest/gtest.h>

#include "core/agent.h"
#include "proto/claims.h"
#include "proto/cose.h"
#include "proto/keys.h"
#include "temp_dir.h"

namespace quor_core {
namespace {

using quor_proto::Bytes;

TEST(RecoveryCode, Forms) {
    const std::string id = "3f2c0b7e-9a41-4d2e-8c55-6b1e0f2a9d10";
    const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    // Byte i has the value i, which is what the digit pairs 00, 01 up to 1f in hex decode to.
    quor_proto::Hash32 want{};
    for (int i = 0; i < 32; ++i) want[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // The same 32 bytes in Base64: "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=".
    const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    // Three bytes of 0xfb encode as "+/v7", and neither + nor / is in the URL-safe alphabet, so
    // this value shows that the standard alphabet is read too.
    quor_proto::Hash32 plus{};
    plus.fill(0xfb);  // "+/+/" repeated: standard alphabet only
    struct Case {
        const char* name;
        std::string text;
        std::optional<quor_proto::Hash32> challenge;  // none: refused
        const char* error;
    };
    std::string upper = "3F2C0B7E-9A41-4D2E-8C55-6B1E0F2A9D10:" + hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // In the row with stray low bits, 43 Base64 characters carry 258 bits for 256 bits of data.
    // The last + is 62, binary 111110, so its two spare bits are 10 instead of 00 and the code is
    // refused. A text without a separator asks for the whole code, while a bad part beside a
    // separator is called not valid.
    const Case cases[] = {
        {"upper case everywhere", upper, want, nullptr},
        {"line break inside the digits", id + ":" + hex.substr(0, 20) + "\r\n" + hex.substr(20), want, nullptr},
        {"spaces around the colon", id + " : " + hex, want, nullptr},
        {"other white space", "\xc2\xa0" + id + "\xe2\x80\x83:\t" + hex + "\xe3\x80\x80", want, nullptr},
        {"full stop", id + "." + hex, want, nullptr},
        {"URL-safe Base64, 43 characters", id + ":" + b64, want, nullptr},
        {"URL-safe Base64 with one =", id + ":" + b64 + "=", want, nullptr},
        {"Base64 with stray low bits", id + ":" + std::string(40, '+') + "+/+=", std::nullopt, "that code is not valid"},
        {"standard Base64", id + ":" + "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=", plus, nullptr},
        {"32-digit case id", "3f2c0b7e9a414d2e8c556b1e0f2a9d10:" + hex, std::nullopt, "that code is not valid"},
        {"62 hex digits", id + ":" + hex.substr(0, 62), std::nullopt, "that code is not valid"},
        {"31 bytes", id + ":" + hex.substr(0, 62) + "zz", std::nullopt, "that code is not valid"},
        {"no separator", id + hex, std::nullopt, "enter the whole code shown on the web"},
        {"empty", "", std::nullopt, "enter the whole code shown on the web"},
        {"second colon", id + ":" + hex + ":", std::nullopt, "that code is not valid"},
        {"bad case id", "x:" + hex, std::nullopt, "that code is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = agent::parse_recovery_code(c.text);
        if (c.challenge) {
            ASSERT_TRUE(r) << r.error();
            // The id is compared in lower case, so the upper-case row passes only if the parser
            // folds case.
            EXPECT_EQ(r->case_id, id);
            EXPECT_EQ(r->challenge, *c.challenge);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Inside these tests the plain name DeviceControl means this fixture, so the message type has to
// be written as quor_proto::DeviceControl.
class DeviceControl : public TempDir {};

TEST_F(DeviceControl, SignedObjects) {
    auto key = identity::load_or_create(dir_);
    ASSERT_TRUE(key);
    const std::string device = "5b0c3f0e-3c8e-4f55-9d8e-0d6b1f0f9a11";
    auto a = agent::sign_device_control(**key, device, "pause");
    auto b = agent::sign_device_control(**key, device, "pause");
    ASSERT_TRUE(a && b);
    auto pub = *quor_proto::keys::parse_spki((*key)->spki_der());
    quor_proto::DeviceControl ca, cb;
    // The pairs hold pointers, so the assignment through out fills ca and cb themselves and not
    // copies.
    for (auto [bytes, out] : {std::pair{&*a, &ca}, std::pair{&*b, &cb}}) {
        auto parsed = quor_proto::cose::parse_sign1(*bytes, quor_proto::tag_device_control);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->verify(pub));
        EXPECT_EQ(parsed->kid, (*key)->device_key_id());
        *out = *quor_proto::DeviceControl::from_value(parsed->claims);
    }
    EXPECT_EQ(ca.action, "pause");
    EXPECT_EQ(ca.device_id, device);
    // Made within the same moment, they still differ in their nonce.
    EXPECT_NE(ca.nonce, cb.nonce);
    EXPECT_EQ(agent::sign_device_control(**key, device, "suspend").error(), "bad action");
    EXPECT_EQ(agent::sign_device_control(**key, "device-1", "pause").error(), "bad uuid");
}

TEST_F(DeviceControl, OnlyForARegisteredComputer) {
    // The two stub callbacks return default values, so the result does not depend on the hardware
    // the test runs on.
    auto agent = Agent::with_platform(dir_, Config::defaults(),
                                      Platform{[] { return quor::platform::Readings{}; },
                                               [] { return quor_proto::HwClaims{}; }});
    ASSERT_TRUE(agent);
    // "pause" is a valid action, so this refusal can come only from the empty registration.
    EXPECT_EQ((*agent)->device_control_cose("pause").error(), "this computer is not registered");
    const std::string id = (*agent)->key()->device_key_id();
    (*agent)->with_state([&](State& s) noexcept {
        s.device_id = "5b0c3f0e-3c8e-4f55-9d8e-0d6b1f0f9a11";
        // The recorded key id is the one of the agent's own key, as it would be for a computer
        // registered with that key.
        s.device_key_id = id;
    });
    const auto control = (*agent)->device_control_cose("self_revoke");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->device_id, "5b0c3f0e-3c8e-4f55-9d8e-0d6b1f0f9a11");
    EXPECT_EQ((*agent)->device_control_cose("suspend").error(), "bad action");
}

}  // namespace
}  // namespace quor_core
