// The engine URL, the edge binding and the channel-binding value: the parts
// of the engine connection that need no WebSocket machinery.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/engine_conn.h"
#include "proto/keys.h"

namespace quor_core::session {

namespace {

// Turns an engine URL into its parts and decides which 32 bytes tie a hello to the connection made
// from it. The host that parse_ws_url lower-cases is the form edge_from_upgrade expects, and the
// edge found there, if one is, goes into session_binding ahead of the TLS exporter. The functions
// share no state and report refusals as error texts. Case folding covers ASCII letters alone, so
// the same host gives the same bytes under every locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_loopback_literal(std::string_view host) {
    const std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

bool is_ray_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Binding EdgeBinding::value() const {
    static constexpr std::string_view domain = "quor/edge-binding/v1";
    quor_proto::Bytes msg;
    msg.insert(msg.end(), domain.begin(), domain.end());
    // The zero byte marks where one part ends, so that host "ab" with ray "c" hashes differently
    // from host "a" with ray "bc". The ray cannot contain a zero byte once is_ray_char has passed
    // it.
    msg.push_back(0);
    // Lower-cased again here, so the hash does not depend on how the caller filled the struct.
    const auto h = to_lower(host);
    msg.insert(msg.end(), h.begin(), h.end());
    msg.push_back(0);
    msg.insert(msg.end(), ray.begin(), ray.end());
    return quor_proto::sha256(msg);
}

quor::Result<std::optional<EdgeBinding>, std::string> edge_from_upgrade(std::string_view host_lc, bool is_tls,
                                                                        std::optional<std::string_view> cf_ray) {
    using R = quor::Result<std::optional<EdgeBinding>, std::string>;
    // Having no edge is a success that holds an empty optional, not an error. These tests come
    // before the header's syntax check, so a malformed header on a loopback or plain connection is
    // ignored.
    if (!cf_ray || !is_tls || host_lc == "localhost") return R(std::optional<EdgeBinding>{});
    if (is_loopback_literal(host_lc)) return R(std::optional<EdgeBinding>{});
    const auto ray = *cf_ray;
    // all_of is true for an empty range, so emptiness needs its own test.
    if (ray.empty() || ray.size() > 64 || !std::all_of(ray.begin(), ray.end(), is_ray_char))
        return quor::Err(std::string("malformed CF-Ray header in the upgrade response"));
    return R(std::optional<EdgeBinding>(EdgeBinding{to_lower(host_lc), std::string(ray)}));
}

quor::Result<Binding, std::string> session_binding(const EngineStream& conn, quor_proto::ByteView nonce,
                                                   const std::optional<EdgeBinding>& edge, bool admit_zero) {
    Binding value{};
    // The edge comes first: when TLS ends there, the exporter on this side describes the session
    // with the edge, which the engine behind it does not share.
    if (edge) {
        if (!conn.is_tls()) return quor::Err(std::string("edge binding on a non-TLS connection"));
        value = edge->value();
    } else if (conn.is_tls()) {
        // The nonce is the exporter's context, so a new challenge on the same connection gives a
        // new value.
        auto exported = conn.export_keying_material(exporter_label, nonce);
        if (!exported) return quor::Err(exported.error());
        value = *exported;
    }
    if (!admit_zero && value == Binding{}) return quor::Err(std::string("all-zero channel binding outside dev"));
    return value;
}

quor::Result<WsUrl, std::string> parse_ws_url(std::string_view url) {
    const auto bad = [](std::string_view why) { return quor::Err("invalid URL: " + std::string(why)); };
    const auto colon = url.find("://");
    // Refusing an empty scheme here is what lets scheme_ok read out.scheme[0].
    if (colon == std::string_view::npos || colon == 0) return bad("no scheme");
    WsUrl out;
    out.scheme = to_lower(url.substr(0, colon));
    const auto scheme_ok = [&] {
        if (!(out.scheme[0] >= 'a' && out.scheme[0] <= 'z')) return false;
        return std::all_of(out.scheme.begin(), out.scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        });
    };
    if (!scheme_ok()) return bad("bad scheme");
    auto rest = url.substr(colon + 3);
    for (const char c : rest)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("control character or space");
    auto auth_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, auth_end);
    // Without a '/', '?' or '#' the whole rest is the authority. The npos case is split off
    // because substr(npos) would throw.
    std::string_view target = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    target = target.substr(0, target.find('#'));
    out.target = target.empty() ? "/" : (target[0] == '?' ? "/" + std::string(target) : std::string(target));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return bad("text after the IPv6 literal");
            port = after.substr(1);
        }
        in6_addr v6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return bad("bad IPv6 literal");
    } else {
        // With no colon, c is npos and substr(0, c) takes the whole authority. An empty port, as
        // in "host:", falls through to the scheme's default below.
        const auto c = authority.rfind(':');
        host = authority.substr(0, c);
        if (c != std::string_view::npos) port = authority.substr(c + 1);
    }
    if (host.empty()) return quor::Err(std::string("no host"));
    out.host = to_lower(host);
    if (!port.empty()) {
        unsigned long p = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return bad("bad port");
            p = p * 10 + static_cast<unsigned long>(c - '0');
            // Checked after each digit, so p is at most 65535 before the next step and at most
            // 655359 after it: a long run of digits cannot overflow.
            if (p > 65535) return bad("port out of range");
        }
        out.port = static_cast<std::uint16_t>(p);
    } else {
        out.port = out.scheme == "ws" ? 80 : 443;
    }
    return out;
}

}  // namespace quor_core::session
