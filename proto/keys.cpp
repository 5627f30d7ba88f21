/*
 * Converts P-256 keys to and from DER, signs and verifies with them, and holds the hash, clock,
 * random and Base64 helpers around that. Parsers walk the input with Der, demand the exact
 * algorithm identifier and pass points to from_sec1. Both ways of making a SoftwareKey compute the
 * public half from the scalar; a public key stated in the input is only compared with it. The
 * scalar is wiped on destruction and in a moved-from key. Bad input comes back as an error, while
 * a failing random source or digest ends the process.
 */
#include "proto/keys.h"

#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "proto/p256.h"
#include "proto/sys.h"

namespace quor_proto {
namespace {

// DER building blocks of the two fixed key layouts.
constexpr std::uint8_t alg_id_p256[] = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                        0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
// Includes its own tag and length, because it is compared with the whole content of the optional
// parameters element.
constexpr std::uint8_t oid_prime256v1[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
// Context tag 1 occurs in two forms: constructed around the BIT STRING in the inner EC key,
// primitive for the public key of the outer PKCS#8 structure.
constexpr std::uint8_t tag_integer = 0x02, tag_bit_string = 0x03, tag_octet_string = 0x04, tag_sequence = 0x30,
                       tag_ctx0 = 0xa0, tag_ctx1 = 0xa1, tag_ctx1_primitive = 0x81;

// A strict DER reader: definite lengths in their shortest form only.
class Der {
public:
    // Only borrows the bytes. Views returned by read() point into the same buffer, which must
    // outlive them.
    explicit Der(ByteView in) : in_(in) {}
    bool at_end() const { return pos_ == in_.size(); }
    bool next_is(std::uint8_t tag) const { return pos_ < in_.size() && in_[pos_] == tag; }

    // The content of the next element, which must carry `tag`.
    std::optional<ByteView> read(std::uint8_t tag) {
        if (!next_is(tag) || in_.size() - pos_ < 2) return std::nullopt;
        std::size_t p = pos_ + 1;
        std::size_t len = in_[p++];
        // Long form: the low seven bits count the length bytes that follow. 0x81 0x87 gives n = 1
        // and len = 135; 0x81 0x10 is refused below, as 16 fits the short form.
        if (len & 0x80) {
            const std::size_t n = len & 0x7f;
            // n == 0 would be the indefinite form, and a leading zero byte is not the shortest
            // form. The size test must precede in_[p] to keep that read inside the input.
            if (n == 0 || n > 4 || in_.size() - p < n || in_[p] == 0) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in_[p++];
            if (len < 0x80) return std::nullopt;  // the short form was required
        }
        // Compares with what is left instead of adding p + len, so a huge length cannot overflow.
        if (in_.size() - p < len) return std::nullopt;
        // The position moves only on success; a failed read leaves the reader where it was.
        pos_ = p + len;
        return in_.subspan(p, len);
    }

    // The next whole element (tag, length and content) if it carries `tag`.
    std::optional<ByteView> read_whole(std::uint8_t tag) {
        const std::size_t start = pos_;
        if (!read(tag)) return std::nullopt;
        return in_.subspan(start, pos_ - start);
    }

private:
    ByteView in_;
    // Never exceeds in_.size(), which keeps the subtractions in read() from wrapping.
    std::size_t pos_ = 0;
};

// Differing lengths compare as unequal; neither range is read past its end.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A BIT STRING's content holding a SEC1 point with no unused bits.
std::optional<P256PublicKey> point_in_bits(ByteView bits) {
    // The first content byte counts the unused bits and must be zero for a point made of whole
    // bytes.
    if (bits.empty() || bits[0] != 0) return std::nullopt;
    return P256PublicKey::from_sec1(bits.subspan(1));
}

// A remainder of one byte gives two characters and two bytes give three. A 32 byte digest thus
// becomes 10 * 4 + 3 = 43 characters.
std::string b64url_nopad(ByteView b) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    const std::size_t rest = b.size() - i;
    if (rest == 1) {
        const std::uint32_t v = b[i] << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

// Unicode White_Space characters in UTF-8, trimmed at both ends before Base64.
constexpr std::string_view white_space[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

std::string_view trim_white_space(std::string_view t) {
    // Repeats until a full pass removes nothing, since the table is tried in order: with a space
    // and then a tab in front, the first pass drops the space and only the second the tab.
    for (bool again = true; again;) {
        again = false;
        for (auto ws : white_space) {
            if (t.starts_with(ws)) t.remove_prefix(ws.size()), again = true;
            if (t.ends_with(ws)) t.remove_suffix(ws.size()), again = true;
        }
    }
    return t;
}

// Standard alphabet only. '=', inner white space and the URL variants '-' and '_' give -1.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Reads the operating system's random source; there is no fallback.
void os_random(std::uint8_t* out, std::size_t n) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on until the buffer is
    // full.
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            // An interrupted call delivered nothing and is simply repeated.
            if (errno == EINTR) continue;
            std::fprintf(stderr, "Error: %s\n", quor::io_error("getrandom", errno).text().c_str());
            std::abort();
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

}  // namespace

// ---------------------------------------------------------------- root helpers

Digest sha256(ByteView bytes) {
    Digest out{};
    unsigned int len = 0;
    QUOR_CHECK(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) == 1);
    QUOR_CHECK(len == out.size());
    return out;
}

// Rounds down to whole milliseconds; times before 1970 become 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

// ---------------------------------------------------------------- P256PublicKey

std::optional<P256PublicKey> P256PublicKey::from_sec1(ByteView point) {
    auto p = p256::decode_point(point);
    if (!p) return std::nullopt;
    P256PublicKey k;
    k.x_ = p->x;
    k.y_ = p->y;
    return k;
}

// The layout is 0x04, then x at bytes 1 to 32, then y at bytes 33 to 64.
std::array<std::uint8_t, 65> P256PublicKey::sec1_uncompressed() const {
    std::array<std::uint8_t, 65> out{};
    out[0] = 0x04;
    std::copy(x_.begin(), x_.end(), out.begin() + 1);
    std::copy(y_.begin(), y_.end(), out.begin() + 33);
    return out;
}

// ---------------------------------------------------------------- SoftwareKey

SoftwareKey::SoftwareKey(const std::array<std::uint8_t, 32>& secret, const P256PublicKey& pub)
    : secret_(secret), public_(pub), device_key_id_(keys::device_key_id(pub)) {}

// The array member is copied, not moved, so the source scalar is wiped explicitly. The source must
// not sign afterwards.
SoftwareKey::SoftwareKey(SoftwareKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_), device_key_id_(std::move(other.device_key_id_)) {
    OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
}

SoftwareKey& SoftwareKey::operator=(SoftwareKey&& other) noexcept {
    // Without this test a self-move would wipe the key's own scalar.
    if (this != &other) {
        secret_ = other.secret_;
        public_ = other.public_;
        device_key_id_ = std::move(other.device_key_id_);
        OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

// OPENSSL_cleanse is used because a plain memset before the end of an object's life may be
// optimised away.
SoftwareKey::~SoftwareKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

namespace {
// Needs a scalar already accepted by scalar_in_range; a failure here aborts instead of returning
// an error.
P256PublicKey public_of(const p256::Scalar& d) {
    const auto p = p256::public_point(d);
    std::array<std::uint8_t, 65> sec1{};
    sec1[0] = 0x04;
    std::copy(p.x.begin(), p.x.end(), sec1.begin() + 1);
    std::copy(p.y.begin(), p.y.end(), sec1.begin() + 33);
    auto k = P256PublicKey::from_sec1(sec1);
    QUOR_CHECK(k.has_value());  // d x G of a scalar in range is a curve point
    return *k;
}
}  // namespace

SoftwareKey SoftwareKey::generate() {
    p256::Scalar d{};
    // An unsuitable draw is thrown away whole. Reducing it into range instead would favour some
    // scalars.
    do {
        os_random(d.data(), d.size());
    } while (!p256::scalar_in_range(d));
    SoftwareKey key(d, public_of(d));
    // The key holds its own copy by now, so the local one is wiped.
    OPENSSL_cleanse(d.data(), d.size());
    return key;
}

// The lengths are fixed because each part has a fixed size. The inner key has 3 + 34 + 70 = 107
// (0x6b) bytes; the outer content has 3 + 21 + 111 = 135 (0x87), and three header bytes make 138.
// A change to one part means recomputing every length around it.
Bytes SoftwareKey::to_pkcs8_der() const {
    Bytes out = {0x30, 0x81, 0x87, tag_integer, 0x01, 0x00};
    out.insert(out.end(), std::begin(alg_id_p256), std::end(alg_id_p256));
    out.insert(out.end(), {tag_octet_string, 0x6d, tag_sequence, 0x6b, tag_integer, 0x01, 0x01, tag_octet_string, 0x20});
    out.insert(out.end(), secret_.begin(), secret_.end());
    out.insert(out.end(), {tag_ctx1, 0x44, tag_bit_string, 0x42, 0x00});
    const auto point = public_.sec1_uncompressed();
    out.insert(out.end(), point.begin(), point.end());
    QUOR_CHECK(out.size() == 138);
    return out;
}

namespace {

// The ECPrivateKey inside the PKCS#8 octet string: its scalar, left-padded.
std::optional<p256::Scalar> read_ec_private_key(ByteView bytes, std::optional<ByteView>& public_bits) {
    Der outer(bytes);
    auto seq = outer.read(tag_sequence);
    if (!seq || !outer.at_end()) return std::nullopt;
    Der d(*seq);
    const std::uint8_t v1[] = {0x01};
    auto version = d.read(tag_integer);
    if (!version || !same(*version, v1)) return std::nullopt;
    auto priv = d.read(tag_octet_string);
    if (!priv || priv->size() < 24 || priv->size() > 32) return std::nullopt;
    if (d.next_is(tag_ctx0)) {
        auto params = d.read(tag_ctx0);
        if (!params || !same(*params, oid_prime256v1)) return std::nullopt;
    }
    if (d.next_is(tag_ctx1)) {
        auto wrapped = d.read(tag_ctx1);
        if (!wrapped) return std::nullopt;
        Der w(*wrapped);
        public_bits = w.read(tag_bit_string);
        if (!public_bits || !w.at_end()) return std::nullopt;
    }
    if (!d.at_end()) return std::nullopt;
    p256::Scalar s{};
    // Shorter scalars are aligned to the right, as the number is big-endian: 31 bytes start at
    // index 1, after one zero.
    std::copy(priv->begin(), priv->end(), s.begin() + (32 - priv->size()));
    return s;
}

}  // namespace

Result<SoftwareKey> SoftwareKey::from_pkcs8_der(ByteView der) {
    const Error bad = Error::malformed("bad PKCS#8 key");
    Der outer(der);
    auto seq = outer.read(tag_sequence);
    if (!seq || !outer.at_end()) return bad;
    Der d(*seq);
    auto version = d.read(tag_integer);
    // Only versions 0 and 1 are accepted, each as a single byte.
    if (!version || version->size() != 1 || (*version)[0] > 1) return bad;
    auto alg = d.read_whole(tag_sequence);
    if (!alg || !same(*alg, alg_id_p256)) return bad;
    auto inner = d.read(tag_octet_string);
    if (!inner) return bad;
    if (d.next_is(tag_ctx0) && !d.read(tag_ctx0)) return bad;  // attributes: none of ours, skipped whole
    std::optional<ByteView> outer_public;
    // The outer public key is read for version 1 only. In a version 0 key the same element stays
    // unread and fails the at_end() test.
    if ((*version)[0] == 1 && d.next_is(tag_ctx1_primitive)) {
        outer_public = d.read(tag_ctx1_primitive);
        if (!outer_public) return bad;
    }
    if (!d.at_end()) return bad;

    std::optional<ByteView> inner_public;
    auto secret = read_ec_private_key(*inner, inner_public);
    // The range check must come before public_of, which would abort on a scalar that does not fit.
    if (!secret || !p256::scalar_in_range(*secret)) {
        if (secret) OPENSSL_cleanse(secret->data(), secret->size());
        return bad;
    }
    SoftwareKey key(*secret, public_of(*secret));
    OPENSSL_cleanse(secret->data(), secret->size());
    // Either copy of the public key may be absent, but one that is present must be a valid point
    // equal to the computed one. On a mismatch the destructor of key wipes the scalar.
    for (const auto& bits : {inner_public, outer_public}) {
        if (!bits) continue;
        auto stated = point_in_bits(*bits);
        if (!stated || !(*stated == key.public_)) return bad;
    }
    return key;
}

Bytes SoftwareKey::sign(ByteView message) const {
    // sign_digest expects the hash, so callers pass the plain message and must not hash it first.
    const auto sig = p256::sign_digest(secret_, sha256(message));
    return Bytes(sig.begin(), sig.end());
}

// ---------------------------------------------------------------- keys

namespace keys {

// The content is 21 bytes of algorithm plus 68 of BIT STRING, 89 (0x59) in all; two header bytes
// make 91.
Bytes spki_der(const P256PublicKey& key) {
    Bytes out = {tag_sequence, 0x59};
    out.insert(out.end(), std::begin(alg_id_p256), std::end(alg_id_p256));
    out.insert(out.end(), {tag_bit_string, 0x42, 0x00});
    const auto point = key.sec1_uncompressed();
    out.insert(out.end(), point.begin(), point.end());
    QUOR_CHECK(out.size() == 91);
    return out;
}

Result<P256PublicKey> parse_spki(ByteView der) {
    const Error bad = Error::malformed("not a P-256 SPKI key");
    if (der.size() >= (std::uint64_t{1} << 32)) return bad;
    Der outer(der);
    auto seq = outer.read(tag_sequence);
    if (!seq || !outer.at_end()) return bad;
    Der d(*seq);
    // Taken whole because alg_id_p256 includes its own tag and length.
    auto alg = d.read_whole(tag_sequence);
    if (!alg || !same(*alg, alg_id_p256)) return bad;
    auto bits = d.read(tag_bit_string);
    if (!bits || !d.at_end()) return bad;
    auto key = point_in_bits(*bits);
    if (!key) return bad;
    return *key;
}

// Hashes the full SPKI encoding, not the bare point, so any change to spki_der would change every
// key id.
std::string device_key_id(const P256PublicKey& key) { return "dk_" + b64url_nopad(sha256(spki_der(key))); }

Result<Bytes> b64_decode(std::string_view text) {
    const Error bad = Error::malformed("bad base64");
    const std::string_view t = trim_white_space(text);
    // Checked after trimming, so surrounding white space does not count. Empty text passes and
    // decodes to no bytes.
    if (t.size() % 4 != 0) return bad;
    Bytes out;
    out.reserve(t.size() / 4 * 3);
    for (std::size_t i = 0; i < t.size(); i += 4) {
        const bool last = i + 4 == t.size();
        // Padding may only close the last group: "xx==" or "xxx=".
        const int pad = last ? (t[i + 3] == '=') + (t[i + 2] == '=' && t[i + 3] == '=') : 0;
        int v[4] = {0, 0, 0, 0};
        // Only recognised padding is skipped. A '=' anywhere else reaches b64_value and is
        // refused, as in "xx=x".
        for (int j = 0; j < 4 - pad; ++j) {
            v[j] = b64_value(t[i + j]);
            if (v[j] < 0) return bad;
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // Gives each byte string a single accepted spelling: "QQ==" yields n = 0x410000 and the
        // byte 0x41, while "QR==" yields 0x411000 and is refused.
        if ((pad == 2 && (n & 0xffff)) || (pad == 1 && (n & 0xff))) return bad;  // spare bits must be zero
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

bool verify_es256(const P256PublicKey& key, ByteView message, ByteView signature) {
    // verify takes the message itself, unlike sign_digest, which takes a hash.
    return p256::verify(p256::Point{key.x(), key.y()}, message, signature);
}

std::string b64_encode(ByteView bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The last group may hold one or two bytes; missing ones count as zero bits and their
        // characters become '='. The single byte 0x41 gives "QQ==".
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (n > 1) v |= std::uint32_t{bytes[i + 1]} << 8;
        if (n > 2) v |= bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += n > 1 ? alphabet[v >> 6 & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace keys
}  // namespace quor_proto
