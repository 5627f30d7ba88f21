/*
 * Turns bytes into a CborValue tree and back, and gives typed access to maps with text keys.
 * Decoder reads one item by recursive descent and tolerates long heads, wide floats and unsorted
 * maps; the public decoders then re-encode the tree with canonicalize and write, and compare the
 * result with the input, decode_any by length and decode_deterministic byte for byte. The encoder
 * therefore defines what is accepted, and a change to write_head or write_float also changes what
 * decodes. MapReader looks entries up in place in an existing map, while MapBuilder collects
 * entries for a later encoding.
 */
#include "proto/cbor.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace quor_proto {

// ---------------------------------------------------------------- the value

CborValue CborValue::integer(std::int64_t n) {
    // The split keeps arg in wire form on both sides: 500 is stored as 500, -500 as negative with
    // arg 499, and the lowest int64 as 2^63 - 1.
    if (n >= 0) return uint(static_cast<std::uint64_t>(n));
    // -1 - arg == n  =>  arg == -(n + 1), which never overflows.
    return negative(static_cast<std::uint64_t>(-(n + 1)));
}

CborValue CborValue::tag(std::uint64_t number, CborValue inner) {
    return CborValue(Variant(Boxed(number, std::move(inner))));
}

CborValue::Boxed::Boxed(std::uint64_t n, CborValue v) : number(n), inner(std::make_unique<CborValue>(std::move(v))) {}
// unique_ptr cannot be copied, so the nested value is cloned, which recurses through nested tags.
// A moved-from Boxed has a null inner and may only be assigned to or destroyed.
CborValue::Boxed::Boxed(const Boxed& o) : number(o.number), inner(std::make_unique<CborValue>(*o.inner)) {}
CborValue::Boxed& CborValue::Boxed::operator=(const Boxed& o) {
    if (this != &o) {
        number = o.number;
        // The clone is complete before the old inner value is released, so assigning from a tag
        // nested inside this one still reads live data.
        inner = std::make_unique<CborValue>(*o.inner);
    }
    return *this;
}

// kind() is the variant's index cast to Kind, so the enumerators and the alternatives of Variant
// must stay in the same order. If they drift apart, the check in these accessors passes for one
// type while std::get looks for another.
const CborValue::Integer& CborValue::as_integer() const { QUOR_CHECK(is(Kind::integer)); return std::get<Integer>(v_); }
const Bytes& CborValue::as_bytes() const { QUOR_CHECK(is(Kind::bytes)); return std::get<Bytes>(v_); }
const std::string& CborValue::as_text() const { QUOR_CHECK(is(Kind::text)); return std::get<std::string>(v_); }
const CborValue::Array& CborValue::as_array() const { QUOR_CHECK(is(Kind::array)); return std::get<Array>(v_); }
const CborValue::Map& CborValue::as_map() const { QUOR_CHECK(is(Kind::map)); return std::get<Map>(v_); }
CborValue::Array& CborValue::as_array() { QUOR_CHECK(is(Kind::array)); return std::get<Array>(v_); }
CborValue::Map& CborValue::as_map() { QUOR_CHECK(is(Kind::map)); return std::get<Map>(v_); }
std::uint64_t CborValue::tag_number() const { QUOR_CHECK(is(Kind::tag)); return std::get<Boxed>(v_).number; }
const CborValue& CborValue::tag_inner() const { QUOR_CHECK(is(Kind::tag)); return *std::get<Boxed>(v_).inner; }
bool CborValue::as_bool() const { QUOR_CHECK(is(Kind::boolean)); return std::get<bool>(v_); }
double CborValue::as_double() const { QUOR_CHECK(is(Kind::floating)); return std::get<double>(v_); }

bool operator==(const CborValue& a, const CborValue& b) {
    // The accessors below require matching kinds, so this test comes first. It also makes integer
    // 1 and floating 1.0 unequal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case CborValue::Kind::integer: return a.as_integer() == b.as_integer();
        case CborValue::Kind::bytes: return a.as_bytes() == b.as_bytes();
        case CborValue::Kind::text: return a.as_text() == b.as_text();
        case CborValue::Kind::array: return a.as_array() == b.as_array();
        case CborValue::Kind::map: return a.as_map() == b.as_map();
        case CborValue::Kind::tag: return a.tag_number() == b.tag_number() && a.tag_inner() == b.tag_inner();
        case CborValue::Kind::boolean: return a.as_bool() == b.as_bool();
        case CborValue::Kind::null: return true;
        case CborValue::Kind::floating:
            // The encoder writes one NaN, so all NaNs are one value; -0.0 and 0.0 differ.
            if (std::isnan(a.as_double()) || std::isnan(b.as_double()))
                return std::isnan(a.as_double()) && std::isnan(b.as_double());
            return std::bit_cast<std::uint64_t>(a.as_double()) == std::bit_cast<std::uint64_t>(b.as_double());
    }
    return false;
}

namespace cbor {
namespace {

// Format constants: major types, the deepest nesting we read, the break byte.
constexpr std::uint8_t major_uint = 0, major_nint = 1, major_bytes = 2, major_text = 3, major_array = 4,
                       major_map = 5, major_tag = 6, major_simple = 7;
// Low five bits of a head byte. On a string, array or map it means that no length is given and a
// break byte ends the item.
constexpr std::uint8_t ai_indefinite = 31;
constexpr std::uint8_t break_byte = 0xff;
// Bounds the recursion of Decoder::item. The outermost item has depth 0, so 256 containers or tags
// may be nested around a scalar, and a 257th is refused.
constexpr int max_nesting = 256;

const Error not_cbor = Error::malformed("not CBOR");

// ---------------------------------------------------------------- writing

void write_head(std::uint8_t major, std::uint64_t arg, Bytes& out) {
    // The major type fills the top three bits of the head byte and the argument, or a code for its
    // width, the low five. A byte string of 500 bytes has m = 0x40 and ai = 25, so its head is 59
    // 01 f4.
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    int extra = 0;
    std::uint8_t ai = 0;
    // Each branch takes the smallest width that fits, which is what makes the encoding unique.
    // Decoder::argument reads the same widths back.
    if (arg < 24) {
        out.push_back(static_cast<std::uint8_t>(m | arg));
        return;
    } else if (arg <= 0xff) {
        ai = 24, extra = 1;
    } else if (arg <= 0xffff) {
        ai = 25, extra = 2;
    } else if (arg <= 0xffffffffu) {
        ai = 26, extra = 4;
    } else {
        ai = 27, extra = 8;
    }
    out.push_back(static_cast<std::uint8_t>(m | ai));
    // Most significant byte first.
    for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

// Whether single precision holds `d` exactly (NaN excluded by the caller).
bool exact_single(double d) {
    if (std::isinf(d)) return true;
    // Narrowing a double beyond float's range is undefined in C++, so large magnitudes leave
    // before the cast. After that a round trip decides: 0.5 survives it, 0.1 does not.
    if (std::fabs(d) > static_cast<double>(FLT_MAX)) return false;
    return static_cast<double>(static_cast<float>(d)) == d;
}

// The half-precision bits of `d` when half precision holds it exactly.
std::optional<std::uint16_t> exact_half(double d) {
    // Every half value is also a single value, so anything single precision cannot hold is out,
    // and the bit work below can start from the float.
    if (!exact_single(d)) return std::nullopt;
    const float f = static_cast<float>(d);
    const auto b = std::bit_cast<std::uint32_t>(f);
    const auto sign = static_cast<std::uint16_t>((b >> 16) & 0x8000);
    const int exp = static_cast<int>((b >> 23) & 0xff);
    const std::uint32_t mant = b & 0x7fffff;
    if (exp == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00);  // infinities (NaN handled by the caller)
    if (exp == 0) {
        if (mant == 0) return sign;  // zeros; single subnormals are far below half range
        return std::nullopt;
    }
    const int e = exp - 127;
    // Range of normal half exponents. Half keeps 10 of the 23 fraction bits, so the low 13 must be
    // zero. For 1.5, e is 0 and mant 0x400000, which gives 0x3c00 | 0x200 = 0x3e00.
    if (e >= -14 && e <= 15) {
        if (mant & 0x1fff) return std::nullopt;
        return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
    }
    // 2^-24 is the smallest half subnormal, and exponents above 15 are past the largest finite
    // half.
    if (e < -24 || e > 15) return std::nullopt;
    const std::uint32_t full = 0x800000 | mant;  // half subnormal: m * 2^-24
    // The float is full * 2^(e-23), so m is full shifted right by -1 - e, from 14 at e = -15 to 23
    // at e = -24. For 3 * 2^-24, e is -23, full is 0xc00000 and the shift 22, which leaves m = 3.
    // The mask test below refuses values that would lose bits.
    const int shift = 13 + (-14 - e);
    if (full & ((1u << shift) - 1)) return std::nullopt;
    return static_cast<std::uint16_t>(sign | (full >> shift));
}

void write_float(double d, Bytes& out) {
    const std::uint8_t m = static_cast<std::uint8_t>(major_simple << 5);
    if (std::isnan(d)) {  // one NaN: the quiet half-precision one
        out.insert(out.end(), {static_cast<std::uint8_t>(m | 25), 0x7e, 0x00});
        return;
    }
    // Narrowest width first; the order matters because a value that fits half also fits single.
    // 1.0 becomes f9 3c 00, while 0.1 falls through to the eight-byte form.
    if (auto h = exact_half(d)) {
        out.insert(out.end(), {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(*h >> 8),
                               static_cast<std::uint8_t>(*h)});
        return;
    }
    if (exact_single(d)) {
        const auto b = std::bit_cast<std::uint32_t>(static_cast<float>(d));
        out.push_back(static_cast<std::uint8_t>(m | 26));
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
        return;
    }
    const auto b = std::bit_cast<std::uint64_t>(d);
    out.push_back(static_cast<std::uint8_t>(m | 27));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
}

// Writes the value as it stands: shortest heads, maps in their stored order.
void write(const CborValue& v, Bytes& out) {
    switch (v.kind()) {
        case CborValue::Kind::integer: {
            const auto& i = v.as_integer();
            // Integer already holds the wire argument, so -1 is written as major type 1 with 0,
            // the single byte 20.
            write_head(i.negative ? major_nint : major_uint, i.arg, out);
            return;
        }
        case CborValue::Kind::bytes:
            write_head(major_bytes, v.as_bytes().size(), out);
            out.insert(out.end(), v.as_bytes().begin(), v.as_bytes().end());
            return;
        case CborValue::Kind::text:
            write_head(major_text, v.as_text().size(), out);
            out.insert(out.end(), v.as_text().begin(), v.as_text().end());
            return;
        case CborValue::Kind::array:
            write_head(major_array, v.as_array().size(), out);
            for (const auto& e : v.as_array()) write(e, out);
            return;
        case CborValue::Kind::map:
            // The head counts pairs, not items. Keys and values then alternate, as the decoder
            // expects.
            write_head(major_map, v.as_map().size(), out);
            for (const auto& [k, val] : v.as_map()) {
                write(k, out);
                write(val, out);
            }
            return;
        case CborValue::Kind::tag:
            write_head(major_tag, v.tag_number(), out);
            write(v.tag_inner(), out);
            return;
        // Major type 7 with 20 for false and 21 for true, the same numbers that Decoder::simple
        // maps back.
        case CborValue::Kind::boolean: out.push_back(v.as_bool() ? 0xf5 : 0xf4); return;
        case CborValue::Kind::null: out.push_back(0xf6); return;
        case CborValue::Kind::floating: write_float(v.as_double(), out); return;
    }
}

Bytes write(const CborValue& v) {
    Bytes out;
    write(v, out);
    return out;
}

// ---------------------------------------------------------------- reading

}  // namespace

bool is_utf8(ByteView s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int n = 0;
        // min is the smallest code point that needs this many bytes, used below to refuse longer
        // forms than necessary. Bytes c3 a9 give 0xe9 and pass; c0 80 gives 0, below 0x80, and
        // fails.
        std::uint32_t cp = 0, min = 0;
        if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f, min = 0x80;
        else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f, min = 0x800;
        else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07, min = 0x10000;
        else return false;
        // The lead byte and n more must be left. Comparing with the remainder keeps s[i + k] in
        // bounds.
        if (s.size() - i <= static_cast<std::size_t>(n)) return false;
        for (int k = 1; k <= n; ++k) {
            const std::uint8_t cc = s[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

namespace {

double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    // Exponent 0 covers zero and the subnormals, 31 infinity and NaN. Otherwise 1024 restores the
    // hidden leading bit, and exp - 25 removes the bias of 15 and the ten fraction bits. 0x3e00
    // has exp 15 and mant 512: 1536 * 2^-10 = 1.5.
    double v;
    if (exp == 0) v = std::ldexp(mant, -24);
    else if (exp == 31) v = mant == 0 ? INFINITY : NAN;
    else v = std::ldexp(mant + 1024, exp - 25);
    return (h & 0x8000) ? -v : v;
}

// Reads one item; every count and length is checked against the bytes left
// before anything is reserved. Room reserved ahead from announced counts comes
// out of one budget for the whole input: every element takes at least one byte
// of it, so nested counts that each fit the bytes left cannot add up to more.
class Decoder {
public:
    explicit Decoder(ByteView in) : in_(in), reserve_budget_(in.size()) {}

    // Reads the item that starts at pos_ and leaves pos_ just after it, calling itself for nested
    // items. On failure pos_ may stand in the middle of an item, so the decoder should not be used
    // further.
    Result<CborValue> item(int depth) {
        auto ib = byte();
        if (!ib) return not_cbor;
        const std::uint8_t major = *ib >> 5, ai = *ib & 0x1f;
        // Has to come before the two tests below: for major type 7 the low bits select a value or
        // float width, not a count. A stray break byte ends up in simple with 31 and is refused
        // there.
        if (major == major_simple) return simple(ai);
        if (ai == ai_indefinite) return indefinite(major, depth);
        auto arg = argument(ai);
        if (!arg) return not_cbor;
        switch (major) {
            case major_uint: return CborValue::uint(*arg);
            case major_nint: return CborValue::negative(*arg);
            case major_bytes: {
                auto s = take(*arg);
                if (!s) return not_cbor;
                // Copied out, so the finished tree does not depend on the input buffer staying
                // alive.
                return CborValue::bytes(Bytes(s->begin(), s->end()));
            }
            case major_text: {
                auto s = take(*arg);
                if (!s || !is_utf8(*s)) return not_cbor;
                return CborValue::text(std::string(s->begin(), s->end()));
            }
            case major_array: {
                // An element takes at least one byte, so a count above the bytes left can never be
                // satisfied and is refused before any allocation.
                if (depth >= max_nesting || *arg > left()) return not_cbor;
                CborValue::Array a;
                a.reserve(reservable(*arg, 1));
                for (std::uint64_t i = 0; i < *arg; ++i) a.push_back(QUOR_TRY(item(depth + 1)));
                return CborValue::array(std::move(a));
            }
            case major_map: {
                // A pair takes at least two bytes. Halving the remainder avoids doubling *arg,
                // which could wrap.
                if (depth >= max_nesting || *arg > left() / 2) return not_cbor;
                CborValue::Map m;
                m.reserve(reservable(*arg, 2));
                for (std::uint64_t i = 0; i < *arg; ++i) {
                    // Key and value are read in separate statements because each call consumes
                    // input, and the key comes first.
                    auto k = QUOR_TRY(item(depth + 1));
                    auto v = QUOR_TRY(item(depth + 1));
                    m.emplace_back(std::move(k), std::move(v));
                }
                return CborValue::map(std::move(m));
            }
            default: {  // major_tag
                // A tag adds a level as well; otherwise a long run of tag heads could recurse
                // without limit.
                if (depth >= max_nesting) return not_cbor;
                auto inner = QUOR_TRY(item(depth + 1));
                return CborValue::tag(*arg, std::move(inner));
            }
        }
    }

    bool at_end() const { return pos_ == in_.size(); }

private:
    // Cannot wrap: byte, take and at_break move pos_ only after checking that the bytes are there.
    std::size_t left() const { return in_.size() - pos_; }

    // How many of `count` elements, each at least `min_bytes` long, may be
    // reserved ahead; the rest grow as they are read.
    std::size_t reservable(std::uint64_t count, std::size_t min_bytes) {
        // With a budget of 500, a map announcing 300 pairs gets room for 250 and leaves 0. Later
        // containers then start without reserved room, which costs speed but does not change the
        // result.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, reserve_budget_ / min_bytes));
        reserve_budget_ -= n * min_bytes;
        return n;
    }

    std::optional<std::uint8_t> byte() {
        if (pos_ >= in_.size()) return std::nullopt;
        return in_[pos_++];
    }

    std::optional<ByteView> take(std::uint64_t n) {
        // Compared at full 64-bit width before the cast, so an oversized length cannot be cut down
        // to one that seems to fit.
        if (n > left()) return std::nullopt;
        auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return s;
    }

    std::optional<std::uint64_t> argument(std::uint8_t ai) {
        if (ai < 24) return ai;
        if (ai > 27) return std::nullopt;  // 28..30 are reserved; 31 is handled by the caller
        // Codes 24 to 27 stand for 1, 2, 4 and 8 bytes. Overlong arguments are read as they are:
        // 18 05 gives 5, and the shorter re-encoding 05 then shows the difference.
        auto s = take(std::size_t{1} << (ai - 24));
        if (!s) return std::nullopt;
        std::uint64_t v = 0;
        for (auto b : *s) v = (v << 8) | b;
        return v;
    }

    // Major type 7. Simple values other than false, true and null have no
    // place in the value tree and are refused as not CBOR.
    Result<CborValue> simple(std::uint8_t ai) {
        switch (ai) {
            case 20: return CborValue::boolean(false);
            case 21: return CborValue::boolean(true);
            case 22: return CborValue::null();
            case 25: {
                auto a = argument(ai);
                if (!a) return not_cbor;
                return CborValue::floating(half_to_double(static_cast<std::uint16_t>(*a)));
            }
            case 26: {
                auto a = argument(ai);
                if (!a) return not_cbor;
                // Widening float to double is exact. The original width is not kept, so 1.0 sent
                // in four bytes re-encodes in two and fails the later comparison.
                return CborValue::floating(std::bit_cast<float>(static_cast<std::uint32_t>(*a)));
            }
            case 27: {
                auto a = argument(ai);
                if (!a) return not_cbor;
                return CborValue::floating(std::bit_cast<double>(*a));
            }
            default: return not_cbor;
        }
    }

    bool at_break() {
        // Only looks ahead unless the break is there, so the next read starts at the same byte. At
        // the end of the input it returns false, and the read that follows fails, which ends a
        // loop with no break.
        if (pos_ < in_.size() && in_[pos_] == break_byte) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Indefinite lengths are well-formed CBOR; they decode here and are
    // refused later by the length or byte comparison with the canonical form.
    Result<CborValue> indefinite(std::uint8_t major, int depth) {
        if (major == major_bytes || major == major_text) {
            Bytes all;
            while (!at_break()) {
                auto ib = byte();
                // Each chunk must be a string of the same major type with a definite length;
                // chunks do not nest.
                if (!ib || (*ib >> 5) != major || (*ib & 0x1f) == ai_indefinite) return not_cbor;
                auto len = argument(*ib & 0x1f);
                if (!len) return not_cbor;
                auto s = take(*len);
                if (!s) return not_cbor;
                if (major == major_text && !is_utf8(*s)) return not_cbor;  // each chunk on its own
                all.insert(all.end(), s->begin(), s->end());
            }
            if (major == major_bytes) return CborValue::bytes(std::move(all));
            return CborValue::text(std::string(all.begin(), all.end()));
        }
        // Integers and tags have no indefinite form. The depth test comes after the strings
        // because they add no nesting.
        if ((major != major_array && major != major_map) || depth >= max_nesting) return not_cbor;
        if (major == major_array) {
            // No count is announced, so nothing is reserved and the array grows as elements
            // arrive.
            CborValue::Array a;
            while (!at_break()) a.push_back(QUOR_TRY(item(depth + 1)));
            return CborValue::array(std::move(a));
        }
        CborValue::Map m;
        // The break is looked for only before a key. In place of a value, 0xff goes to item and is
        // refused, so a key cannot be left without its value.
        while (!at_break()) {
            auto k = QUOR_TRY(item(depth + 1));
            auto v = QUOR_TRY(item(depth + 1));
            m.emplace_back(std::move(k), std::move(v));
        }
        return CborValue::map(std::move(m));
    }

    ByteView in_;
    std::size_t pos_ = 0;
    // Starts at the input size and only shrinks; shared by all containers of this input.
    std::size_t reserve_budget_;
};

// Bytes after the item are not reported here. Both callers find out by comparing the input with
// the re-encoded value.
Result<CborValue> decode_one(ByteView bytes) {
    Decoder d(bytes);
    return d.item(0);
}

}  // namespace

// ---------------------------------------------------------------- public

CborValue canonicalize(const CborValue& v) {
    switch (v.kind()) {
        case CborValue::Kind::array: {
            CborValue::Array a;
            a.reserve(v.as_array().size());
            for (const auto& e : v.as_array()) a.push_back(canonicalize(e));
            return CborValue::array(std::move(a));
        }
        case CborValue::Kind::tag: return CborValue::tag(v.tag_number(), canonicalize(v.tag_inner()));
        case CborValue::Kind::map: {
            struct Entry {
                // Kept beside the entry so that each key is encoded once and not again on every
                // comparison.
                Bytes key_encoding;
                std::pair<CborValue, CborValue> kv;
            };
            std::vector<Entry> entries;
            entries.reserve(v.as_map().size());
            for (const auto& [k, val] : v.as_map()) {
                // A key may itself contain maps, so it is put in canonical form before it is
                // encoded; its bytes decide the sort position. enc is taken before ck is moved
                // into the entry.
                auto ck = canonicalize(k);
                auto enc = write(ck);
                entries.push_back({std::move(enc), {std::move(ck), canonicalize(val)}});
            }
            // Vectors compare byte by byte from the front, so the head counts first: "b" is 61 62
            // and sorts before "aa", which is 62 61 61. Likewise 10 (0a) comes before -1 (20).
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Entry& a, const Entry& b) { return a.key_encoding < b.key_encoding; });
            CborValue::Map m;
            m.reserve(entries.size());
            for (auto& e : entries) m.push_back(std::move(e.kv));
            return CborValue::map(std::move(m));
        }
        default: return v;
    }
}

bool has_duplicate_keys(const CborValue& v) {
    switch (v.kind()) {
        case CborValue::Kind::array:
            return std::any_of(v.as_array().begin(), v.as_array().end(),
                               [](const CborValue& e) { return has_duplicate_keys(e); });
        case CborValue::Kind::tag: return has_duplicate_keys(v.tag_inner());
        case CborValue::Kind::map: {
            std::vector<Bytes> keys;
            keys.reserve(v.as_map().size());
            for (const auto& [k, val] : v.as_map()) {
                if (has_duplicate_keys(k) || has_duplicate_keys(val)) return true;
                // Comparing fresh encodings and not the input bytes means that keys sent as 05 and
                // 18 05 count as duplicates, since both are written as 05.
                keys.push_back(write(k));
            }
            // Sorting brings equal encodings next to each other, so one pass over neighbours finds
            // them.
            std::sort(keys.begin(), keys.end());
            return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
        }
        default: return false;
    }
}

Bytes encode_canonical(const CborValue& value) { return write(canonicalize(value)); }

Result<CborValue> decode_any(ByteView bytes) {
    auto v = QUOR_TRY(decode_one(bytes));
    // Comparing lengths catches bytes after the item, long heads and wide
    // floats; the bytes themselves are not compared here.
    if (encode_canonical(v).size() != bytes.size()) return Error::malformed("trailing bytes after CBOR item");
    return v;
}

Result<CborValue> decode_deterministic(ByteView bytes) {
    auto v = QUOR_TRY(decode_one(bytes));
    // Has to run before the comparison: two equal keys side by side keep their places in the
    // stable sort, so the re-encoding could match the input exactly.
    if (has_duplicate_keys(v)) return Error::malformed("duplicate map keys");
    const Bytes canonical = encode_canonical(v);
    // With both end iterators given, std::equal also requires equal lengths, so extra bytes after
    // the item are refused here.
    if (!std::equal(canonical.begin(), canonical.end(), bytes.begin(), bytes.end()))
        return Error::malformed("non-deterministic CBOR encoding");
    return v;
}

Result<std::string> as_text(const CborValue& value) {
    if (!value.is(CborValue::Kind::text)) return Error::malformed("expected text");
    return value.as_text();
}

}  // namespace cbor

// ---------------------------------------------------------------- MapReader

namespace {
const Error missing_key = Error::malformed("missing required key");

bool listed(std::span<const std::string_view> names, const std::string& key) {
    return std::find(names.begin(), names.end(), std::string_view(key)) != names.end();
}
}  // namespace

Result<MapReader> MapReader::make(const CborValue& value, std::span<const std::string_view> required,
                                  std::span<const std::string_view> optional) {
    if (!value.is(CborValue::Kind::map)) return Error::malformed("claims must be a map");
    const auto& entries = value.as_map();
    // The whole map is checked for foreign keys before required names are looked up, so a map with
    // both problems reports the unknown key.
    for (const auto& [k, v] : entries) {
        if (!k.is(CborValue::Kind::text)) return Error::malformed("non-text map key");
        if (!listed(required, k.as_text()) && !listed(optional, k.as_text()))
            return Error::malformed("unknown key in closed map");
    }
    MapReader reader(&entries);
    for (auto name : required) {
        if (!reader.find(name)) return missing_key;
    }
    return reader;
}

Result<MapReader> MapReader::make(const CborValue& value, std::initializer_list<std::string_view> required,
                                  std::initializer_list<std::string_view> optional) {
    // The lists are used only during this call. The reader keeps just the pointer to the entries,
    // so temporary lists are fine.
    return make(value, std::span<const std::string_view>(required.begin(), required.size()),
                std::span<const std::string_view>(optional.begin(), optional.size()));
}

const CborValue* MapReader::find(std::string_view key) const {
    // Linear scan on each lookup. The returned pointer refers into the borrowed map and is invalid
    // once that map is changed or destroyed.
    for (const auto& [k, v] : *entries_) {
        if (k.is(CborValue::Kind::text) && k.as_text() == key) return &v;
    }
    return nullptr;
}

Result<void> MapReader::expect_type(std::string_view tag) const {
    auto t = QUOR_TRY(text("type"));
    // Reached only when "type" is present and is text; those failures have already been returned
    // from the line above.
    if (t != tag) return Error::wrong_type();
    return {};
}

Result<std::string> MapReader::text(std::string_view key) const {
    const CborValue* v = find(key);
    if (!v) return missing_key;
    return cbor::as_text(*v);
}

Result<std::optional<std::string>> MapReader::opt_text(std::string_view key) const {
    const CborValue* v = find(key);
    // Absence is a success holding an empty optional here, unlike in text, where it is an error.
    if (!v) return std::optional<std::string>();
    return std::optional<std::string>(QUOR_TRY(cbor::as_text(*v)));
}

Result<std::uint64_t> MapReader::uint(std::string_view key) const {
    const CborValue* v = find(key);
    if (!v) return missing_key;
    // The kind is tested first because as_integer requires it. Once the sign is excluded, arg is
    // the value itself, over the full 64-bit range.
    if (!v->is(CborValue::Kind::integer) || v->as_integer().negative)
        return Error::malformed("expected unsigned integer");
    return v->as_integer().arg;
}

Result<std::span<const CborValue>> MapReader::array(std::string_view key) const {
    const CborValue* v = find(key);
    if (!v) return missing_key;
    if (!v->is(CborValue::Kind::array)) return Error::malformed("expected array");
    // Points into the borrowed map without copying, so it is bound by the same lifetime as the
    // reader.
    return std::span<const CborValue>(v->as_array());
}

Result<Bytes> MapReader::bytes_n(std::string_view key, std::size_t n) const {
    const CborValue* v = find(key);
    if (!v) return missing_key;
    if (!v->is(CborValue::Kind::bytes)) return Error::malformed("expected bytes");
    if (v->as_bytes().size() != n) return Error::malformed("wrong byte string length");
    return v->as_bytes();
}

// ---------------------------------------------------------------- MapBuilder

MapBuilder& MapBuilder::value(std::string_view key, CborValue value) {
    // The typed setters all end here. The key is copied, and repeats are kept as separate entries,
    // which decode_deterministic would refuse after encoding.
    entries_.emplace_back(CborValue::text(std::string(key)), std::move(value));
    // This is an lvalue reference, so build() at the end of a chain picks the const& overload and
    // copies the entries. Calling it on std::move of the builder moves them instead.
    return *this;
}
MapBuilder& MapBuilder::text(std::string_view key, std::string v) { return value(key, CborValue::text(std::move(v))); }
MapBuilder& MapBuilder::bytes(std::string_view key, Bytes v) { return value(key, CborValue::bytes(std::move(v))); }
MapBuilder& MapBuilder::uint(std::string_view key, std::uint64_t v) { return value(key, CborValue::uint(v)); }
MapBuilder& MapBuilder::boolean(std::string_view key, bool v) { return value(key, CborValue::boolean(v)); }

}  // namespace quor_proto
