/*
 * Pins the canonical CBOR bytes of the claim structs to fixed hex, then tests what the readers
 * refuse. Values run from a struct through to_value() to a CborValue, and enc() turns that into
 * canonical bytes and hex. Key order in the hex therefore comes from the encoder, while the second
 * test looks at the order to_value() built. The reader test goes the other way, from a CborValue
 * through from_value() to a Result.
 */
#include "proto/claims.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/proto/hex.h"

namespace {

using quor_proto::CborValue;
using quor_proto::Error;
using quor_proto::MapBuilder;
using quor_test::to_hex;
namespace cbor = quor_proto::cbor;

// In the expected hex this hash shows as 5820, the header of a 32-byte string, followed by
// thirty-two 07 bytes.
quor_proto::Hash32 h7() {
    quor_proto::Hash32 h;
    h.fill(7);
    return h;
}

// Canonical encoding sorts the keys, so the hex doesn't follow member order: shorter keys come
// first and equal lengths go by their bytes. The first proof below gives ts, path, type, nonce,
// method, lease_id.
std::string enc(const CborValue& v) { return to_hex(cbor::encode_canonical(v)); }

// Expected encodings were written by python3-cbor2 (canonical mode) from the
// same values.
TEST(Claims, BuiltMapsMatchAnIndependentEncoder) {
    // With no body hash the key is left out rather than written as null, so the map opens with a6,
    // six entries.
    quor_proto::LeaseProof lp{"L", "PUT", "/out", std::nullopt, 5, {}};
    lp.nonce.fill(9);
    EXPECT_EQ(enc(lp.to_value()),
              "a6627473056470617468642f6f757464747970657371756f722f6c656173652d70726f6f662f7631656e6f6e636550090909"
              "09090909090909090909090909666d6574686f6463505554686c656173655f6964614c");
    // The same proof with a hash opens with a7, and body_sha256 lands last because its eleven
    // characters make it the longest key.
    lp.body_sha256 = h7();
    EXPECT_EQ(enc(lp.to_value()),
              "a7627473056470617468642f6f757464747970657371756f722f6c656173652d70726f6f662f7631656e6f6e636550090909"
              "09090909090909090909090909666d6574686f6463505554686c656173655f6964614c6b626f64795f736861323536582007"
              "07070707070707070707070707070707070707070707070707070707070707");

    // Empty and absent differ here: the empty lists nics, gpu_uuid and vm_indicators are written
    // as 80, an empty array, while the unset smbios_uuid and ek_pub_sha256 have no entry. The map
    // is a6 now and a8 once both are set below.
    quor_proto::HwIdentifiers ids;
    ids.device_id = "D";
    ids.ts = 1;
    EXPECT_EQ(enc(ids.to_value()),
              "a662747301646e6963738064747970656e71756f722f68772d6964732f7631686770755f7575696480696465766963655f6964"
              "61446d766d5f696e64696361746f727380");
    ids.nics.push_back({{1, 2, 3, 4, 5, 6}, "wifi", true, "01:**"});
    ids.smbios_uuid = "S";
    ids.ek_pub_sha256 = h7();
    ids.gpu_uuid = {"G"};
    EXPECT_EQ(enc(ids.to_value()),
              "a862747301646e69637381a4636d616346010203040506646b696e646477696669697065726d616e656e74f56b6d61635f64"
              "6973706c61796530313a2a2a64747970656e71756f722f68772d6964732f7631686770755f75756964816147696465766963"
              "655f696461446b736d62696f735f7575696461536d656b5f7075625f73686132353658200707070707070707070707070707"
              "0707070707070707070707070707070707076d766d5f696e64696361746f727380");

    quor_proto::BenchmarkResult br;
    br.benchmark_id = "B";
    br.device_key_id = "K";
    br.nonce = br.workload_sha256 = h7();
    br.t_start = 1;
    br.t_end = 2;
    br.segments.push_back({0, 1, 2, h7(), std::nullopt});
    // The first segment has no units_device and encodes as a four-entry map (a4); this one has 9
    // there and becomes a5.
    br.segments.push_back({1, 2, 3, h7(), 9});
    br.hw_claims = {"linux", "x86_64", "c", 8, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(enc(br.to_value()),
              "a96474797065781871756f722f62656e63686d61726b2d726573756c742f7631656e6f6e6365582007070707070707070707"
              "0707070707070707070707070707070707070707070765745f656e640267745f737461727401687365676d656e747382a463"
              "7365710065745f656e640267745f7374617274016d6f75747075745f73686132353658200707070707070707070707070707"
              "070707070707070707070707070707070707a5637365710165745f656e640367745f7374617274026c756e6974735f646576"
              "696365096d6f75747075745f7368613235365820070707070707070707070707070707070707070707070707070707070707"
              "07076968775f636c61696d73a4626f73656c696e75786363707561636461726368667838365f36346672616d5f6d62086c62"
              "656e63686d61726b5f696461426d6465766963655f6b65795f6964614b6f776f726b6c6f61645f7368613235365820070707"
              "0707070707070707070707070707070707070707070707070707070707");

    // The trailing nullopt adds no key: eight entries (a8) remain, the type string plus the seven
    // members given values.
    const quor_proto::ResultClaims rc{"J", "L", h7(), h7(), h7(), 1, 2, std::nullopt};
    EXPECT_EQ(enc(rc.to_value()),
              "a864747970656e71756f722f726573756c742f763165745f656e6402666a6f625f6964614a67745f737461727401686c656173"
              "655f6964614c6a6d6f64656c5f68617368582007070707070707070707070707070707070707070707070707070707070707"
              "076c696e7075745f736861323536582007070707070707070707070707070707070707070707070707070707070707076d6f"
              "75747075745f73686132353658200707070707070707070707070707070707070707070707070707070707070707");
}

TEST(Claims, BuildersKeepKeyOrderAndLeaveAbsentKeysOut) {
    const quor_proto::HwClaims hw{"linux", "arm64", "c", 4, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const auto v = hw.to_value();
    // Four of the eight members are unset, so a null written for one of them would raise this
    // count.
    ASSERT_EQ(v.as_map().size(), 4u);
    EXPECT_EQ(v.as_map()[3].first.as_text(), "ram_mb");
    const quor_proto::KeyRotationClaims kr{"d", "dk_old", "dk_new"};
    EXPECT_EQ(kr.to_value().as_map()[0].second.as_text(), "quor/key-rotation/v1");
    EXPECT_EQ(kr.to_value().as_map()[3].first.as_text(), "new_device_key_id");
}

const char* uuid_a = "0b6f1f4e-3c1a-4d7e-9b2a-5f6c7d8e9f01";

TEST(Claims, ReadersCheckBeforeSigning) {
    quor_proto::DeviceControl dc{uuid_a, "pause", 3, {}};
    const auto back = quor_proto::DeviceControl::from_value(dc.to_value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->action, "pause");
    // Comparing encodings covers the whole map, the type string included, without comparing
    // members one by one.
    EXPECT_EQ(cbor::encode_canonical(back->to_value()), cbor::encode_canonical(dc.to_value()));

    const quor_proto::RecoveryProof rp{uuid_a, uuid_a, h7(), 9};
    EXPECT_TRUE(quor_proto::RecoveryProof::from_value(rp.to_value()));
    const quor_proto::EnrollClaims en{uuid_a, h7()};
    EXPECT_TRUE(quor_proto::EnrollClaims::from_value(en.to_value()));

    auto m = [](const char* r) { return Error::malformed(r); };
    struct Case { const char* name; quor_proto::Result<void> got; Error want; };
    // The readers return Results of different types; this drops the value and keeps the error so
    // that one table can hold them all.
    auto status = [](auto r) -> quor_proto::Result<void> {
        if (!r) return quor::Err(r.error());
        return {};
    };
    const std::string upper = "0B6F1F4E-3C1A-4D7E-9B2A-5F6C7D8E9F01";
    // The enrolment maps are built by hand because the struct can't express these faults: it has
    // no place for an extra key or another type string, and its 32-byte hash can't be 31 bytes
    // long.
    const Case cases[] = {
        {"capital action", status(quor_proto::DeviceControl::from_value(
                               quor_proto::DeviceControl{uuid_a, "Pause", 3, {}}.to_value())),
         m("bad action")},
        {"upper-case device id", status(quor_proto::DeviceControl::from_value(
                                     quor_proto::DeviceControl{upper, "resume", 3, {}}.to_value())),
         m("bad uuid")},
        {"account id not a uuid", status(quor_proto::RecoveryProof::from_value(
                                      quor_proto::RecoveryProof{uuid_a, "acct-1", h7(), 9}.to_value())),
         m("bad uuid")},
        {"enrolment with an extra key",
         status(quor_proto::EnrollClaims::from_value(
             MapBuilder().text("type", "quor/enroll/v1").text("challenge_id", uuid_a).bytes("nonce", quor_proto::Bytes(32)).text("x", "").build())),
         m("unknown key in closed map")},
        {"enrolment of another kind",
         status(quor_proto::EnrollClaims::from_value(
             MapBuilder().text("type", "quor/hello/v1").text("challenge_id", uuid_a).bytes("nonce", quor_proto::Bytes(32)).build())),
         Error::wrong_type()},
        {"short nonce", status(quor_proto::EnrollClaims::from_value(
                            MapBuilder().text("type", "quor/enroll/v1").text("challenge_id", uuid_a).bytes("nonce", quor_proto::Bytes(31)).build())),
         m("wrong byte string length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A wrongly accepted value stops the test here, before error() is asked of a Result that
        // holds none.
        ASSERT_FALSE(c.got.ok());
        EXPECT_EQ(c.got.error(), c.want);
    }
}

}  // namespace
