/*
 * Converts dollar amounts between decimal strings, an exact count of billionths of a dollar
 * (nanos) and rounded display text, and uses that to check and rewrite two JSON records.
 * earnings_for_app and estimate_for_app each set up a table of fields whose readers store into
 * local variables, and read_record walks the JSON against that table. The first failure comes back
 * as text and goes out behind a prefix, with no partial result. On success a new object is built,
 * holding amounts in exact form plus a "display" object with the rounded ones.
 */
#include "core/money.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace quor_core {

namespace {

using Json = nlohmann::json;
// 128 bits are needed because 18 integer digits times 10^9 reach almost 10^27, while 64 bits end
// near 1.8 * 10^19. __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ using UNanos = unsigned __int128;

constexpr Nanos nanos_per_dollar = 1'000'000'000;
// Bounds how much of a rejected input an error carries, counted in characters, not bytes.
constexpr std::size_t kept_chars = 40;
// This limit is what keeps the unchecked arithmetic in digits_value and parse from overflowing.
constexpr std::size_t max_integer_digits = 18;
constexpr std::size_t max_fraction_digits = 9;

// |n| without overflow, also for the most negative value.
UNanos magnitude_of(Nanos n) { return n < 0 ? UNanos{0} - static_cast<UNanos>(n) : static_cast<UNanos>(n); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string decimal(UNanos v) {
    std::string out;
    // The body runs once even for zero, giving "0" and not an empty string.
    do {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return out;
}

// Pads on the left and never cuts: 5 at width 2 gives "05", while 123 at width 2 stays "123".
std::string padded(UNanos v, std::size_t width) {
    std::string s = decimal(v);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

std::string grouped(UNanos v) {
    const std::string s = decimal(v);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 has 6 left at i =
        // 1 and 3 left at i = 4, giving "1,234,567". The i != 0 test stops "123" from starting
        // with a comma.
        if (i != 0 && (s.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(s[i]);
    }
    return out;
}

// The first `n` characters of UTF-8 text (a character starts at every byte
// that is not a continuation byte).
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut falls where character n + 1 starts, so a multi-byte character is kept whole or
        // left out whole.
        if (chars == n) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

// Digits only, as an unsigned value; the caller bounds the length.
UNanos digits_value(std::string_view s) {
    UNanos v = 0;
    for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
    return v;
}

// True for empty text, so callers test for emptiness themselves.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

}  // namespace

// The text was already shortened by parse; quoting makes control characters in it visible.
std::string BadAmount::message() const { return "not a UsdAmount decimal string: " + money::quoted(text); }

// Accepts an optional minus, an integer part without leading zeros, and optionally a dot with one
// to nine digits. "-12.5" splits into "12" and "5", the fraction becomes 500,000,000, and the
// result is -12,500,000,000 nanos. "+5", "007", ".5" and "1." are refused. "-0" is accepted and
// becomes plain zero.
quor::Result<UsdAmount, BadAmount> UsdAmount::parse(std::string_view text) {
    const auto bad = [&] { return quor::Err(BadAmount{first_chars(text, kept_chars)}); };
    std::string_view rest = text;
    const bool negative = !rest.empty() && rest.front() == '-';
    if (negative) rest.remove_prefix(1);
    const auto dot = rest.find('.');
    // Without a dot, find returns npos and substr takes everything that is left.
    const std::string_view integer = rest.substr(0, dot);
    const bool zero = integer == "0";
    if (!zero && (integer.empty() || integer.size() > max_integer_digits || integer.front() == '0' ||
                  !all_digits(integer)))
        return bad();
    UNanos fraction = 0;
    if (dot != std::string_view::npos) {
        const std::string_view f = rest.substr(dot + 1);
        if (f.empty() || f.size() > max_fraction_digits || !all_digits(f)) return bad();
        fraction = digits_value(f);
        // Scales the fraction to nine places, so "5" and "500" both mean 500,000,000 nanos.
        for (std::size_t i = f.size(); i < max_fraction_digits; ++i) fraction *= 10;
    }
    const auto magnitude = static_cast<Nanos>(digits_value(integer) * static_cast<UNanos>(nanos_per_dollar) + fraction);
    return UsdAmount(negative ? -magnitude : magnitude);
}

// Writes nine decimals for any amount, so 12.5 becomes "12.500000000". The sign comes from nanos_
// because the whole part of -0.5 is 0 and could not carry it.
std::string UsdAmount::written() const {
    const UNanos m = magnitude_of(nanos_);
    return std::string(nanos_ < 0 ? "-" : "") + decimal(m / nanos_per_dollar) + "." +
           padded(m % nanos_per_dollar, max_fraction_digits);
}

// Rounds the magnitude half up and puts the sign back, so negative amounts round away from zero at
// a half.
std::string UsdAmount::display(UsdAmount amount) {
    constexpr UNanos cent = 10'000'000;
    constexpr UNanos ten_thousandth = 100'000;
    const Nanos n = amount.nanos_;
    const UNanos m = magnitude_of(n);
    const std::string sign = n < 0 ? "-" : "";
    // Below one cent four decimals are shown, so a small amount is not reduced to "$0.00":
    // 1,234,567 nanos plus 50,000, divided by 100,000, is 12, giving "$0.0012". Zero is excluded
    // and shows as "$0.00".
    if (m > 0 && m < cent) return sign + "$0." + padded((m + ten_thousandth / 2) / ten_thousandth, 4);
    // $1,234,567.895 becomes 123,456,790 cents after rounding, shown as "$1,234,567.90".
    const UNanos cents = (m + cent / 2) / cent;
    return sign + "$" + grouped(cents / 100) + "." + padded(cents % 100, 2);
}

namespace money {

std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned cp = c;
        // U+0080-009F arrive as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            cp = static_cast<unsigned char>(text[i + 1]);
        // Each continue here goes on with the for loop, skipping the general handling after the
        // switch.
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            out += "\\u{";
            if (cp >= 0x10) out.push_back(hex[cp >> 4]);
            out.push_back(hex[cp & 0xF]);
            out += "}";
            if (cp >= 0x80) ++i;  // the second byte of the C1 character
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out + "\"";
}

namespace {

using Error = std::string;
using Check = std::optional<Error>;  // nothing when the value was read

// A float in its shortest round-trip form, its exponent written plainly
// ("1e300", "1.5e-7"); a whole number without an exponent keeps ".0".
std::string float_text(double x) {
    const std::string s = Json(x).dump();  // shortest digits; "1.0", "1e+300", "1.5e-07"
    const auto e = s.find('e');
    if (e == std::string::npos) return s;
    // The sign is noted before it is stripped, because the leading zeros sit behind it. A minus is
    // put back at the end; a plus is dropped.
    std::string_view exp = std::string_view(s).substr(e + 1);
    const bool negative = exp.starts_with('-');
    if (exp.starts_with('-') || exp.starts_with('+')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    return s.substr(0, e) + "e" + (negative ? "-" : "") + std::string(exp);
}

// Describes a value for an error message. Scalars are shown with their value, arrays and objects
// by kind alone, so a large record does not flood the text.
std::string found(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + money::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    default: return "map";
    }
}

// For the number 5 where text was wanted: "invalid type: integer `5`, expected a string".
Error invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

// A JSON number is refused even if it looks like an amount, so money does not pass through a
// binary double.
quor::Result<UsdAmount, Error> read_amount(const Json& v) {
    if (!v.is_string()) return quor::Err(invalid_type(v, "a string"));
    auto a = UsdAmount::parse(v.get_ref<const std::string&>());
    if (!a) return quor::Err(a.error().message());
    return *a;
}

quor::Result<std::string, Error> read_text(const Json& v) {
    if (!v.is_string()) return quor::Err(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Whole numbers are accepted as well, so 3 is read as 3.0.
quor::Result<double, Error> read_f64(const Json& v) {
    if (!v.is_number()) return quor::Err(invalid_type(v, "f64"));
    return v.get<double>();
}

quor::Result<std::int64_t, Error> read_i64(const Json& v) {
    // is_number_integer is true for unsigned values too, hence the second test. The JSON parser
    // stores non-negative integers as unsigned, so this branch takes the negative ones.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Checked before the cast, which would otherwise turn a value above 2^63 - 1 into a
        // negative one.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return quor::Err("invalid value: " + found(v) + ", expected i64");
        return static_cast<std::int64_t>(u);
    }
    return quor::Err(invalid_type(v, "i64"));
}

// One field of a record: its name, whether it must appear, and how its value
// is read (into the caller's slot).
struct Field {
    // A view, so the name must outlive the field; the tables here use literals and total_names.
    std::string_view name;
    bool required;
    // The readers hold references to local variables of the function that builds the table, so a
    // Field must not outlive that call.
    std::function<Check(const Json&)> read;
};

// On an error the slot keeps its former value and the error text is returned.
template <typename T>
Check store(quor::Result<T, Error> r, T& slot) {
    if (!r) return std::move(r).error();
    slot = std::move(*r);
    return std::nullopt;
}

// Reads a record from an object (keys in ascending byte order, the first
// failure wins, then the first missing required field) or, when
// `array_form`, from an array of exactly the field values in order. Keys
// that name no field go to `kept` when given, else are skipped.
Check read_record(const Json& v, std::string_view record, std::span<Field> fields, bool array_form,
                  Json* kept = nullptr) {
    const std::string expected = "struct " + std::string(record);
    if (array_form && v.is_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Checked one position at a time, so a bad early element is reported before a short
            // length. One valid element for a record of two fields gives "invalid length 1".
            if (i == v.size())
                return "invalid length " + std::to_string(i) + ", expected " + expected + " with " +
                       std::to_string(fields.size()) + " elements";
            if (auto e = fields[i].read(v[i])) return e;
        }
        // Surplus elements are noticed only after each field has been read successfully.
        if (v.size() > fields.size())
            return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
        return std::nullopt;
    }
    // An array also ends up here when array_form is false, and is reported as a "sequence".
    if (!v.is_object()) return invalid_type(v, expected);
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {  // a std::map: ascending byte order
        std::size_t i = 0;
        while (i < fields.size() && fields[i].name != key) ++i;
        if (i == fields.size()) {
            if (kept != nullptr) (*kept)[key] = value;
            continue;
        }
        if (auto e = fields[i].read(value)) return e;
        seen[i] = !value.is_null() || fields[i].required;
    }
    // Runs after the values were read, so {"high_usd": 5} reports the wrong type of high_usd and
    // not the missing low_usd. Missing fields are reported in table order.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return "missing field `" + std::string(fields[i].name) + "`";
    return std::nullopt;
}

struct Pair {
    UsdAmount low = UsdAmount::from_nanos(0), high = UsdAmount::from_nanos(0);
};

// Each end is rounded by itself, so the two can differ in precision: 0.005 and 2.5 appear as
// "$0.0050" and "$2.50".
std::string range(const Pair& p) {
    return UsdAmount::display(p.low) + " \xE2\x80\x93 " + UsdAmount::display(p.high);
}

Check read_base(const Json& v, Pair& base) {
    // The order is part of the format: in array form the first element is the low amount and the
    // second the high one.
    std::array<Field, 2> fields{{
        {"low_usd", true, [&](const Json& x) { return store(read_amount(x), base.low); }},
        {"high_usd", true, [&](const Json& x) { return store(read_amount(x), base.high); }},
    }};
    return read_record(v, "EstimateBase", fields, true);
}

// Holds the record between reading and writing. cost receives electricity_cost_usd, the one exact
// amount here; the others are plain doubles.
struct Assumptions {
    double utilization = 0, hours_per_day = 0, electricity_usd_per_kwh = 0, avg_watts = 0;
    UsdAmount cost = UsdAmount::from_nanos(0);
};

Check read_assumptions(const Json& v, Assumptions& a) {
    std::array<Field, 5> fields{{
        {"utilization", true, [&](const Json& x) { return store(read_f64(x), a.utilization); }},
        {"hours_per_day", true, [&](const Json& x) { return store(read_f64(x), a.hours_per_day); }},
        {"electricity_usd_per_kwh", true,
         [&](const Json& x) { return store(read_f64(x), a.electricity_usd_per_kwh); }},
        {"avg_watts", true, [&](const Json& x) { return store(read_f64(x), a.avg_watts); }},
        {"electricity_cost_usd", true, [&](const Json& x) { return store(read_amount(x), a.cost); }},
    }};
    return read_record(v, "EstimateAssumptions", fields, true);
}

// The index ties a name to its slot in totals, both when reading and when writing. The order also
// decides how an array form is understood.
constexpr std::array<std::string_view, 6> total_names{"pending",    "in_escrow", "in_review",
                                                      "releasable", "sent",      "clawed_back"};

Check read_totals(const Json& v, std::array<UsdAmount, 6>& totals) {
    std::array<Field, 6> fields;
    // i is captured by value because the readers run after this loop has ended, while totals is
    // captured by reference so they can fill the caller's array.
    for (std::size_t i = 0; i < fields.size(); ++i)
        fields[i] = {total_names[i], true, [&totals, i](const Json& x) { return store(read_amount(x), totals[i]); }};
    return read_record(v, "EarningsTotals", fields, true);
}

}  // namespace

// Top-level fields it does not know are passed through unchanged, while unknown ones inside
// "totals" are dropped. as_of can be any string; its content is not checked.
quor::Result<Json, std::string> earnings_for_app(Json summary) {
    const std::string prefix = "earnings from zelvo are malformed: ";
    std::string as_of;
    std::array<UsdAmount, 6> totals;
    totals.fill(UsdAmount::from_nanos(0));
    UsdAmount week = UsdAmount::from_nanos(0);
    Json out = Json::object();
    std::array<Field, 3> fields{{
        {"as_of", true, [&](const Json& x) { return store(read_text(x), as_of); }},
        {"totals", true, [&](const Json& x) { return read_totals(x, totals); }},
        {"this_week_verified_usd", true, [&](const Json& x) { return store(read_amount(x), week); }},
    }};
    // Unknown keys land in out first and the assignments below come later, so a "display" in the
    // input is replaced by the one built here.
    if (auto e = read_record(summary, "EarningsSummary", fields, false, &out)) return quor::Err(prefix + *e);
    Json written = Json::object();
    Json display = Json::object();
    for (std::size_t i = 0; i < totals.size(); ++i) {
        const std::string name(total_names[i]);
        // An input of "12.5" leaves as "12.500000000" here and as "$12.50" in display.
        written[name] = totals[i].written();
        display[name] = UsdAmount::display(totals[i]);
    }
    display["this_week_verified"] = UsdAmount::display(week);
    out["as_of"] = as_of;
    out["totals"] = std::move(written);
    out["this_week_verified_usd"] = week.written();
    out["display"] = std::move(display);
    return out;
}

// Unlike the earnings, unknown fields are dropped, and the record may also come as an array of its
// eight values in table order.
quor::Result<Json, std::string> estimate_for_app(Json estimate) {
    const std::string prefix = "estimate from zelvo is malformed: ";
    Pair whole, base;
    std::string period;
    double multiplier = 0;
    std::optional<std::string> multiplier_end;
    Assumptions a;
    std::int64_t rate_card_version = 0;
    std::array<Field, 8> fields{{
        {"low_usd", true, [&](const Json& x) { return store(read_amount(x), whole.low); }},
        {"high_usd", true, [&](const Json& x) { return store(read_amount(x), whole.high); }},
        {"period", true, [&](const Json& x) { return store(read_text(x), period); }},
        {"base", true, [&](const Json& x) { return read_base(x, base); }},
        {"multiplier", true, [&](const Json& x) { return store(read_f64(x), multiplier); }},
        {"multiplier_end", false,
         [&](const Json& x) -> Check {
             // Null is handled before read_text, which would refuse it. An object may also leave
             // the key out; an array still needs null in this position.
             if (x.is_null()) return std::nullopt;
             std::string end;
             if (auto e = store(read_text(x), end)) return e;
             multiplier_end = std::move(end);
             return std::nullopt;
         }},
        {"assumptions", true, [&](const Json& x) { return read_assumptions(x, a); }},
        {"rate_card_version", true, [&](const Json& x) { return store(read_i64(x), rate_card_version); }},
    }};
    if (auto e = read_record(estimate, "Estimate", fields, true)) return quor::Err(prefix + *e);
    Json out = Json::object();
    out["assumptions"] = Json{{"avg_watts", a.avg_watts},
                              {"electricity_cost_usd", a.cost.written()},
                              {"electricity_usd_per_kwh", a.electricity_usd_per_kwh},
                              {"hours_per_day", a.hours_per_day},
                              {"utilization", a.utilization}};
    out["base"] = Json{{"high_usd", base.high.written()}, {"low_usd", base.low.written()}};
    out["display"] = Json{{"base_range", range(base)},
                          {"electricity_cost", UsdAmount::display(a.cost)},
                          {"range", range(whole)}};
    out["high_usd"] = whole.high.written();
    out["low_usd"] = whole.low.written();
    out["multiplier"] = multiplier;
    // The key is written in either case, so an end that was absent in the input appears as an
    // explicit null.
    out["multiplier_end"] = multiplier_end ? Json(*multiplier_end) : Json(nullptr);
    out["period"] = period;
    out["rate_card_version"] = rate_card_version;
    return out;
}

}  // namespace money
}  // namespace quor_core
