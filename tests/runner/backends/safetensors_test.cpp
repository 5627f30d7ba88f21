/*
 * Builds small safetensors files in memory and checks how SafeTensors opens them and hands out
 * tensors. The file helper joins an 8-byte little-endian header length, the JSON header and the
 * data bytes, and each data_offsets pair counts from the first data byte. The tests go from
 * refused headers, through reads that widen half precision to float, to tensors that stay inside
 * the buffer given to open. Taking a packed weight ends later access to that tensor, so that test
 * must read it last. The final test checks the half-precision conversion over its whole input
 * range.
 */
#include "runner/backends/safetensors.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace tensor {
namespace {

// A file from a header text and data bytes; the header is padded with spaces to pad.
backends::FileBytes file(std::string header, std::vector<std::uint8_t> data, std::size_t pad = 8) {
    while ((8 + header.size()) % pad) header += ' ';
    backends::FileBytes out(8);
    // The length counts the padding spaces too, lowest byte first. A header of 56 characters gives
    // 0x38 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(header.size() >> (8 * i));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Copies the floats in the machine's own byte order, which matches the little-endian format on a
// little-endian host.
std::vector<std::uint8_t> f32_bytes(std::vector<float> v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

TEST(SafeTensors, RefusesBadHeaders) {
    const auto data16 = std::vector<std::uint8_t>(16, 0);
    struct Case {
        const char* name;
        backends::FileBytes bytes;
        // Null marks the case where the JSON parser words the rest of the message, so only the
        // prefix is compared.
        const char* error;
    };
    // The two braces are padded to 8 characters, so the length field holds 8. Setting byte 5 adds
    // 2^40, which gives the 1099511627784 in the expected message.
    auto huge_len = file("{}", {});
    huge_len[5] = 1;
    // Each row breaks one rule while the data stays 16 bytes where offsets matter. The reversed
    // range [8, 4] would wrap if its size were found by unsigned subtraction. A [2, 2] F32 needs
    // 16 bytes, so 12 is a mismatch even though it lies inside the data. The overflow shape
    // multiplies to 2^64, which wraps to 0 in 64 bits, so it has to be caught while multiplying.
    const Case cases[] = {
        {"short", {1, 0, 0}, "safetensors: file shorter than its header length"},
        {"length past the end", huge_len, "safetensors: header length 1099511627784 exceeds the file"},
        {"not JSON", file("{x", data16), nullptr},
        {"not an object", file("[]", data16), "safetensors: header is not an object"},
        {"name twice", file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", data16),
         "safetensors: header: duplicate field `a`"},
        {"unknown dtype", file(R"({"a":{"dtype":"F128","shape":[1],"data_offsets":[0,16]}})", data16),
         "safetensors: tensor a: unknown dtype F128"},
        {"past the data", file(R"({"a":{"dtype":"F32","shape":[5],"data_offsets":[0,20]}})", data16),
         "safetensors: tensor a: data_offsets [0, 20] lie outside the data"},
        {"reversed range", file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", data16),
         "safetensors: tensor a: data_offsets [8, 4] lie outside the data"},
        {"size off", file(R"({"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,12]}})", data16),
         "safetensors: tensor a: data_offsets [0, 12] do not match shape [2, 2] of F32"},
        {"shape overflow", file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})", data16),
         "safetensors: tensor a: shape too large"},
        {"negative dimension", file(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", data16),
         "safetensors: tensor a: shape holds a value that is not a size"},
        {"overlap", file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", data16),
         "safetensors: tensors a and b overlap"},
        {"offsets missing", file(R"({"a":{"dtype":"F32","shape":[2]}})", data16),
         "safetensors: tensor a: data_offsets is not a pair of byte offsets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = SafeTensors::open(c.bytes);
        ASSERT_FALSE(st);
        if (c.error) EXPECT_EQ(st.error(), c.error);
        else EXPECT_TRUE(st.error().starts_with("safetensors: header: ")) << st.error();
    }
}

TEST(SafeTensors, HandsOutFloatsOfEveryStoredPrecision) {
    // F16: 1.0, -2.0, the smallest subnormal, infinity; BF16: 1.0, -0.5; F32 unaligned (header padded to 2).
    const std::vector<std::uint8_t> data = {0x00, 0x3c, 0x00, 0xc0, 0x01, 0x00, 0x00, 0x7c,  // F16 [4]
                                            0x80, 0x3f, 0x00, 0xbf,                          // BF16 [2]
                                            0x01, 0x00};                                     // I16 [1]
    auto f32 = f32_bytes({1.5f, -3.25f});
    std::vector<std::uint8_t> all = data;
    all.insert(all.end(), f32.begin(), f32.end());
    // The ranges must follow the order in which the bytes were joined: 8 + 4 + 2 bytes put f at
    // 14, which is not a multiple of 4. The empty tensor e starts at the same offset as f and must
    // not count as an overlap.
    const std::string header =
        R"({"__metadata__":{"format":"pt"},"h":{"dtype":"F16","shape":[2,2],"data_offsets":[0,8]},)"
        R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[8,12]},"i":{"dtype":"I16","shape":[1],"data_offsets":[12,14]},)"
        R"("f":{"dtype":"F32","shape":[2],"data_offsets":[14,22]},"e":{"dtype":"F32","shape":[0],"data_offsets":[14,14]}})";
    auto st = SafeTensors::open(file(header, all, 1));
    ASSERT_TRUE(st) << st.error();
    // The __metadata__ entry is not a tensor and is left out of the count.
    EXPECT_EQ(st->entries().size(), 5u);

    auto h = st->get("h", {2, 2});
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->data()[0], 1.0f);
    EXPECT_EQ(h->data()[1], -2.0f);
    EXPECT_EQ(h->data()[2], std::ldexp(1.0f, -24));
    EXPECT_EQ(h->data()[3], std::numeric_limits<float>::infinity());
    auto b = st->get("b", {2});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data()[0], 1.0f);
    EXPECT_EQ(b->data()[1], -0.5f);
    auto f = st->get("f", {2});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data()[0], 1.5f);
    EXPECT_EQ(f->data()[1], -3.25f);

    // Both shapes hold four elements, yet the request fails: dimensions are compared, not just
    // sizes. The I16 tensor was accepted by open and is refused only when it is asked for as
    // floats.
    EXPECT_EQ(st->get("h", {4}).error(), "safetensors: tensor h has shape [2, 2], expected [4]");
    EXPECT_EQ(st->get("i", {1}).error(), "safetensors: tensor i has dtype I16, not a float type");
    EXPECT_EQ(st->get("x", {1}).error(), "safetensors: missing tensor x");
}

TEST(SafeTensors, AlignedF32IsUsedInPlace) {
    auto bytes = file(R"({"f":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", f32_bytes({1.0f, 2.0f}));
    // Taken before the move, because moving a vector hands over its buffer and keeps the address.
    // A tensor copied into a new buffer would fail the range check below.
    const std::uint8_t* before = bytes.data();
    const std::size_t size = bytes.size();
    auto st = SafeTensors::open(std::move(bytes));
    ASSERT_TRUE(st);
    auto f = st->get("f", {2});
    ASSERT_TRUE(f);
    // Still the file's own bytes, moved onto a cache line.
    const auto* at = reinterpret_cast<const std::uint8_t*>(f->data());
    EXPECT_TRUE(at >= before && at + 8 <= before + size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 64, 0u);
    EXPECT_EQ(f->data()[0], 1.0f);
    EXPECT_EQ(f->data()[1], 2.0f);
}

// A weight laid out for the products reuses the file's bytes, and nothing can
// read the old layout afterwards.
TEST(SafeTensors, PackedWeightTakesOverItsBytes) {
    // Row i holds 2i and 2i + 1, so each value tells its place and a wrong layout shows up at
    // once.
    std::vector<float> w(32 * 2);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
    auto bytes = file(R"({"w":{"dtype":"F32","shape":[32,2],"data_offsets":[0,256]}})", f32_bytes(w));
    const std::uint8_t* before = bytes.data();
    const std::size_t size = bytes.size();
    auto st = SafeTensors::open(std::move(bytes));
    ASSERT_TRUE(st);
    auto packed = st->take_packed("w", {32, 2});
    ASSERT_TRUE(packed);
    const auto* at = reinterpret_cast<const std::uint8_t*>(packed->panel_data(0));
    EXPECT_TRUE(at >= before && at + 256 <= before + size);
    // Within the panel, the 32 outputs of one input lie side by side, so output o of input i is at
    // i * 32 + o. In the file it is at o * 2 + i.
    EXPECT_EQ(packed->panel_data(0)[1], w[2]);   // input 0 of output 1
    EXPECT_EQ(packed->panel_data(0)[32], w[1]);  // input 1 of output 0
    const auto again = st->get("w", {32, 2});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "safetensors: tensor w was laid out for products");
    // A second take must fail as well, since it would rearrange bytes that are already in panel
    // order.
    EXPECT_FALSE(st->take_packed("w", {32, 2}));
}

TEST(SafeTensors, HalfConversionIsExact) {
    // The counter is wider than 16 bits because a 16-bit one would wrap to 0 after 0xffff and
    // never end the loop.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const float f = f16_to_f32(static_cast<std::uint16_t>(h));
        const unsigned exp = (h >> 10) & 0x1f, man = h & 0x3ff;
        const float sign = (h & 0x8000) ? -1.0f : 1.0f;
        if (exp == 0x1f) {
            EXPECT_TRUE(man ? std::isnan(f) : std::isinf(f)) << h;
            continue;
        }
        // Exponent 0 has no implicit leading one, so h = 1 gives 2^-24. Otherwise 0x3c01 gives (1
        // + 1/1024) * 2^0. A float holds each half value exactly, so the comparison needs no
        // tolerance. Both zeros compare equal, so the sign of zero is not checked.
        const float want = exp == 0 ? sign * std::ldexp(float(man), -24)
                                    : sign * std::ldexp(1.0f + float(man) / 1024.0f, int(exp) - 15);
        ASSERT_EQ(f, want) << h;
    }
}

}  // namespace
}  // namespace tensor
