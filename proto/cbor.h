// Deterministic CBOR: the value tree, one canonical encoder, two strict
// decoders, a reader for closed maps and a small map builder. Every signed
// object's header and claims pass through here. Pure functions and plain
// values: safe to use from any thread at the same time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proto/error.h"
#include "proto/result.h"

namespace quor_proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <typename T>
using Result = quor::Result<T, Error>;

// One decoded or built CBOR value. Copies are deep; equality compares kind
// and content, lists and map entries in order (floats by bit pattern, all
// NaNs equal).
class CborValue {
public:
    enum class Kind { integer, bytes, text, array, map, tag, boolean, null, floating };

    // Major types 0 and 1: the value is `arg` or, when negative, -1 - `arg`,
    // so the whole range -2^64 .. 2^64-1 fits.
    struct Integer {
        bool negative = false;
        std::uint64_t arg = 0;
        friend bool operator==(const Integer&, const Integer&) = default;
    };
    using Array = std::vector<CborValue>;
    using Map = std::vector<std::pair<CborValue, CborValue>>;
    struct Tag;
    struct Null {
        friend bool operator==(Null, Null) = default;
    };

    CborValue() : v_(Null{}) {}  // null
    static CborValue uint(std::uint64_t n) { return CborValue(Variant(Integer{false, n})); }
    static CborValue integer(std::int64_t n);
    static CborValue negative(std::uint64_t arg) { return CborValue(Variant(Integer{true, arg})); }  // -1 - arg
    static CborValue bytes(Bytes b) { return CborValue(Variant(std::move(b))); }
    static CborValue text(std::string s) { return CborValue(Variant(std::move(s))); }
    static CborValue array(Array a) { return CborValue(Variant(std::move(a))); }
    static CborValue map(Map m) { return CborValue(Variant(std::move(m))); }
    static CborValue tag(std::uint64_t number, CborValue inner);
    static CborValue boolean(bool b) { return CborValue(Variant(std::in_place_type<bool>, b)); }
    static CborValue null() { return CborValue(); }
    static CborValue floating(double d) { return CborValue(Variant(std::in_place_type<double>, d)); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }

    // Typed access; calling one on a value of another kind is a programming error.
    const Integer& as_integer() const;
    const Bytes& as_bytes() const;
    const std::string& as_text() const;
    const Array& as_array() const;
    const Map& as_map() const;
    Array& as_array();
    Map& as_map();
    std::uint64_t tag_number() const;
    const CborValue& tag_inner() const;
    bool as_bool() const;
    double as_double() const;

    friend bool operator==(const CborValue& a, const CborValue& b);

private:
    // A tag's nested value, boxed so the variant can hold it; copies are deep.
    class Boxed {
    public:
        std::uint64_t number = 0;
        std::unique_ptr<CborValue> inner;
        Boxed(std::uint64_t n, CborValue v);
        Boxed(const Boxed& o);
        Boxed(Boxed&&) noexcept = default;
        Boxed& operator=(const Boxed& o);
        Boxed& operator=(Boxed&&) noexcept = default;
    };
    using Variant = std::variant<Integer, Bytes, std::string, Array, Map, Boxed, bool, Null, double>;

    explicit CborValue(Variant v) : v_(std::move(v)) {}

    Variant v_;
};

namespace cbor {

// One item, its maps in decoded order. Refuses with malformed "not CBOR"
// (not one well-formed item, invalid UTF-8, nesting past 256 levels) or
// "trailing bytes after CBOR item" (canonical re-encoding has another length).
Result<CborValue> decode_any(ByteView bytes);

// One item that must be exactly its own canonical encoding. Refuses with
// "not CBOR", then "duplicate map keys", then "non-deterministic CBOR encoding".
Result<CborValue> decode_deterministic(ByteView bytes);

// A copy in which every map, at every depth, has its entries sorted by their
// canonical key encodings (stable: equal keys keep their order).
CborValue canonicalize(const CborValue& value);

// Whether any map anywhere in the tree holds two keys with equal encodings.
bool has_duplicate_keys(const CborValue& value);

// The canonical encoding: shortest heads and floats, definite lengths,
// map entries in canonical order. Cannot fail.
Bytes encode_canonical(const CborValue& value);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF): the rule for every text string.
bool is_utf8(ByteView bytes);

// A copy of a text value, or malformed "expected text".
Result<std::string> as_text(const CborValue& value);

}  // namespace cbor

// A read-only view of one closed map's entries; it borrows the value, which
// must outlive it. Lookups take the first entry whose text key equals the name.
class MapReader {
public:
    // Refuses, in this order: "claims must be a map", per entry in map order
    // "non-text map key" / "unknown key in closed map", then per required
    // name in list order "missing required key".
    static Result<MapReader> make(const CborValue& value, std::span<const std::string_view> required,
                                  std::span<const std::string_view> optional);
    static Result<MapReader> make(const CborValue& value, std::initializer_list<std::string_view> required,
                                  std::initializer_list<std::string_view> optional);

    // The "type" entry must be a text equal to `tag`: else "missing required
    // key", "expected text", or WrongType.
    Result<void> expect_type(std::string_view tag) const;
    Result<std::string> text(std::string_view key) const;
    // Absent gives no value; present but not text (null included) is "expected text".
    Result<std::optional<std::string>> opt_text(std::string_view key) const;
    Result<std::uint64_t> uint(std::string_view key) const;
    Result<std::span<const CborValue>> array(std::string_view key) const;
    // Exactly n bytes: else "expected bytes" or "wrong byte string length".
    Result<Bytes> bytes_n(std::string_view key, std::size_t n) const;
    // The raw value under `key`, or nullptr when absent.
    const CborValue* find(std::string_view key) const;

private:
    explicit MapReader(const CborValue::Map* entries) : entries_(entries) {}
    const CborValue::Map* entries_;
};

// A map under construction with text keys, kept in insertion order; sorting
// happens only when the finished value is encoded. Never refuses a key.
class MapBuilder {
public:
    MapBuilder& text(std::string_view key, std::string value);
    MapBuilder& bytes(std::string_view key, Bytes value);
    MapBuilder& uint(std::string_view key, std::uint64_t value);
    MapBuilder& boolean(std::string_view key, bool value);
    MapBuilder& value(std::string_view key, CborValue value);

    // The map value, entries in insertion order.
    CborValue build() const& { return CborValue::map(entries_); }
    CborValue build() && { return CborValue::map(std::move(entries_)); }

private:
    CborValue::Map entries_;
};

}  // namespace quor_proto
