/*
 * Turns text into a Url in one pass from left to right and writes a Url back as text. parse cleans
 * the input and hands it to a Parser, whose cursor i_ moves through scheme, authority, path, query
 * and fragment while the results gather in u_; a scheme, host or port it cannot accept ends the
 * parse with none. parse_host sorts hosts into IPv6, opaque text, IPv4 and domain names. The
 * scheme must come first, since sp_, taken from it, decides what counts as a slash and how a host
 * is read. Parts are stored already encoded, so href only joins them.
 */
#include "app/web_url.h"

#include <unicode/uidna.h>

#include <array>

namespace web_url {
namespace {

using uc = unsigned char;
// Outside the 0 to 255 an unsigned char can give, so a byte 0xFF in the input is not taken for the
// end.
constexpr int eof = -1;

bool alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(int c) { return c >= '0' && c <= '9'; }
// Takes an int so that eof can be passed in and gives -1 like any other non-digit; a loop can then
// test for a digit and for the end at once.
int hex_value(int c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets, nested as the URL rules nest them.
bool c0_set(uc c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(uc c) { return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(uc c) { return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(uc c) { return query_set(c) || c == '\''; }
bool path_set(uc c) { return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(uc c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// The percent sign is in none of the sets, so an escape already in the input stays as it is: %20
// does not become %2520. Bytes above 0x7E are in all of them, so the UTF-8 bytes C3 A9 go out as
// %C3%A9.
void encode_byte(std::string& out, uc c, bool (*set)(uc)) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!set(c)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
}

void encode(std::string& out, std::string_view in, bool (*set)(uc)) {
    for (char c : in) encode_byte(out, static_cast<uc>(c), set);
}

// A percent sign without two hex digits after it is copied unchanged. The result may hold any
// byte, even NUL or a slash, which is why parse_host checks characters after decoding.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool forbidden_host(uc c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
           c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool forbidden_domain(uc c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// The caller compares the result as an int with a port of 0 to 65535, so -1 matches none and a
// scheme without a default keeps its port.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

// ---- IPv4

// One dotted part: decimal, octal after a leading 0, hex after 0x. Values
// past 2^40 are kept at that bound (they fail either way).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part is no number, but "0x" alone gives 0, because the prefix is cut off before the
    // digits are read.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = hex_value(c);
        // hex_value accepts digits of any radix up to 16, so the radix test is what refuses 8 and
        // 9 in octal: "010" gives 8, "08" gives none.
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
        if (v > (1ull << 40)) v = 1ull << 40;
    }
    return v;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. The parts
// are views into the caller's text; "1.2." gives "1", "2" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Decides whether parse_host reads the name as IPv4; one trailing dot is ignored. A last part of
// digits counts even when ipv4_number refuses it, so "a.09" goes to parse_ipv4 and fails there
// instead of passing as a domain.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

// ---- IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address ("::ffff:1.2.3.4"): four decimal
// parts without leading zeros, filling two pieces from a[piece].
bool ipv6_ipv4_tail(std::string_view s, Ipv6& a, int piece) {
    // The tail fills a[piece] and a[piece + 1], so 6 is the last index where it fits.
    if (piece > 6) return false;
    auto parts = split_dots(s);
    if (parts.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto p = parts[i];
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (p.size() > 1 && p[0] == '0') return false;
        int v = 0;
        for (char c : p) v = v * 10 + (c - '0');
        if (v > 255) return false;
        // Relies on both pieces still being zero. Parts 0 and 1 share the first piece: "1.2" gives
        // 1, then 1 * 0x100 + 2 = 0x0102.
        a[piece + static_cast<int>(i / 2)] = static_cast<std::uint16_t>(a[piece + static_cast<int>(i / 2)] * 0x100 + v);
    }
    return true;
}

// Up to eight hex pieces with at most one "::"; a dotted IPv4 tail fills two.
std::optional<Ipv6> parse_ipv6(std::string_view s) {
    Ipv6 a{};
    // compress is the index just after the one zero piece that "::" takes at first, or -1 while no
    // "::" has been seen.
    int piece = 0, compress = -1;
    std::size_t p = 0;
    const auto c = [&](std::size_t k) -> int { return k < s.size() ? static_cast<uc>(s[k]) : eof; };
    if (c(p) == ':') {
        if (c(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (c(p) != eof) {
        if (piece == 8) return std::nullopt;
        if (c(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && hex_value(c(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            // The digits just read are the first dotted part, so the tail starts length characters
            // back. It must run to the end of s, so the loop stops after it.
            if (length == 0 || !ipv6_ipv4_tail(s.substr(p - length), a, piece)) return std::nullopt;
            piece += 2;
            break;
        }
        if (c(p) == ':') {
            // A single colon may not end the address: "1:" fails here, while in "1::" the second
            // colon is left for the next round, which takes it as the compression.
            if (c(++p) == eof) return std::nullopt;
        } else if (c(p) != eof) {
            return std::nullopt;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap.
        // For "::1" compress is 1 and piece is 2, so one swap exchanges a[7] and a[1].
        for (int swaps = piece - compress, at = 7; at != 0 && swaps > 0; --at, --swaps)
            std::swap(a[at], a[compress + swaps - 1]);
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

std::string serialise_ipv6(const Ipv6& a) {
    // Starting best_len at 1 keeps a lone zero piece from being shortened, and the strict
    // comparison below keeps the first of two equally long runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A piece before the run has already written one colon, so one more completes "::"; at
            // the start both are needed. The loop's own ++i then steps past the last zero of the
            // run.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string h;
        for (unsigned v = a[i]; v != 0 || h.empty(); v >>= 4) h.insert(h.begin(), digits[v & 15]);
        out += h;
        if (i != 7) out += ':';
    }
    return out;
}

// ---- hosts

// UTS 46 to ASCII with the URL rules' options: no hyphen checks, no DNS
// length checks, no STD3 rules, non-transitional.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode ec = U_ZERO_ERROR;
    // Opened on the first call and kept. C++ initialises a local static once even when threads
    // race to it; if opening fails, the null stays and later calls give none as well.
    static UIDNA* const idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &ec);
    if (idna == nullptr) return std::nullopt;
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions return at once when handed a failed code, so the overflow of the first
        // attempt must be cleared before the second.
        ec = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                 static_cast<int32_t>(out.size()), &info, &ec);
        if (ec == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the second attempt has room.
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(ec) || (info.errors & ~ignored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') return std::nullopt;
        auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
        if (!v6) return std::nullopt;
        return "[" + serialise_ipv6(*v6) + "]";
    }
    if (!special) {
        for (char c : in) {
            if (forbidden_host(static_cast<uc>(c))) return std::nullopt;
        }
        std::string out;
        encode(out, in, c0_set);
        return out;
    }
    auto ascii = domain_to_ascii(percent_decode(in));
    if (!ascii || ascii->empty()) return std::nullopt;
    // Must follow decoding and mapping, as these can bring in delimiters: "a%2Fb" is "a/b" by now
    // and is refused.
    for (char c : *ascii) {
        if (forbidden_domain(static_cast<uc>(c))) return std::nullopt;
    }
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Sees the segment after encoding, which leaves "%2e" alone, so the escaped spellings have to be
// matched too, in either case.
bool double_dot(std::string_view s) {
    std::string l(s);
    for (char& c : l) c = lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The parser's state over the cleaned input.
class Parser {
public:
    explicit Parser(std::string s) : s_(std::move(s)) {}

    // Call it once per Parser: the result is moved out of u_.
    std::optional<Url> run() {
        if (!alpha(at(0))) return std::nullopt;
        while (alpha(at(i_)) || digit(at(i_)) || at(i_) == '+' || at(i_) == '-' || at(i_) == '.') ++i_;
        if (at(i_) != ':') return std::nullopt;
        for (std::size_t k = 0; k < i_; ++k) u_.scheme += lower(s_[k]);
        ++i_;
        sp_ = u_.special();
        if (u_.scheme == "file") return file() ? std::optional<Url>(std::move(u_)) : std::nullopt;
        if (sp_) {
            while (at(i_) == '/' || at(i_) == '\\') ++i_;
            if (!authority()) return std::nullopt;
        } else if (at(i_) == '/' && at(i_ + 1) == '/') {
            i_ += 2;
            if (!authority()) return std::nullopt;
        } else if (at(i_) == '/') {
            ++i_;
            path();
        } else {
            opaque_path();
        }
        return std::move(u_);
    }

private:
    int at(std::size_t k) const { return k < s_.size() ? static_cast<uc>(s_[k]) : eof; }
    bool slash(int c) const { return c == '/' || (sp_ && c == '\\'); }

    std::size_t authority_end(std::size_t from) const {
        std::size_t end = from;
        while (at(end) != eof && !slash(at(end)) && at(end) != '?' && at(end) != '#') ++end;
        return end;
    }

    bool authority() {
        const std::size_t end = authority_end(i_);
        std::string_view auth(s_.data() + i_, end - i_);
        std::string_view hostport = auth;
        if (auto at_sign = auth.rfind('@'); at_sign != std::string_view::npos) {
            const auto cred = auth.substr(0, at_sign);
            const auto colon = cred.find(':');
            encode(u_.username, cred.substr(0, colon), userinfo_set);
            if (colon != std::string_view::npos) encode(u_.password, cred.substr(colon + 1), userinfo_set);
            hostport = auth.substr(at_sign + 1);
            if (hostport.empty()) return false;
        }
        std::size_t colon = std::string_view::npos;
        bool bracket = false;
        for (std::size_t k = 0; k < hostport.size(); ++k) {
            // Colons inside brackets belong to an IPv6 address; in "[::1]:8080" only the one after
            // the bracket starts the port.
            if (hostport[k] == '[') bracket = true;
            if (hostport[k] == ']') bracket = false;
            if (hostport[k] == ':' && !bracket) {
                colon = k;
                break;
            }
        }
        const auto host_text = hostport.substr(0, colon);
        if (host_text.empty() && (sp_ || colon != std::string_view::npos)) return false;
        auto host = parse_host(host_text, sp_);
        if (!host) return false;
        u_.host = std::move(*host);
        if (colon != std::string_view::npos) {
            const auto port_text = hostport.substr(colon + 1);
            unsigned long port = 0;
            for (char c : port_text) {
                if (!digit(c)) return false;
                port = port * 10 + static_cast<unsigned>(c - '0');
                // Tested after each digit, so port cannot overflow however long the text is.
                if (port > 65535) return false;
            }
            if (!port_text.empty() && static_cast<int>(port) != default_port(u_.scheme))
                u_.port = static_cast<std::uint16_t>(port);
        }
        i_ = end;
        path_start();
        return true;
    }

    void path_start() {
        if (sp_) {
            if (slash(at(i_))) ++i_;
            path();
            return;
        }
        if (at(i_) == '?' || at(i_) == '#') {
            rest(at(i_));
        } else if (at(i_) != eof) {
            if (at(i_) == '/') ++i_;
            path();
        }
    }

    void path() {
        std::string buf;
        for (;; ++i_) {
            const int c = at(i_);
            if (c == eof || slash(c) || c == '?' || c == '#') {
                const bool sl = slash(c);
                // Going up from the top is ignored, so "/../a" gives "/a". A dot segment with no
                // slash after it leaves an empty segment that keeps the trailing slash: "/a/b/.."
                // gives "/a/".
                if (double_dot(buf)) {
                    if (!u_.path.empty()) u_.path.pop_back();
                    if (!sl) u_.path.emplace_back();
                } else if (single_dot(buf)) {
                    if (!sl) u_.path.emplace_back();
                } else {
                    u_.path.push_back(buf);
                }
                buf.clear();
                if (c == '?' || c == '#') return rest(c);
                if (c == eof) return;
            } else {
                encode_byte(buf, static_cast<uc>(c), path_set);
            }
        }
    }

    void opaque_path() {
        u_.opaque_path = true;
        std::string buf;
        while (at(i_) != eof && at(i_) != '?' && at(i_) != '#') encode_byte(buf, static_cast<uc>(s_[i_++]), c0_set);
        u_.path = {buf};
        if (at(i_) != eof) rest(at(i_));
    }

    // The query from "?" and the fragment from "#".
    void rest(int c) {
        ++i_;
        if (c == '?') {
            std::string q;
            while (at(i_) != eof && at(i_) != '#') encode_byte(q, static_cast<uc>(s_[i_++]), sp_ ? special_query_set : query_set);
            // Set even when empty, so a bare "?" is kept by href.
            u_.query = std::move(q);
            if (at(i_) == eof) return;
            ++i_;
        }
        std::string f;
        while (at(i_) != eof) encode_byte(f, static_cast<uc>(s_[i_++]), fragment_set);
        u_.fragment = std::move(f);
    }

    // file: URLs: only the host matters here (empty, "localhost" or a name).
    bool file() {
        u_.host = "";
        if (slash(at(i_)) && slash(at(i_ + 1))) {
            i_ += 2;
            const std::size_t end = authority_end(i_);
            std::string_view buf(s_.data() + i_, end - i_);
            // A drive such as "C:" in the host's place is really the first path segment, so i_
            // stays in front of it for path_start and the host stays empty.
            const bool drive = buf.size() == 2 && alpha(buf[0]) && (buf[1] == ':' || buf[1] == '|');
            if (!drive) {
                if (!buf.empty()) {
                    auto host = parse_host(buf, true);
                    if (!host) return false;
                    u_.host = *host == "localhost" ? "" : *host;
                }
                i_ = end;
            }
            path_start();
        } else {
            if (slash(at(i_))) ++i_;
            path();
        }
        return true;
    }

    std::string s_;
    std::size_t i_ = 0;
    bool sp_ = false;
    Url u_;
};

}  // namespace

bool Url::special() const {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (opaque_path) {
        out += path.empty() ? std::string() : path.front();
    } else {
        if (!host && path.size() > 1 && path.front().empty()) out += "/.";
        for (const auto& seg : path) out += "/" + seg;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse(std::string_view input) {
    // The casts below matter where char is signed: a UTF-8 byte such as 0xC3 would be negative and
    // be trimmed like a space.
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<uc>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<uc>(input[e - 1]) <= 0x20) --e;
    std::string s;
    for (std::size_t k = b; k < e; ++k) {
        // Dropped everywhere, before the scheme is read, so a line break inside "http" does no
        // harm; the Parser's indexes refer to this cleaned text.
        if (input[k] != '\t' && input[k] != '\n' && input[k] != '\r') s += input[k];
    }
    return Parser(std::move(s)).run();
}

}  // namespace web_url
