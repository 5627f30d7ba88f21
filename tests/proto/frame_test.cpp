/*
 * Checks the protobuf wire format of node and server messages byte by byte, together with the
 * sequence numbers around it. Outbound stamps a body with its next number and encodes it; Inbound
 * decodes a frame, compares its number with the expected one and moves on only after success. Both
 * objects carry that counter between calls, so tests either reuse one to follow a sequence or make
 * a fresh one per case. The hex tables double as a record of the field numbers.
 */
#include "proto/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/proto/hex.h"

namespace {

using namespace quor_proto::pb;
using quor_proto::Error;
using quor_proto::frame::Inbound;
using quor_proto::frame::Outbound;

using quor_test::from_hex;
using quor_test::to_hex;

// Decodes and writes the hex again, which removes the spaces that keep the tables readable.
std::string compact(std::string_view hex) { return to_hex(from_hex(hex)); }

TEST(Frame, OutboundEncodes) {
    Heartbeat minimal;
    minimal.power_pct = 100;
    minimal.state = 1;
    Heartbeat cold = minimal;
    // A negative int32 is sign-extended to 64 bits and takes ten varint bytes. With its key and
    // the four bytes for power and state the body is 15 bytes, 0f.
    cold.temp_c = -5;
    Heartbeat full;
    full.load = 1.0F;
    full.thermal_ok = full.on_ac = full.accepting = true;
    full.cached_models = {{"m", {0xAB}}, {"", {}}};
    // Zero set on an optional field is still written, as 30 00 and 38 00, whereas a plain field
    // equal to its default is skipped.
    full.temp_c = 0;
    full.gpu_util_pct = 0;
    full.power_pct = 10;
    full.state = 6;
    Heartbeat negative_zero;
    // Minus zero compares equal to zero, so the field is left out and the body is empty, 7a 00.
    negative_zero.load = -0.0F;
    Hello hello{"p", "d", "k", "0.2.1", "linux", "x86_64", {}, {}};
    Hello hello_models = hello;
    hello_models.cached_models = {{"m", {0x01, 0x02}}};
    hello_models.signed_hello = {0xD2};

    struct Case {
        const char* name;
        std::uint64_t seq;
        NodeBody body;
        const char* hex;
    };
    // Integers are varints, low seven bits first: 300 is 2 * 128 + 44, giving ac 02. Field numbers
    // from 16 need a two-byte key, so benchmark decline (16, length-delimited) starts 82 01. Its
    // accepted flag is false and therefore absent.
    const Case cases[] = {
        {"accept j1", 1, Accept{"j1"}, "08 01 5a 04 0a 02 6a 31"},
        {"accept with empty id", 1, Accept{}, "08 01 5a 00"},
        {"seq 0 not written", 0, Accept{}, "5a 00"},
        {"two-byte seq", 300, Accept{}, "08 ac 02 5a 00"},
        {"heartbeat, power and state only", 1, minimal, "08 01 7a 04 40 64 48 01"},
        {"heartbeat, negative temperature", 1, cold, "08 01 7a 0f 30 fb ff ff ff ff ff ff ff ff 01 40 64 48 01"},
        {"heartbeat, every field", 1, full,
         "08 01 7a 1d 0d 00 00 80 3f 10 01 18 01 20 01 2a 06 0a 01 6d 12 01 ab 2a 00 30 00 38 00 40 0a 48 06"},
        {"heartbeat, load -0.0 equals the default", 1, negative_zero, "08 01 7a 00"},
        {"hello without models", 1, hello,
         "08 01 52 1f 0a 01 70 12 01 64 1a 01 6b 22 05 30 2e 32 2e 31 2a 05 6c 69 6e 75 78 32 06 78 38 36 5f 36 34"},
        {"hello with a model", 1, hello_models,
         "08 01 52 2b 0a 01 70 12 01 64 1a 01 6b 22 05 30 2e 32 2e 31 2a 05 6c 69 6e 75 78 32 06 78 38 36 5f 36 34"
         " 3a 07 0a 01 6d 12 02 01 02 42 01 d2"},
        {"decline, negative reason", 1, Decline{"j", -1}, "08 01 62 0e 0a 01 6a 10 ff ff ff ff ff ff ff ff ff 01"},
        {"job result", 1, JobResult{"j", "l", {0x00}}, "08 01 6a 09 0a 01 6a 12 01 6c 1a 01 00"},
        {"abandon without lease", 1, Abandon{"j", "", 3}, "08 01 72 05 0a 01 6a 18 03"},
        {"benchmark decline", 1, BenchmarkDecline{"b", false, 2}, "08 01 82 01 05 0a 01 62 18 02"},
        {"benchmark report", 1, BenchmarkReport{"b", {0x01}}, "08 01 8a 01 06 0a 01 62 12 01 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outbound out(c.seq);
        const Bytes bytes = out.encode(c.body);
        EXPECT_EQ(to_hex(bytes), compact(c.hex));
        // The size function has to agree with the encoder on omitted fields and varint lengths, so
        // it is checked against the real output for the whole table.
        EXPECT_EQ(encoded_size(NodeMessage{c.seq, c.body}), bytes.size());
        EXPECT_EQ(out.next_seq(), c.seq + 1);
    }
}

TEST(Frame, OutboundNumbersEachMessage) {
    Outbound out;
    // A default Outbound starts at 1. The same body sent twice differs only in the sequence byte.
    EXPECT_EQ(to_hex(out.encode(Accept{"j1"})), "08015a040a026a31");
    EXPECT_EQ(to_hex(out.encode(Accept{"j1"})), "08025a040a026a31");
    EXPECT_EQ(out.next_seq(), 3u);
}

// Runs frames through one Inbound and checks each outcome and the expected
// number after it.
struct Step {
    const char* hex;
    const char* reason;  // nullptr: decoded
    // Holds the expected number after a refusal as well, which must equal the one before the step.
    std::uint64_t next_after;
};

void run_steps(Inbound& in, std::initializer_list<Step> steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE(s.hex);
        auto r = in.decode(from_hex(s.hex));
        if (s.reason) {
            // ASSERT leaves this helper but not the calling test, so the remaining steps are
            // skipped while the caller carries on.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), Error::protocol(s.reason));
        } else {
            EXPECT_TRUE(r) << r.error().text();
        }
        EXPECT_EQ(in.next_seq(), s.next_after);
    }
}

TEST(Frame, InboundSequence) {
    Inbound in;
    // A missing seq reads as 0, below any expected number here, so the empty frame and the bare
    // offer 62 00 count as repeats. After four refusals 08 02 is still accepted, because none of
    // them moved the counter.
    run_steps(in, {
        {"08 01", nullptr, 2},
        {"08 01", "seq repeat (replay)", 2},
        {"08 03", "seq gap", 2},
        {"", "seq repeat (replay)", 2},
        {"62 00", "seq repeat (replay)", 2},
        {"08 02", nullptr, 3},
    });
    Inbound fresh;
    auto empty = fresh.decode({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "protocol error: seq repeat (replay)");
}

TEST(Frame, InboundWithoutBody) {
    Inbound in;
    auto r = in.decode(from_hex("0801"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 1u);
    // A frame with just a number is valid and uses that number up; receivers must cope with a
    // missing body.
    EXPECT_FALSE(r->body);
    EXPECT_EQ(in.next_seq(), 2u);
}

TEST(Frame, InboundSizeLimit) {
    // seq 1, then an unknown length-delimited field 5 filling up to the limit.
    const std::size_t filler = quor_proto::frame::max_frame_bytes - 6;
    Bytes exact = from_hex("08 01 2a");
    exact.push_back(static_cast<std::uint8_t>(0x80 | (filler & 0x7F)));
    exact.push_back(static_cast<std::uint8_t>(0x80 | ((filler >> 7) & 0x7F)));
    // The last length byte has no continuation bit. Three bytes hold lengths up to 2097151, so a
    // limit raised beyond that would need a fourth.
    exact.push_back(static_cast<std::uint8_t>(filler >> 14));
    exact.resize(quor_proto::frame::max_frame_bytes, 0x00);
    Inbound in;
    EXPECT_TRUE(in.decode(exact));
    EXPECT_EQ(in.next_seq(), 2u);

    // One byte more is refused whatever it holds (field 0 would be undecodable).
    const Bytes over(quor_proto::frame::max_frame_bytes + 1, 0x00);
    auto r = in.decode(over);
    ASSERT_FALSE(r);
    // Getting the size reason, not the undecodable one, shows that the length is tested before the
    // bytes are read.
    EXPECT_EQ(r.error(), Error::protocol("frame over 1 MiB"));
    EXPECT_EQ(in.next_seq(), 2u);
}

TEST(Frame, UndecodableFrames) {
    // Limits have to hold at the right level. In the case with a length past the enclosing body,
    // the text claims five bytes and five do remain in the frame, but the body ends after one. The
    // oversized key 80 80 80 80 10 is 2^32, one more than 32 bits can hold.
    const char* const cases[] = {
        "08 01 60 05",                       // body 12 with wire type 0
        "0a 01 01",                          // seq with wire type 2
        "08 01 62 03 0a 01 ff",              // text not UTF-8
        "08 01 62 04 0a 02 c0 80",           // overlong UTF-8
        "08 01 62 05 0a 03 ed a0 80",        // UTF-8 surrogate
        "08 01 62 06 0a 04 f4 90 80 80",     // above U+10FFFF
        "08 01 62 03 0a 01 e2",              // UTF-8 cut short
        "00 05",                             // field number 0
        "08 01 62 02 00 05",                 // field number 0 inside a body
        "08",                                // varint cut short
        "08 80",                             // varint cut short
        "08 ff ff ff ff ff ff ff ff ff ff 01",  // varint of eleven bytes
        "80 80 80 80 10",                    // key beyond 32 bits
        "08 01 62 05 0a 02 6a",              // length past the end
        "08 01 62 03 0a 05 61 08 01 08 01",  // length past the enclosing body
        "08 01 62 03 22 01 61",              // est_units (uint64) with wire type 2
        "08 01 62 02 08 01",                 // job_id (text) with wire type 0
        "08 01 2e",                          // wire type 6
        "08 01 2f",                          // wire type 7
        "08 01 2c",                          // end of a group that never started
        "08 01 2b 08 01",                    // group never ended
        "08 01 2b 34",                       // group ended with another field number
        "08 01 2d 00 00",                    // fixed32 cut short
        "08 01 29 00 00 00 00",              // fixed64 cut short
        "08 01 52 02 10 80",                 // int64 in a Challenge cut short
    };
    for (const char* hex : cases) {
        SCOPED_TRACE(hex);
        // A fresh decoder per case keeps the expected number at 1, so a leading 08 01 is in order
        // and the refusal comes from the bytes themselves.
        Inbound in;
        auto r = in.decode(from_hex(hex));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::protocol("undecodable frame"));
        EXPECT_EQ(in.next_seq(), 1u);
    }
}

TEST(Frame, DecodesBodies) {
    struct Case {
        const char* name;
        const char* hex;
        ServerMessage want;
    };
    // Decoding follows protobuf merging: a repeated body of the same kind is merged field by
    // field, and one of another kind replaces what came before. So goodbye, offer, offer ends as a
    // single offer with units 1 and deadline 2. Integers too wide for their field keep the low 32
    // bits: 85 80 80 80 10 is 2^32 + 5 and becomes 5. Unknown fields are skipped.
    const Case cases[] = {
        {"challenge", "08 01 52 0a 0a 02 01 02 10 e8 07 1a 01 76", {1, Challenge{{1, 2}, 1000, "v"}}},
        {"welcome, negative expiry, 64-bit interval keeps low bits",
         "08 01 5a 13 10 ff ff ff ff ff ff ff ff ff 01 18 85 80 80 80 10 20 01",
         {1, Welcome{"", -1, 5, 1}}},
        {"lease revoked, negative reason", "08 01 72 0b 18 fe ff ff ff ff ff ff ff ff 01",
         {1, LeaseRevoked{"", "", -2}}},
        {"goodbye", "08 01 a2 01 04 08 03 10 3c", {1, Goodbye{3, 60}}},
        {"account notice", "08 01 aa 01 02 08 05", {1, AccountNotice{5}}},
        {"empty offer", "08 01 62 00", {1, Offer{}}},
        {"fields in any order, seq last", "62 06 20 07 0a 02 6a 31 08 01", {1, Offer{"j1", "", {}, 7, 0}}},
        {"scalar twice keeps the last", "08 05 08 01", {1, std::nullopt}},
        {"unknown top-level fields 5 and 30", "08 01 28 05 f2 01 01 78", {1, std::nullopt}},
        {"unknown field 9 inside an offer", "08 01 62 06 0a 02 6a 31 48 05", {1, Offer{"j1", "", {}, 0, 0}}},
        {"unknown fixed and group fields", "08 01 29 01 02 03 04 05 06 07 08 2d 01 02 03 04 2b 33 08 07 34 2c",
         {1, std::nullopt}},
        {"unknown body field 22", "08 01 b2 01 02 08 01", {1, std::nullopt}},
        {"two offers merge", "08 01 62 04 0a 02 6a 31 62 02 20 05", {1, Offer{"j1", "", {}, 5, 0}}},
        {"later offer fields win", "08 01 62 06 0a 02 6a 31 20 05 62 04 0a 02 6a 32", {1, Offer{"j2", "", {}, 5, 0}}},
        {"offer then goodbye", "08 01 62 04 0a 02 6a 31 a2 01 02 10 03", {1, Goodbye{0, 3}}},
        {"goodbye, offer, offer", "08 01 a2 01 02 10 03 62 02 20 01 62 02 28 02", {1, Offer{"", "", {}, 1, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inbound in;
        auto r = in.decode(from_hex(c.hex));
        ASSERT_TRUE(r) << r.error().text();
        // Whole messages are compared, so a field that should have stayed at its default is
        // checked too.
        EXPECT_TRUE(*r == c.want);
    }
}

}  // namespace
