/*
 * Does the P-256 work on fixed 32-byte big-endian values at the interface and on OpenSSL objects
 * inside. Each public operation builds its own Curve, so calls share no state. Signing takes a
 * finished digest, draws nonces from NonceDrbg and computes r and s directly with BIGNUM
 * arithmetic. Verification takes the whole message instead, and passes the key and a DER form of
 * the signature to OpenSSL's EVP layer, which does the hashing. Bad input is reported through the
 * return value, while a failed internal step trips QUOR_CHECK.
 */
#include "proto/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

#include "proto/check.h"

namespace quor_proto::p256 {
namespace {

// One deleter for all the OpenSSL types used here; overload resolution picks the matching free
// function. BIGNUMs go through BN_clear_free, which wipes them, because some hold the secret
// scalar or a nonce.
struct Free {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Takes ownership of p. Use it only where null means an internal failure, not where null can
// result from bad input.
template <typename T>
Owned<T> checked(T* p) {
    QUOR_CHECK(p != nullptr);  // allocation failure inside OpenSSL
    return Owned<T>(p);
}

// The curve with a scratch context; everything a computation needs.
struct Curve {
    Owned<BN_CTX> ctx = checked(BN_CTX_new());
    Owned<EC_GROUP> group = checked(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    // Borrowed from group, so the pointer must not be freed or outlive this Curve.
    const BIGNUM* n() const { return EC_GROUP_get0_order(group.get()); }
};

// Reads big-endian bytes into a new BIGNUM; the result is never negative, and empty input gives 0.
Owned<BIGNUM> bn_from(std::span<const std::uint8_t> be) {
    return checked(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

// Pads with zeros on the left, so the value 1 becomes 31 zero bytes and a 1. A value wider than 32
// bytes fails the check.
std::array<std::uint8_t, 32> bn_to32(const BIGNUM* v) {
    std::array<std::uint8_t, 32> out{};
    QUOR_CHECK(BN_bn2binpad(v, out.data(), 32) == 32);
    return out;
}

// The point at infinity has no affine coordinates and fails the check, so callers must rule it out
// first.
Point affine(const Curve& c, const EC_POINT* p) {
    auto x = checked(BN_new());
    auto y = checked(BN_new());
    QUOR_CHECK(EC_POINT_get_affine_coordinates(c.group.get(), p, x.get(), y.get(), c.ctx.get()) == 1);
    return Point{bn_to32(x.get()), bn_to32(y.get())};
}

bool in_range(const Curve& c, const BIGNUM* v) { return !BN_is_zero(v) && BN_cmp(v, c.n()) < 0; }

using Block = std::array<std::uint8_t, 32>;

// Joins the parts in the order given and authenticates them as one message; their order is
// therefore part of the result.
Block hmac(const Block& key, std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> msg;
    for (auto p : parts) msg.insert(msg.end(), p.begin(), p.end());
    Block out{};
    unsigned int len = 0;
    QUOR_CHECK(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len) !=
               nullptr);
    QUOR_CHECK(len == out.size());
    OPENSSL_cleanse(msg.data(), msg.size());  // it held the secret scalar
    return out;
}

// The nonce generator of RFC 6979 section 3.2 for qlen = hlen = 256, where
// bits2int needs no shift and bits2octets is one reduction mod n.
class NonceDrbg {
public:
    // Seeds the generator from the scalar and digest alone, so the same pair gives the same
    // sequence of nonces. It keeps a reference to c, which must outlive it.
    NonceDrbg(const Curve& c, const Scalar& d, const Block& h) : c_(c) {
        auto e = bn_from(h);
        // One subtraction is a full reduction: n is above 2^255, so a 256-bit value is below 2n.
        if (BN_cmp(e.get(), c.n()) >= 0) QUOR_CHECK(BN_sub(e.get(), e.get(), c.n()) == 1);
        const Block h_reduced = bn_to32(e.get());
        v_.fill(0x01);
        k_.fill(0x00);
        const std::uint8_t zero = 0x00, one = 0x01;
        // Each step uses the key and block left by the step before, and the 0x00 and 0x01
        // separators keep the two key updates apart. Changing the order changes every nonce.
        k_ = hmac(k_, {v_, {&zero, 1}, d, h_reduced});
        v_ = hmac(k_, {v_});
        k_ = hmac(k_, {v_, {&one, 1}, d, h_reduced});
        v_ = hmac(k_, {v_});
    }
    ~NonceDrbg() {
        OPENSSL_cleanse(k_.data(), k_.size());
        OPENSSL_cleanse(v_.data(), v_.size());
    }
    NonceDrbg(const NonceDrbg&) = delete;
    NonceDrbg& operator=(const NonceDrbg&) = delete;

    // The next candidate k in 1 .. n-1.
    Owned<BIGNUM> next() {
        for (;;) {
            // Being asked again means the last candidate was refused, either by the range test
            // below or by sign_digest. The state must then move on by the reseed step before
            // another block is drawn.
            if (!first_) reseed();
            first_ = false;
            v_ = hmac(k_, {v_});
            auto k = bn_from(v_);
            if (in_range(c_, k.get())) return k;
        }
    }

private:
    void reseed() {
        const std::uint8_t zero = 0x00;
        k_ = hmac(k_, {v_, {&zero, 1}});
        v_ = hmac(k_, {v_});
    }
    const Curve& c_;
    Block v_{}, k_{};
    bool first_ = true;
};

// Builds the uncompressed form, 0x04 then X then Y, and imports it as an EC key. Returns null when
// OpenSSL refuses the key, which verify turns into false.
Owned<EVP_PKEY> evp_public_key(const Point& key) {
    std::array<std::uint8_t, 65> sec1{};
    sec1[0] = 0x04;
    std::copy(key.x.begin(), key.x.end(), sec1.begin() + 1);
    std::copy(key.y.begin(), key.y.end(), sec1.begin() + 33);
    auto bld = checked(OSSL_PARAM_BLD_new());
    static constexpr char group_name[] = "prime256v1";
    QUOR_CHECK(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) == 1);
    QUOR_CHECK(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, sec1.data(), sec1.size()) == 1);
    // The builder holds only pointers to group_name and sec1 until this call copies them, so both
    // must stay alive up to here.
    auto params = checked(OSSL_PARAM_BLD_to_param(bld.get()));
    auto ctx = checked(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Owned<EVP_PKEY>(raw);
}

}  // namespace

bool scalar_in_range(std::span<const std::uint8_t, 32> v) {
    Curve c;
    return in_range(c, bn_from(v).get());
}

std::optional<Point> decode_point(std::span<const std::uint8_t> sec1) {
    // Only the uncompressed and compressed forms; OpenSSL would also take the
    // hybrid 06/07 forms, which no key of ours uses.
    if (sec1.empty()) return std::nullopt;
    // The prefix and the length must agree: 65 bytes is 1 + 32 + 32, and 33 bytes is 1 + 32. The
    // one-byte encoding of infinity fits neither form.
    const bool uncompressed = sec1[0] == 0x04 && sec1.size() == 65;
    const bool compressed = (sec1[0] == 0x02 || sec1[0] == 0x03) && sec1.size() == 33;
    if (!uncompressed && !compressed) return std::nullopt;
    Curve c;
    auto p = checked(EC_POINT_new(c.group.get()));
    // For the compressed form this also recovers Y from X and the parity in the prefix; it fails
    // when X has no point on the curve.
    if (EC_POINT_oct2point(c.group.get(), p.get(), sec1.data(), sec1.size(), c.ctx.get()) != 1) return std::nullopt;
    if (EC_POINT_is_at_infinity(c.group.get(), p.get()) ||
        EC_POINT_is_on_curve(c.group.get(), p.get(), c.ctx.get()) != 1)
        return std::nullopt;
    return affine(c, p.get());
}

Point public_point(const Scalar& d) {
    Curve c;
    auto k = bn_from(d);
    // Asks OpenSSL for its constant-time paths, since k is the secret scalar.
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    auto p = checked(EC_POINT_new(c.group.get()));
    QUOR_CHECK(EC_POINT_mul(c.group.get(), p.get(), k.get(), nullptr, nullptr, c.ctx.get()) == 1);
    return affine(c, p.get());
}

// Deterministic: the same d and h give the same 64 bytes. The caller hashes the message and makes
// sure that d is in 1 .. n-1.
std::array<std::uint8_t, 64> sign_digest(const Scalar& d, const std::array<std::uint8_t, 32>& h) {
    Curve c;
    auto x = bn_from(d);
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    auto e = bn_from(h);
    // The exponent for the inverse below: n is prime, so k^(n-2) is k^-1 mod n.
    auto n_minus_2 = checked(BN_dup(c.n()));
    QUOR_CHECK(BN_sub_word(n_minus_2.get(), 2) == 1);
    NonceDrbg drbg(c, d, h);
    for (;;) {
        auto k = drbg.next();
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);
        auto point = checked(EC_POINT_new(c.group.get()));
        QUOR_CHECK(EC_POINT_mul(c.group.get(), point.get(), k.get(), nullptr, nullptr, c.ctx.get()) == 1);
        auto r = bn_from(affine(c, point.get()).x);
        // The x coordinate is reduced modulo the field prime, which is larger than n, so it can
        // still be n or more.
        QUOR_CHECK(BN_nnmod(r.get(), r.get(), c.n(), c.ctx.get()) == 1);
        // s = k^-1 (e + r x) mod n, the inverse by Fermat in constant time.
        auto kinv = checked(BN_new());
        QUOR_CHECK(BN_mod_exp_mont_consttime(kinv.get(), k.get(), n_minus_2.get(), c.n(), c.ctx.get(), nullptr) == 1);
        auto s = checked(BN_new());
        QUOR_CHECK(BN_mod_mul(s.get(), r.get(), x.get(), c.n(), c.ctx.get()) == 1);
        // e may be n or more, as it comes straight from the digest; BN_mod_add reduces the sum.
        QUOR_CHECK(BN_mod_add(s.get(), s.get(), e.get(), c.n(), c.ctx.get()) == 1);
        QUOR_CHECK(BN_mod_mul(s.get(), s.get(), kinv.get(), c.n(), c.ctx.get()) == 1);
        if (BN_is_zero(r.get()) || BN_is_zero(s.get())) continue;  // next nonce, as the generator prescribes
        std::array<std::uint8_t, 64> out{};
        const auto rb = bn_to32(r.get()), sb = bn_to32(s.get());
        std::copy(rb.begin(), rb.end(), out.begin());
        std::copy(sb.begin(), sb.end(), out.begin() + 32);
        return out;
    }
}

// A malformed signature, an unusable key and a plain mismatch all give false, without telling them
// apart.
bool verify(const Point& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    Curve c;
    auto r = bn_from(signature.first(32));
    auto s = bn_from(signature.subspan(32));
    if (!in_range(c, r.get()) || !in_range(c, s.get())) return false;
    auto pkey = evp_public_key(key);
    if (!pkey) return false;
    auto sig = checked(ECDSA_SIG_new());
    // On success sig owns r and s, which is why they are released here and must not be used
    // afterwards.
    QUOR_CHECK(ECDSA_SIG_set0(sig.get(), r.release(), s.release()) == 1);
    unsigned char* der = nullptr;
    // EVP expects the DER form of an ECDSA signature, not r || s. With der null, OpenSSL allocates
    // the buffer, and der_owned frees it.
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    QUOR_CHECK(der_len > 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owned(der, [](unsigned char* p) { OPENSSL_free(p); });
    auto md = checked(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
    // The result can also be 0 or negative, so only an exact 1 counts as a match.
    return EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), message.data(), message.size()) == 1;
}

}  // namespace quor_proto::p256
