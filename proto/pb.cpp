/*
 * Encodes NodeMessage and decodes ServerMessage in the protobuf wire format without generated
 * code. The fields overloads list each message's members in field-number order, and both
 * directions walk these lists through for_each_field. Encoding runs the same put functions twice,
 * first into a Counter for the exact size and then into a Writer over a buffer of that size.
 * Decoding moves a Reader over the input, sends each key to the matching get overload or to skip,
 * and stops at the first error. In both messages field 1 is the sequence number, and the body's
 * field number is 10 plus its position in the variant.
 */
#include "proto/pb.h"

#include <concepts>
#include <cstring>
#include <tuple>
#include <utility>

namespace quor_proto::pb {
namespace {

enum WireType : unsigned { varint = 0, fixed64 = 1, length_delimited = 2, start_group = 3, end_group = 4, fixed32 = 5 };

// Body fields of both top-level messages start here.
constexpr std::uint32_t first_body_field = 10;

// --- field lists: the members in field-number order (field 1 first) ---

template <class M, class T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

// A member's position in the tie is its field number, so inserting, removing or reordering members
// changes the wire format; new members go at the end. The tie holds references, so the same list
// serves reading from a const message and writing into a mutable one.
auto fields(Is<CachedModel> auto& m) { return std::tie(m.model_id, m.model_hash); }
auto fields(Is<Challenge> auto& m) { return std::tie(m.nonce, m.server_time_ms, m.protocol_version); }
auto fields(Is<Welcome> auto& m) {
    return std::tie(m.session_id, m.session_expires_ms, m.heartbeat_interval_s, m.server_time_ms);
}
auto fields(Is<Offer> auto& m) { return std::tie(m.job_id, m.model_id, m.model_hash, m.est_units, m.deadline_ms); }
auto fields(Is<LeaseGrant> auto& m) {
    return std::tie(m.job_id, m.lease_id, m.lease_envelope, m.input_url, m.output_url, m.lease_deadline_ms);
}
auto fields(Is<LeaseRevoked> auto& m) { return std::tie(m.job_id, m.lease_id, m.reason); }
auto fields(Is<ResultReceipt> auto& m) { return std::tie(m.job_id, m.lease_id, m.status); }
auto fields(Is<BenchmarkOffer> auto& m) { return std::tie(m.benchmark_id, m.workload, m.bundle_url, m.est_duration_s); }
auto fields(Is<BenchmarkReceipt> auto& m) { return std::tie(m.benchmark_id, m.status); }
auto fields(Is<ModelHint> auto& m) { return std::tie(m.model_id, m.version, m.manifest_url); }
auto fields(Is<ServerError> auto& m) { return std::tie(m.code, m.message); }
auto fields(Is<Goodbye> auto& m) { return std::tie(m.reason, m.reconnect_after_s); }
auto fields(Is<AccountNotice> auto& m) { return std::tie(m.kind); }
auto fields(Is<Hello> auto& m) {
    return std::tie(m.protocol, m.device_id, m.device_key_id, m.agent_version, m.os, m.arch, m.cached_models,
                    m.signed_hello);
}
auto fields(Is<Accept> auto& m) { return std::tie(m.job_id); }
auto fields(Is<Decline> auto& m) { return std::tie(m.job_id, m.reason); }
auto fields(Is<JobResult> auto& m) { return std::tie(m.job_id, m.lease_id, m.signed_result); }
auto fields(Is<Abandon> auto& m) { return std::tie(m.job_id, m.lease_id, m.reason); }
auto fields(Is<Heartbeat> auto& m) {
    return std::tie(m.load, m.thermal_ok, m.on_ac, m.accepting, m.cached_models, m.temp_c, m.gpu_util_pct,
                    m.power_pct, m.state);
}
auto fields(Is<BenchmarkDecline> auto& m) { return std::tie(m.benchmark_id, m.accepted, m.reason); }
auto fields(Is<BenchmarkReport> auto& m) { return std::tie(m.benchmark_id, m.signed_result); }

// Calls f(field_number, member) for every member of m.
template <class M, class F>
void for_each_field(M& m, F&& f) {
    // The fold calls f for the members in order with I + 1 as the number, so the first member is
    // field 1. Nothing stops the walk early; a callback that wants one field must ignore the
    // others.
    auto t = fields(m);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(static_cast<std::uint32_t>(I + 1), std::get<I>(t)), ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(t)>>{});
}

// The low three bits hold the wire type. Field 10 as length-delimited gives 10 * 8 + 2 = 82, which
// fits one byte; from field 16 on the key takes two.
std::uint64_t key(std::uint32_t field, WireType type) { return (std::uint64_t{field} << 3) | type; }

// Seven bits go into each byte, so 127 takes one byte, 300 takes two and the largest 64-bit value
// ten. Zero still takes one.
std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

// --- encoding: one set of rules, run once to count and once to write ---

struct Counter {
    // Offers the same two calls as Writer, so one put function can drive either. A change to how
    // one of them treats a value must be made in the other too.
    std::size_t n = 0;
    void put_varint(std::uint64_t v) { n += varint_size(v); }
    void put_raw(const void*, std::size_t k) { n += k; }
};

// Writes into a buffer it doesn't own. Each call checks the remaining room before it moves p, so a
// size that was counted too small trips the check instead of writing past end.
struct Writer {
    std::uint8_t* p;
    std::uint8_t* end;
    void put_varint(std::uint64_t v) {
        QUOR_CHECK(static_cast<std::size_t>(end - p) >= varint_size(v));
        // Low groups of seven bits go first, with the top bit set on all but the last byte: 300
        // becomes AC 02.
        for (; v >= 0x80; v >>= 7) *p++ = static_cast<std::uint8_t>(v | 0x80);
        *p++ = static_cast<std::uint8_t>(v);
    }
    void put_raw(const void* data, std::size_t k) {
        QUOR_CHECK(static_cast<std::size_t>(end - p) >= k);
        // memcpy must not be given a null pointer even for zero bytes, and an empty container may
        // have one.
        if (k > 0) std::memcpy(p, data, k);
        p += k;
    }
};

template <class S>
void put_scalar(S& s, std::uint32_t f, std::uint64_t wire) {
    // Writes the value even when it is 0; leaving out defaults is up to the callers.
    s.put_varint(key(f, varint));
    s.put_varint(wire);
}
template <class S>
void put_len(S& s, std::uint32_t f, const void* data, std::size_t n) {
    // An empty string or byte field is the default and is left out. Nested messages don't come
    // through here, since they must appear even when empty.
    if (n == 0) return;
    s.put_varint(key(f, length_delimited));
    s.put_varint(n);
    s.put_raw(data, n);
}

// int32 goes out as its 64-bit sign extension (ten bytes when negative).
std::uint64_t wire_value(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
// Lets the optional overload of put treat both 32-bit types alike; unsigned values are widened
// with zeros.
std::uint64_t wire_value(std::uint32_t v) { return v; }

// In this and the following overloads a plain member equal to its default takes no bytes, so a
// reader can't tell 0 from absent. A member that needs the difference must be an optional.
template <class S> void put(S& s, std::uint32_t f, std::uint64_t v) { if (v != 0) put_scalar(s, f, v); }
template <class S> void put(S& s, std::uint32_t f, std::uint32_t v) { if (v != 0) put_scalar(s, f, v); }
template <class S> void put(S& s, std::uint32_t f, std::int32_t v) { if (v != 0) put_scalar(s, f, wire_value(v)); }
template <class S> void put(S& s, std::uint32_t f, bool v) { if (v) put_scalar(s, f, 1); }
template <class S> void put(S& s, std::uint32_t f, const std::string& v) { put_len(s, f, v.data(), v.size()); }
template <class S> void put(S& s, std::uint32_t f, const Bytes& v) { put_len(s, f, v.data(), v.size()); }

template <class S>
void put(S& s, std::uint32_t f, float v) {
    if (v == 0.0F) return;  // also -0.0, which equals the default
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    s.put_varint(key(f, fixed32));
    // fixed32 is little-endian on the wire. Shifting gives that order on any host: 1.0 has the
    // bits 3F800000 and goes out as 00 00 80 3F.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    s.put_raw(le, sizeof le);
}

// Explicitly present fields are written even when 0.
template <class S, class T>
void put(S& s, std::uint32_t f, const std::optional<T>& v) {
    if (v) put_scalar(s, f, wire_value(*v));
}

// Declared ahead of its body because the calls form a loop: put_message calls put, this overload
// calls put_nested, and that calls put_message again.
template <class S>
void put(S& s, std::uint32_t f, const std::vector<CachedModel>& models);

template <class S, class M>
void put_message(S& s, const M& m) {
    for_each_field(m, [&](std::uint32_t f, const auto& v) { put(s, f, v); });
}

template <class M>
std::size_t message_size(const M& m) {
    // The length stands before the content on the wire, so a nested message has to be counted
    // before its first byte is written.
    Counter c;
    put_message(c, m);
    return c.n;
}

// A nested message is written even when empty: key, length, fields.
template <class S, class M>
void put_nested(S& s, std::uint32_t f, const M& m) {
    s.put_varint(key(f, length_delimited));
    s.put_varint(message_size(m));
    put_message(s, m);
}

template <class S>
void put(S& s, std::uint32_t f, const std::vector<CachedModel>& models) {
    // A repeated field is one complete entry per element under the same field number, so an empty
    // list writes nothing.
    for (const auto& m : models) put_nested(s, f, m);
}

template <class S>
void put_node_message(S& s, const NodeMessage& m) {
    put(s, 1, m.seq);
    // The order of the variant's alternatives is part of the wire format: index 0 is field 10,
    // index 1 is field 11. The body is written even with all fields at their defaults, because its
    // key alone tells the receiver the kind.
    const auto f = first_body_field + static_cast<std::uint32_t>(m.body.index());
    std::visit([&](const auto& body) { put_nested(s, f, body); }, m.body);
}

// --- decoding ---

// Why bytes were refused; becomes Error::malformed at the module's edge.
struct WireError {
    // A view, not a copy; bad is called with string literals, which live as long as the program.
    std::string_view reason;
};
template <class T>
using WireResult = quor::Result<T, WireError>;

quor::Err<WireError> bad(std::string_view reason) { return quor::Err(WireError{reason}); }

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong two-byte forms; bytes 80
        // to BF can't start a character at all.
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // The length test comes first so that the reads of s[i + 1] and beyond stay inside s. With
        // lo at A0, the overlong E0 80 80 is refused here.
        if (s.size() - i < n || s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < n; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += n;
    }
    return true;
}

struct Key {
    std::uint32_t field;
    unsigned type;
};

// A cursor over borrowed bytes: rest_ is what is still unread. The spans it hands out point into
// the input, which must outlive them.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    bool done() const { return rest_.empty(); }

    // Accepts padded forms, such as 80 00 for 0. The position moves only on success, and a tenth
    // byte that still has its top bit set is an error.
    WireResult<std::uint64_t> read_varint() {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 10; ++i) {
            if (i >= rest_.size()) return bad("truncated varint");
            const std::uint8_t b = rest_[i];
            v |= std::uint64_t{b & 0x7Fu} << (7 * i);  // bits past 64 in the tenth byte fall away
            if (!(b & 0x80)) {
                rest_ = rest_.subspan(i + 1);
                return v;
            }
        }
        return bad("varint too long");
    }

    WireResult<Key> read_key() {
        const std::uint64_t k = QUOR_TRY(read_varint());
        // A key of at most 32 bits leaves 29 for the field number, so the casts below lose
        // nothing. Wire types 6 and 7 pass here and are refused by want or skip.
        if (k > 0xFFFFFFFFu) return bad("field key too large");
        if ((k >> 3) == 0) return bad("field number 0");
        return Key{static_cast<std::uint32_t>(k >> 3), static_cast<unsigned>(k & 7)};
    }

    WireResult<std::span<const std::uint8_t>> read_bytes(std::uint64_t n) {
        // Compared as 64-bit values before the cast to size_t, so a huge length can't be cut down
        // to one that fits.
        if (n > rest_.size()) return bad("length past the end of its message");
        const auto out = rest_.first(static_cast<std::size_t>(n));
        rest_ = rest_.subspan(static_cast<std::size_t>(n));
        return out;
    }

    WireResult<std::span<const std::uint8_t>> read_length_delimited() {
        const std::uint64_t n = QUOR_TRY(read_varint());
        return read_bytes(n);
    }

    // Skips the value of an unknown field of any wire type.
    WireResult<void> skip(Key k) {
        switch (k.type) {
            case varint: QUOR_TRY(read_varint()); return {};
            case fixed64: QUOR_TRY(read_bytes(8)); return {};
            case length_delimited: QUOR_TRY(read_length_delimited()); return {};
            case fixed32: QUOR_TRY(read_bytes(4)); return {};
            case start_group: return skip_group(k.field);
            default: return bad("invalid wire type");  // a stray end-group, or 6 and 7
        }
    }

private:
    // Groups nest; a stack instead of recursion keeps deep nesting off the call stack.
    WireResult<void> skip_group(std::uint32_t field) {
        // Holds the numbers of the groups still open, innermost last. Start 5, start 6, end 6, end
        // 5 is accepted; start 5, end 6 is a mismatch.
        std::vector<std::uint32_t> open{field};
        while (!open.empty()) {
            if (done()) return bad("unterminated group");
            const Key k = QUOR_TRY(read_key());
            if (k.type == start_group) {
                open.push_back(k.field);
            } else if (k.type == end_group) {
                if (k.field != open.back()) return bad("mismatched end of group");
                open.pop_back();
            } else {
                // Both group types are handled above, so this call never comes back into
                // skip_group.
                QUOR_TRY(skip(k));
            }
        }
        return {};
    }

    std::span<const std::uint8_t> rest_;
};

// A known field with another wire type makes the whole message malformed; it is not skipped like
// an unknown one.
WireResult<void> want(Key k, WireType type) {
    if (k.type != type) return bad("wrong wire type");
    return {};
}

WireResult<void> get(Reader& r, Key k, std::uint64_t& out) {
    QUOR_TRY(want(k, varint));
    out = QUOR_TRY(r.read_varint());
    return {};
}
// The narrower integers keep the low bits, like every protobuf reader.
template <class T>
    requires(std::same_as<T, std::int64_t> || std::same_as<T, std::uint32_t> || std::same_as<T, std::int32_t>)
WireResult<void> get(Reader& r, Key k, T& out) {
    std::uint64_t v = 0;
    QUOR_TRY(get(r, k, v));
    // A negative int32 arrives as a 64-bit sign extension, so keeping the low 32 bits restores it:
    // ten bytes for -1 give -1 again. An oversized value wraps, 2^32 + 5 becoming 5 in a uint32.
    out = static_cast<T>(v);
    return {};
}
WireResult<void> get(Reader& r, Key k, Bytes& out) {
    QUOR_TRY(want(k, length_delimited));
    const auto b = QUOR_TRY(r.read_length_delimited());
    out.assign(b.begin(), b.end());
    return {};
}
WireResult<void> get(Reader& r, Key k, std::string& out) {
    QUOR_TRY(want(k, length_delimited));
    const auto b = QUOR_TRY(r.read_length_delimited());
    // Tested before the assignment, so a refused string leaves out unchanged.
    if (!valid_utf8(b)) return bad("text is not UTF-8");
    out.assign(b.begin(), b.end());
    return {};
}

// Reads a message's fields into m, overwriting the fields that appear.
template <class M>
WireResult<void> read_message(std::span<const std::uint8_t> bytes, M& m) {
    // Members whose fields don't appear keep their value, which is what lets a second body of the
    // same kind merge into the first. When a field appears twice, the last value wins.
    Reader r(bytes);
    while (!r.done()) {
        const Key k = QUOR_TRY(r.read_key());
        bool known = false;
        WireResult<void> got;
        // Instantiates get for every member of M, so a member type without an overload, such as
        // float, doesn't compile until one is added.
        for_each_field(m, [&](std::uint32_t f, auto& member) {
            if (f != k.field) return;
            known = true;
            got = get(r, k, member);
        });
        if (!known) got = r.skip(k);
        if (!got) return got;
    }
    return {};
}

// Body field `index` (0 for field 10): the same kind merges into the body
// read so far, another kind replaces it.
template <std::size_t I = 0>
WireResult<void> read_body(std::size_t index, std::span<const std::uint8_t> bytes,
                                    std::optional<ServerBody>& body) {
    if constexpr (I < std::variant_size_v<ServerBody>) {
        // Turns the run-time index into a compile-time one by trying the alternatives in turn,
        // since emplace and std::get need a constant.
        if (index != I) return read_body<I + 1>(index, bytes, body);
        // Switching to another kind drops everything read for the earlier one.
        if (!body || body->index() != I) body.emplace(std::in_place_index<I>);
        return read_message(bytes, std::get<I>(*body));
    } else {
        QUOR_CHECK(false);  // the caller passes only body field numbers
        return {};
    }
}

// The fields may come in any order. If no body field appears, body stays unset and the call still
// succeeds, so callers must test it.
WireResult<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes) {
    ServerMessage m;
    Reader r(bytes);
    while (!r.done()) {
        const Key k = QUOR_TRY(r.read_key());
        if (k.field == 1) {
            QUOR_TRY(get(r, k, m.seq));
        } else if (k.field >= first_body_field && k.field - first_body_field < std::variant_size_v<ServerBody>) {
            QUOR_TRY(want(k, length_delimited));
            const auto body = QUOR_TRY(r.read_length_delimited());
            QUOR_TRY(read_body(k.field - first_body_field, body, m.body));
        } else {
            // Fields 2 to 9 and numbers beyond the last known body are passed over, so a newer
            // sender can add fields; their framing must still be valid.
            QUOR_TRY(r.skip(k));
        }
    }
    return m;
}

}  // namespace

std::size_t encoded_size(const NodeMessage& m) {
    Counter c;
    put_node_message(c, m);
    return c.n;
}

Bytes encode(const NodeMessage& m) {
    // Sized exactly in advance, so the buffer is allocated once and never grows.
    Bytes out(encoded_size(m));
    Writer w{out.data(), out.data() + out.size()};
    put_node_message(w, m);
    // Both passes must agree to the byte; a put function that counts more than it writes is caught
    // here.
    QUOR_CHECK(w.p == w.end);
    return out;
}

quor::Result<ServerMessage, Error> decode(std::span<const std::uint8_t> bytes) {
    // WireError stays inside this module; callers see each decoding failure as Error::malformed
    // with the reason, and no partly read message.
    return decode_server_message(bytes).map_error([](WireError e) { return Error::malformed(e.reason); });
}

}  // namespace quor_proto::pb
