/*
 * Exercises the TPM key attestation code against prepared byte structures: parsing public areas,
 * signatures and certify statements, checking a certify signature, tying the certified name to the
 * device key, then building the whole bundle and choosing what a key reports. The low-level tests
 * call one function at a time, mostly through tables that pair an altered input with the exact
 * error text expected. The later tests put FakeTpm behind the TpmHandle interface, so build_v2 and
 * attestation run the same steps with fixture answers. The fixtures belong together: attest covers
 * the fixture nonce and names the device key, so altering one input makes one particular check
 * refuse.
 */
#include "core/identity/attest.h"

#include "core/identity/device_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_tpm_key.h"
#include "log_capture.h"
#include "proto/keys.h"

namespace quor_core::identity::attest {
namespace {

// Structures made by tests/tools/make_tpm_fixtures.py with Python's cryptography.
class Fixtures {
public:
    // A file that cannot be opened leaves the text empty, and the JSON parser throws on empty
    // text, so a wrong source directory shows up as an exception in the first test that asks for a
    // fixture.
    Fixtures() {
        std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/tests/core/fixtures/tpm_attest.json");
        std::stringstream ss;
        ss << in.rdbuf();
        doc_ = nlohmann::json::parse(ss.str());
    }
    // Decodes on each call and returns a fresh copy, so a test may edit what it gets without
    // touching the shared fixtures. A key that is absent throws from at().
    Bytes operator[](const char* key) const {
        const std::string hex = doc_.at(key).get<std::string>();
        Bytes out;
        // Takes two hex digits per byte, so "0a1f" becomes {0x0a, 0x1f}. Writing the bound as i +
        // 1 < size, rather than with a subtraction, keeps an empty string from wrapping around; a
        // lone last digit would be dropped.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
    // For entries that are plain strings, such as challenge_id, which must not go through the hex
    // decoder.
    std::string text(const char* key) const { return doc_.at(key).get<std::string>(); }

private:
    nlohmann::json doc_;
};

// The file is read on the first call and the parsed document is then shared by the tests in this
// program.
const Fixtures& fx() {
    static const Fixtures f;
    return f;
}

// The first argument is taken by value, so appending leaves the caller's bytes as they were.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A TPM2B_PUBLIC around an area, with the area edited by f.
template <typename F>
Bytes edited_public(const Bytes& tpm2b_public, F f) {
    // Drops the two-byte size prefix; the input must hold at least those two bytes.
    Bytes area(tpm2b_public.begin() + 2, tpm2b_public.end());
    f(area);
    // The size is written afresh, high byte first, so an area of 0x0123 bytes gets the prefix 01
    // 23. With a stale prefix, an edit that changes the length would trip the outer size check
    // instead of the check on the area that the case is after.
    Bytes out{static_cast<std::uint8_t>(area.size() >> 8), static_cast<std::uint8_t>(area.size())};
    return cat(out, area);
}

quor_proto::Hash32 nonce() {
    quor_proto::Hash32 n{};
    const Bytes b = fx()["nonce"];
    // Copies without a length check, so the fixture must not be longer than a Hash32.
    std::copy(b.begin(), b.end(), n.begin());
    return n;
}

TEST(Attest, ReadsThePublicAreas) {
    auto rsa = TpmPublic::parse(fx()["aik_rsa_public"]);
    ASSERT_TRUE(rsa) << rsa.error();
    EXPECT_EQ(rsa->type, alg_rsa);
    EXPECT_EQ(rsa->exponent, 65537u);  // written as 0
    EXPECT_EQ(rsa->modulus, fx()["aik_rsa_modulus"]);
    EXPECT_TRUE(rsa->has_scheme);
    EXPECT_EQ(rsa->scheme, alg_rsassa);
    auto ecc = TpmPublic::parse(fx()["aik_ecc_public"]);
    ASSERT_TRUE(ecc) << ecc.error();
    EXPECT_EQ(ecc->x, fx()["aik_ecc_x"]);
    EXPECT_TRUE(ecc->p256());
    // p256() gives a result with its own error, so asking it of an RSA key is a refusal rather
    // than a crash or a plain false.
    EXPECT_EQ(rsa->p256().error(), "not an ECC NIST P-256 key");
    auto ek = TpmPublic::parse(fx()["ek_public"]);  // with a symmetric algorithm
    ASSERT_TRUE(ek) << ek.error();
    EXPECT_FALSE(ek->has_scheme);
    auto device = TpmPublic::parse(fx()["device_public"]);
    ASSERT_TRUE(device);
    EXPECT_EQ(*device->name(), fx()["device_name"]);
}

TEST(Attest, PublicAreaRefusals) {
    const Bytes ecc = fx()["aik_ecc_public"];
    struct Case {
        const char* name;
        Bytes input;
        const char* error;
    };
    // The two extra-byte cases differ in where the byte lands. cat() leaves the size prefix alone,
    // so the byte lies outside the structure; edited_public() counts it in the prefix, so the
    // outer size agrees and the inner parser finds the leftover. In "size beyond the input" the
    // prefix 01 00 promises 256 bytes and only two follow. The key type is the first 16 bits of
    // the area, so setting a[1] gives 0x0025.
    const Case cases[] = {
        {"empty", {}, "truncated TPM structure"},
        {"one byte after TPM2B_PUBLIC", cat(ecc, {0}), "bytes after TPM2B_PUBLIC"},
        {"one byte after TPMT_PUBLIC", edited_public(ecc, [](Bytes& a) { a.push_back(0); }), "bytes after TPMT_PUBLIC"},
        {"cut short", edited_public(ecc, [](Bytes& a) { a.pop_back(); }), "truncated TPM structure"},
        {"area under 8 bytes", edited_public(ecc, [](Bytes& a) { a.resize(7); }), "truncated TPM structure"},
        {"size beyond the input", Bytes{0x01, 0x00, 0x00, 0x23}, "truncated TPM structure"},
        {"key type", edited_public(ecc, [](Bytes& a) { a[1] = 0x25; }), "unsupported TPM key type 0x0025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = TpmPublic::parse(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Bytes 2 and 3 of the area hold nameAlg. An unknown value does not stop parsing; it is
    // refused only when the name has to be computed, so callers must check the result of name() as
    // well.
    auto odd_name = TpmPublic::parse(edited_public(ecc, [](Bytes& a) { a[3] = 0x12; }));
    ASSERT_TRUE(odd_name);
    EXPECT_EQ(odd_name->name().error(), "unsupported nameAlg 0x0012");
    EXPECT_EQ(digest(0x000c, Bytes{}).error(), "unsupported hash 0x000c");
}

TEST(Attest, SignatureAndStatementRefusals) {
    const Bytes sig = fx()["sig_ecdsa_tpmt"];
    auto parsed = TpmSignature::parse(sig);
    ASSERT_TRUE(parsed);
    // Parsing and writing back must give the same bytes.
    EXPECT_EQ(parsed->to_bytes(), sig);
    // A signature starts with two 16-bit fields, algorithm and hash, so three bytes end in the
    // middle of the second one.
    EXPECT_EQ(TpmSignature::parse(Bytes{0x00, 0x18, 0x00}).error(), "truncated TPM structure");
    EXPECT_EQ(TpmSignature::parse(Bytes{0x00, 0x15, 0x00, 0x0b}).error(), "unsupported signature algorithm 0x0015");
    EXPECT_EQ(TpmSignature::parse(cat(sig, {0})).error(), "bytes after TPMT_SIGNATURE");

    const Bytes attest = fx()["attest"];
    auto info = parse_certify_info(attest);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->name, fx()["device_name"]);
    // The statement carries the SHA-256 of the nonce in extra_data, not the nonce itself.
    const auto n = quor_proto::sha256(fx()["nonce"]);
    EXPECT_EQ(info->extra_data, Bytes(n.begin(), n.end()));
    struct Case {
        const char* name;
        Bytes input;
        const char* error;
    };
    // The statement opens with a four-byte magic and a two-byte type, so three bytes end inside
    // the magic and five inside the type.
    const Case cases[] = {
        {"3 bytes", Bytes(attest.begin(), attest.begin() + 3), "truncated TPM structure"},
        {"5 bytes", Bytes(attest.begin(), attest.begin() + 5), "truncated TPM structure"},
        {"magic", fx()["attest_bad_magic"], "TPMS_ATTEST magic is not TPM_GENERATED_VALUE"},
        {"type 0x8018", fx()["attest_certify_0x8018"], "TPMS_ATTEST is not a certify statement"},
        {"trailing byte", cat(attest, {0}), "bytes after TPMS_ATTEST"},
        {"cut short", Bytes(attest.begin(), attest.end() - 1), "truncated TPM structure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_certify_info(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// wrap_certify_sig takes either a bare signature or one already in TPMT_SIGNATURE form and gives
// the latter. A structure that fits the key passes through unchanged; other input is measured as a
// bare signature of the key's kind. That is why the RSASSA structure offered for the ECC key is
// reported as 262 bytes: 256 of signature after three two-byte fields for algorithm, hash and
// size.
TEST(Attest, SignatureNormalisation) {
    const auto rsa = *TpmPublic::parse(fx()["aik_rsa_public"]);
    const auto ecc = *TpmPublic::parse(fx()["aik_ecc_public"]);
    EXPECT_EQ(*wrap_certify_sig(ecc, fx()["sig_ecdsa_raw"]), fx()["sig_ecdsa_tpmt"]);
    EXPECT_EQ(*wrap_certify_sig(ecc, fx()["sig_ecdsa_tpmt"]), fx()["sig_ecdsa_tpmt"]);
    EXPECT_EQ(*wrap_certify_sig(rsa, fx()["sig_rsassa_raw"]), fx()["sig_rsassa_tpmt"]);
    EXPECT_EQ(*wrap_certify_sig(rsa, fx()["sig_rsapss_tpmt"]), fx()["sig_rsapss_tpmt"]);
    Bytes short_sig = fx()["sig_ecdsa_raw"];
    short_sig.pop_back();
    EXPECT_EQ(wrap_certify_sig(ecc, short_sig).error(),
              "ECC AIK signature must be 64 bytes (r || s), the platform returned 63");
    Bytes short_rsa = fx()["sig_rsassa_raw"];
    short_rsa.pop_back();
    EXPECT_EQ(wrap_certify_sig(rsa, short_rsa).error(),
              "RSA-2048 AIK signature must be 256 bytes, the platform returned 255");
    // A well-formed signature of the other kind counts as raw bytes.
    EXPECT_EQ(wrap_certify_sig(ecc, fx()["sig_rsassa_tpmt"]).error(),
              "ECC AIK signature must be 64 bytes (r || s), the platform returned 262");
}

TEST(Attest, SignatureCheck) {
    const auto rsa = *TpmPublic::parse(fx()["aik_rsa_public"]);
    const auto ecc = *TpmPublic::parse(fx()["aik_ecc_public"]);
    const Bytes attest = fx()["attest"];
    Bytes changed = attest;
    // One flipped bit keeps the length the same, and the altered statement is only handed to the
    // signature check, which must notice it.
    changed.back() ^= 1;
    // Builds a structure for the RSA kinds, whose signature is a single body; the two empty
    // members are r and s, used for ECDSA.
    auto tpmt = [](std::uint16_t alg, std::uint16_t hash, Bytes body) {
        TpmSignature s{alg, hash, std::move(body), {}, {}};
        return s.to_bytes();
    };
    Bytes long_r = fx()["sig_ecdsa_raw"];
    // The raw form is r then s, 32 bytes each. A zero in front of r leaves its value alone but
    // makes it 33 bytes long, so the refusal comes from the length and not from the number.
    TpmSignature r33{alg_ecdsa, alg_sha256, {}, cat(Bytes{0}, Bytes(long_r.begin(), long_r.begin() + 32)),
                     Bytes(long_r.begin() + 32, long_r.end())};
    // The round brackets matter: Bytes(32, 0) is 32 zero bytes, while braces would give the two
    // bytes 32 and 0.
    TpmSignature zero_s{alg_ecdsa, alg_sha256, {}, Bytes(long_r.begin(), long_r.begin() + 32), Bytes(32, 0)};
    struct Case {
        const char* name;
        const TpmPublic* aik;
        Bytes info;
        Bytes sig;
        const char* error;  // nullptr: verifies
    };
    // The fixture RSA key names RSASSA in its public area, yet both RSA schemes are expected to
    // verify, because the scheme is read from the signature. The SHA-1 case keeps the real RSAPSS
    // bytes and changes only the hash field, so it is the pairing that is refused.
    const Case cases[] = {
        {"RSASSA", &rsa, attest, fx()["sig_rsassa_tpmt"], nullptr},
        {"RSAPSS", &rsa, attest, fx()["sig_rsapss_tpmt"], nullptr},
        {"ECDSA", &ecc, attest, fx()["sig_ecdsa_tpmt"], nullptr},
        {"ECDSA, statement changed", &ecc, changed, fx()["sig_ecdsa_tpmt"], "certify_sig does not verify under aik_public"},
        {"RSASSA, statement changed", &rsa, changed, fx()["sig_rsassa_tpmt"], "certify_sig does not verify under aik_public"},
        {"RSAPSS under SHA-1 hash", &rsa, attest, tpmt(alg_rsapss, alg_sha1, fx()["sig_rsapss_raw"]),
         "unsupported RSA signature scheme"},
        {"RSA signature for the ECC key", &ecc, attest, fx()["sig_rsassa_tpmt"],
         "signature algorithm does not match the AIK key type"},
        {"RSA signature one byte short", &rsa, attest, tpmt(alg_rsassa, alg_sha256, Bytes(255, 1)),
         "RSA signature is 255 bytes, the AIK modulus 256"},
        {"r of 33 bytes", &ecc, attest, r33.to_bytes(), "ECDSA r or s too long"},
        {"s zero", &ecc, attest, zero_s.to_bytes(), "ECDSA signature scalar out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify_certify(*c.aik, c.info, c.sig);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error();
        } else {
            // Must stop here on an unexpected success, since there is then no error to read below;
            // the remaining cases are skipped.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// A key is accepted when its public area hashes to the certified name, its attributes show it was
// made in the TPM and stays there, and its point equals the enrolled SPKI key. Each refusal below
// breaks one of these links or passes an SPKI that cannot be read.
TEST(Attest, CertifiedKeyAndActivation) {
    const auto info = *parse_certify_info(fx()["attest"]);
    EXPECT_TRUE(check_certified_key(info, fx()["device_public"], fx()["device_spki"]));
    EXPECT_TRUE(check_certified_key(info, std::nullopt, fx()["other_spki"]));  // nothing to check
    EXPECT_EQ(check_certified_key(info, fx()["device_public"], fx()["other_spki"]).error(),
              "certified key is not the enrolled device key");
    EXPECT_EQ(check_certified_key(info, fx()["aik_ecc_public"], fx()["device_spki"]).error(),
              "certified name is not the device key's name");
    EXPECT_EQ(check_certified_key(info, fx()["device_public"], Bytes{0x30, 0x00}).error(),
              "malformed: not a P-256 SPKI key");
    // A key made outside the TPM (no sensitiveDataOrigin), certified under its own name.
    const Bytes outside = edited_public(fx()["device_public"], [](Bytes& a) { a[7] &= ~0x20; });
    CertifyInfo own = info;
    // Clearing an attribute changes the area and so its name. The statement is given the new name
    // so that the names agree and the attribute check is what refuses.
    own.name = *TpmPublic::parse(outside)->name();
    EXPECT_EQ(check_certified_key(own, outside, fx()["device_spki"]).error(),
              "device key lacks fixedTPM / sensitiveDataOrigin");

    auto hmac = activation_hmac(fx()["secret"], fx().text("challenge_id"));
    ASSERT_TRUE(hmac);
    EXPECT_EQ(Bytes(hmac->begin(), hmac->end()), fx()["activation"]);
    // The challenge id must have the form of a uuid; other text is an error, not something to be
    // hashed as it stands.
    EXPECT_EQ(activation_hmac(fx()["secret"], "challenge-1").error(), "challenge_id is not a uuid");
}

// A TPM that answers from the fixtures.
struct FakeTpm final : TpmHandle {
    // The members are open so that a test can swap one answer and leave the rest consistent.
    Bytes attest = fx()["attest"];
    // Raw r and s, not a TPMT_SIGNATURE, so build_v2 has to wrap it before the bundle can match
    // the fixture.
    Bytes signature = fx()["sig_ecdsa_raw"];
    std::optional<std::string> activation_error;
    // Mutable because certify() is const in the interface, yet the test needs to see which nonce
    // was passed.
    mutable quor_proto::Hash32 certified_nonce{};

    quor::Result<EndorsementMaterial, std::string> endorsement() const override {
        return EndorsementMaterial{fx()["ek_public"], fx()["aik_ecc_public"], std::nullopt};
    }
    // The two inputs are ignored, so tests may pass arbitrary activation bytes; the secret is the
    // same each time unless an error is set.
    quor::Result<Bytes, std::string> activate_credential(quor_proto::ByteView, quor_proto::ByteView) const override {
        if (activation_error) return quor::Err(*activation_error);
        return fx()["secret"];
    }
    // The statement is fixed and does not depend on n, so build_v2 succeeds only with a nonce that
    // the stored statement was made for.
    quor::Result<Certification, std::string> certify(const quor_proto::Hash32& n) const override {
        certified_nonce = n;
        return Certification{attest, signature, fx()["device_public"]};
    }
};

TEST(Attest, BuildV2) {
    FakeTpm tpm;
    EndorsementMaterial e = *tpm.endorsement();
    const Activation act{Bytes{1, 2}, Bytes{3, 4}};
    const std::string id = fx().text("challenge_id");
    auto bundle = build_v2(tpm, e, id, nonce(), act, fx()["device_spki"]);
    ASSERT_TRUE(bundle) << bundle.error();
    // The handle is given the nonce itself, while build_v2 expects its SHA-256 in the returned
    // statement.
    EXPECT_EQ(tpm.certified_nonce, nonce());
    EXPECT_EQ(bundle->to_cbor(), fx()["bundle_cbor"]);  // deterministic, without "ek_cert"
    EXPECT_EQ(build_v2(tpm, e, id, nonce(), act, fx()["device_spki"])->to_cbor(), bundle->to_cbor());
    // The certificate is optional: setting it changes the encoding, and its absence leaves the
    // entry out.
    e.ek_cert = fx()["ek_cert"];
    EXPECT_EQ(build_v2(tpm, e, id, nonce(), act, fx()["device_spki"])->to_cbor(), fx()["bundle_cbor_with_cert"]);

    struct Case {
        const char* name;
        std::function<void(FakeTpm&, EndorsementMaterial&, std::string&)> change;
        const char* error;
    };
    // Errors from the parsing and checking functions come back with "tpm2 attestation: " in front,
    // while the handle's own text, such as "TPM busy", passes through as it is. In the signature
    // case, byte 40 of the 64 falls in s (bytes 32 to 63), so the length is still right and only
    // the verification fails.
    const Case cases[] = {
        {"AIK not restricted",
         [](FakeTpm&, EndorsementMaterial& m, std::string&) {
             // The attributes are bytes 4 to 7 of the area, high byte first, so the lowest bit of
             // byte 5 is bit 16, the restricted flag.
             m.aik_public = edited_public(m.aik_public, [](Bytes& a) { a[5] &= ~0x01; });
         },
         "the AIK is not a restricted fixedTPM/fixedParent signing key"},
        {"AIK unreadable", [](FakeTpm&, EndorsementMaterial& m, std::string&) { m.aik_public.push_back(0); },
         "tpm2 attestation: bytes after TPM2B_PUBLIC"},
        {"activation refused", [](FakeTpm& t, EndorsementMaterial&, std::string&) { t.activation_error = "TPM busy"; },
         "TPM busy"},
        {"statement over another nonce",
         [](FakeTpm& t, EndorsementMaterial&, std::string&) { t.attest = fx()["attest_other_nonce"]; },
         "TPMS_ATTEST.extraData is not SHA-256(nonce)"},
        {"statement of another type",
         [](FakeTpm& t, EndorsementMaterial&, std::string&) { t.attest = fx()["attest_certify_0x8018"]; },
         "tpm2 attestation: TPMS_ATTEST is not a certify statement"},
        {"signature by another key",
         [](FakeTpm& t, EndorsementMaterial&, std::string&) { t.signature[40] ^= 1; },
         "tpm2 attestation: certify_sig does not verify under aik_public"},
        {"challenge id", [](FakeTpm&, EndorsementMaterial&, std::string& i) { i = "nope"; },
         "tpm2 attestation: challenge_id is not a uuid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case, since change() edits them in place and one case must not
        // leak into the next.
        FakeTpm t;
        EndorsementMaterial m = *t.endorsement();
        std::string cid = id;
        c.change(t, m, cid);
        auto r = build_v2(t, m, cid, nonce(), act, fx()["device_spki"]);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    auto other = build_v2(tpm, *tpm.endorsement(), id, nonce(), act, fx()["other_spki"]);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "tpm2 attestation: certified key is not the enrolled device key");
}

TEST(Attest, AttestationChoice) {
    auto tpm = std::make_shared<FakeTpm>();
    FakeTpmKey tpm_key(tpm);
    // The key must report the same SPKI that the fixture statement certifies, or the bundle cannot
    // be built; wrong_key further down leaves this out on purpose.
    tpm_key.spki = fx()["device_spki"];
    FakeTpmKey bare_tpm_key;  // gives no TPM handle
    const auto soft = quor_proto::SoftwareKey::generate();
    struct SoftKey final : DeviceKey {
        // Held by reference, so the software key has to outlive this object; here soft is declared
        // first.
        const quor_proto::SoftwareKey& k;
        explicit SoftKey(const quor_proto::SoftwareKey& key) : k(key) {}
        std::string kid() const override { return k.device_key_id(); }
        quor_proto::Result<Bytes> sign_es256(quor_proto::ByteView m) const override { return k.sign(m); }
        Bytes spki_der() const override { return quor_proto::keys::spki_der(k.public_key()); }
        KeyStorage storage() const override { return KeyStorage::software; }
        std::string device_key_id() const override { return k.device_key_id(); }
        std::shared_ptr<const TpmHandle> tpm() const override { return nullptr; }
        quor::Result<void, std::string> destroy() override { return {}; }
        std::optional<std::string> key_name() const override { return std::nullopt; }
    } soft_key(soft);
    const auto marker = [](const char* storage) {
        const std::string j = std::string(R"({"dev_software_key":true,"key_storage":")") + storage + R"("})";
        return quor_proto::keys::b64_encode(Bytes(j.begin(), j.end()));
    };
    // These bytes differ from the ones in BuildV2, yet the same bundle is expected: the fake
    // ignores them and they are not carried in the bundle.
    const std::optional<Activation> act = Activation{Bytes{1}, Bytes{2}};
    const std::optional<EndorsementMaterial> areas = *tpm->endorsement();
    const std::string bundle = quor_proto::keys::b64_encode(fx()["bundle_cbor"]);
    const std::string id = fx().text("challenge_id");
    struct Case {
        const char* name;
        const DeviceKey* key;
        // The platform is passed in as text, so the choices for each system can be tested on one
        // machine.
        const char* os;
        bool dev;
        bool with_inputs;
        KeyAttestation want;
    };
    // With dev set, a TPM key gives the marker instead of a bundle; a software key gives one on
    // macOS and Windows but stays "none" on Linux. Without dev, a software key is "none" and a TPM
    // key gives the bundle. For a TPM key the system sets only the format name, apple_se on macOS
    // and tpm2 on Linux. When the inputs or the handle are absent, the format is still named but
    // there is no data.
    const Case cases[] = {
        {"software", &soft_key, "linux", false, true, {"none", std::nullopt}},
        {"software, dev, linux", &soft_key, "linux", true, true, {"none", std::nullopt}},
        {"software, dev, macos", &soft_key, "macos", true, true, {"apple_se", marker("software")}},
        {"software, dev, windows", &soft_key, "windows", true, true, {"tpm2", marker("software")}},
        {"tpm, dev, macos", &tpm_key, "macos", true, true, {"apple_se", marker("tpm2-platform-crypto-provider")}},
        {"tpm, dev, linux", &tpm_key, "linux", true, true, {"tpm2", marker("tpm2-platform-crypto-provider")}},
        {"tpm", &tpm_key, "linux", false, true, {"tpm2", bundle}},
        {"tpm, macos", &tpm_key, "macos", false, true, {"apple_se", bundle}},
        {"tpm without inputs", &tpm_key, "linux", false, false, {"tpm2", std::nullopt}},
        {"tpm without a handle", &bare_tpm_key, "linux", false, true, {"tpm2", std::nullopt}},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = identity::attestation(*c.key, c.os, nonce(), id, c.with_inputs ? act : std::nullopt,
                                               c.with_inputs ? areas : std::nullopt, c.dev);
        EXPECT_EQ(got.format, c.want.format);
        EXPECT_EQ(got.data, c.want.data);
    }
    // Having no inputs or no handle is an ordinary outcome and must not be logged; only a failed
    // build, tried next, gives a warning.
    EXPECT_EQ(logs.text(), "");
    // A bundle that cannot be built is logged and gives no data.
    FakeTpmKey wrong_key(tpm);
    const auto got = identity::attestation(wrong_key, "linux", nonce(), id, act, areas, false);
    EXPECT_EQ(got, (KeyAttestation{"tpm2", std::nullopt}));
    // Exactly one line, carrying the reason from build_v2, so the failure is neither lost nor
    // repeated.
    EXPECT_EQ(logs.count("warning quor_core::identity: no tpm2 v2 key attestation on this machine: tpm2 attestation: "
                         "certified key is not the enrolled device key"),
              1)
        << logs.text();
}

}  // namespace
}  // namespace quor_core::identity::attest
