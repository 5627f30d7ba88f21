// P-256 arithmetic for the keys module, over OpenSSL's BIGNUM and EC_POINT:
// scalar range checks, point decoding, public keys from secrets, ECDSA
// signing with RFC 6979 nonces and verification. Internal to quor_proto.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quor_proto::p256 {

using Scalar = std::array<std::uint8_t, 32>;
using Coord = std::array<std::uint8_t, 32>;
struct Point {
    Coord x{};
    Coord y{};
};

// Whether the 32-byte big-endian value is in 1 .. n-1.
bool scalar_in_range(std::span<const std::uint8_t, 32> v);

// A SEC1 point of P-256 (04||X||Y or 02/03||X) that lies on the curve.
std::optional<Point> decode_point(std::span<const std::uint8_t> sec1);

// d x G for a scalar already known to be in range.
Point public_point(const Scalar& d);

// ECDSA over the 32-byte digest h with the RFC 6979 nonce (HMAC-SHA-256):
// r || s, s not normalised.
std::array<std::uint8_t, 64> sign_digest(const Scalar& d, const std::array<std::uint8_t, 32>& h);

// ECDSA verification of r||s over SHA-256(message); r and s must be in 1 .. n-1.
bool verify(const Point& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace quor_proto::p256
