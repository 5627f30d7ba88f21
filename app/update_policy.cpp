/*
 * Turns version texts into Version values and orders them. parse_version trims the text, then cuts
 * the build and pre-release parts off its end until three plain numbers remain; a piece that does
 * not fit makes the whole text None. compare goes from the major number down to the build metadata
 * and stops at the first difference, and is_newer joins the two. No state is kept between calls.
 */
#include "app/update_policy.h"

#include <algorithm>
#include <charconv>

namespace update_policy {
namespace {

// The Unicode White_Space characters, as UTF-8 sequences.
constexpr std::string_view white_space[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

// Passes over the table repeat until one removes nothing, because stripping one sequence can
// uncover another listed earlier: for " \n1.0.0" the first pass takes the space and only the
// second takes the line feed.
std::string_view trim_unicode(std::string_view s) {
    for (bool again = true; again;) {
        again = false;
        for (auto ws : white_space) {
            if (s.starts_with(ws)) { s.remove_prefix(ws.size()); again = true; }
            if (s.ends_with(ws)) { s.remove_suffix(ws.size()); again = true; }
        }
    }
    return s;
}

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" is a number but "01" is not, and a value above 64 bits is refused instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty pieces are kept, so "1..2" gives three and an empty text gives one; the callers rely on
// this to refuse doubled or trailing dots. The pieces are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto pos = s.find(sep);
        out.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return out;
        s.remove_prefix(pos + 1);
    }
}

// Dot-separated identifiers; pre-release numbers may not have leading zeros.
std::optional<std::vector<std::string>> parse_idents(std::string_view s, bool pre) {
    std::vector<std::string> out;
    for (auto id : split(s, '.')) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
        if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
    }
    return out;
}

int cmp_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int cmp_text(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numeric identifiers of any length: by value (leading zeros ignored), then
// fewer leading zeros is lower.
int cmp_numeric(std::string_view a, std::string_view b) {
    // An identifier of zeros only has no first non-zero character, hence the min with its size.
    // With the zeros gone, the longer text is the larger number, so nothing can overflow. "007"
    // against "7" ties on value and ends above it, with two zeros against none.
    const auto za = std::min(a.find_first_not_of('0'), a.size());
    const auto zb = std::min(b.find_first_not_of('0'), b.size());
    const auto va = a.substr(za), vb = b.substr(zb);
    if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
    if (int c = cmp_text(va, vb)) return c;
    return cmp_u64(za, zb);
}

int cmp_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool na = is_digits(a[i]), nb = is_digits(b[i]);
        int c = 0;
        // Numbers order below texts, so "1" is below "alpha"; two numbers go by value, so "9" is
        // below "10".
        if (na && nb) c = cmp_numeric(a[i], b[i]);
        else if (na != nb) c = na ? -1 : 1;
        else c = cmp_text(a[i], b[i]);
        if (c) return c;
    }
    // With a shared beginning the longer list is higher: "rc" is below "rc.1".
    return cmp_u64(a.size(), b.size());
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    auto s = trim_unicode(text);
    while (s.starts_with('v')) s.remove_prefix(1);
    Version v;
    // The build part must go first, since it may hold hyphens itself: in "1.2.3+a-b" the hyphen
    // belongs to the build and starts no pre-release.
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        auto build = parse_idents(s.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        s = s.substr(0, plus);
    }
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        auto pre = parse_idents(s.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        s = s.substr(0, dash);
    }
    const auto parts = split(s, '.');
    if (parts.size() != 3) return std::nullopt;
    auto ma = parse_number(parts[0]), mi = parse_number(parts[1]), pa = parse_number(parts[2]);
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

int compare(const Version& a, const Version& b) {
    if (int c = cmp_u64(a.major, b.major)) return c;
    if (int c = cmp_u64(a.minor, b.minor)) return c;
    if (int c = cmp_u64(a.patch, b.patch)) return c;
    // A release is above its own pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = cmp_idents(a.pre, b.pre)) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return cmp_idents(a.build, b.build);
}

// Equal versions are not newer, and a text that does not parse on either side answers false.
bool is_newer(std::string_view current, std::string_view candidate) {
    const auto cur = parse_version(current);
    const auto cand = parse_version(candidate);
    return cur && cand && compare(*cand, *cur) > 0;
}

}  // namespace update_policy
