// Test tool for the cross-check of the signed-object library against the test
// operator's own Python implementation: reads one JSON command per line on
// stdin and answers one JSON line on stdout. Byte strings travel as hex.
//   {"op":"sign","pkcs8":"..","claims":".."}        -> {"hex":".."} | {"error":".."}
//   {"op":"verify","cose":"..","type":"..","spki":".."} -> {"ok":true} | {"error":".."}
//   {"op":"key","pkcs8":".."}   -> {"kid":"..","spki":"..","pkcs8":".."} | {"error":".."}
//   {"op":"keyid","spki":".."}  -> {"kid":".."} | {"error":".."}
//   {"op":"decode","mode":"any"|"deterministic","hex":".."} -> {"hex":canonical} | {"error":".."}
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "proto/cbor.h"
#include "proto/cose.h"
#include "proto/keys.h"

namespace {

using nlohmann::json;
using quor_proto::Bytes;

// Consumes two hex digits per byte, high digit first, so "0aff" becomes 0x0a, 0xff and an empty
// string gives no bytes. A pair that does not start with a number makes std::stoi throw, and
// nothing here catches it.
Bytes from_hex(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        // High nibble first, the order from_hex reads: 0xa7 becomes "a7".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Turns a library rejection into an ordinary reply, so the main loop carries on with the next
// command.
json fail(const quor_proto::Error& e) { return json{{"error", e.text()}}; }

// Runs one command without keeping state between calls. A missing field makes at() throw rather
// than produce an error reply.
json handle(const json& cmd) {
    namespace qp = quor_proto;
    const std::string op = cmd.at("op");
    if (op == "sign") {
        auto key = qp::SoftwareKey::from_pkcs8_der(from_hex(cmd.at("pkcs8")));
        if (!key) return fail(key.error());
        auto claims = qp::cbor::decode_any(from_hex(cmd.at("claims")));
        if (!claims) return fail(claims.error());
        // Signs the decoded claims value; the caller's original encoding is not passed on.
        auto signed_ = qp::cose::sign1(*claims, *key);
        if (!signed_) return fail(signed_.error());
        return json{{"hex", to_hex(*signed_)}};
    }
    if (op == "verify") {
        auto pub = qp::keys::parse_spki(from_hex(cmd.at("spki")));
        if (!pub) return fail(pub.error());
        auto s = qp::cose::parse_sign1(from_hex(cmd.at("cose")), cmd.at("type").get<std::string>());
        if (!s) return fail(s.error());
        // Parsing takes the expected type but no key; the key first comes in here, so "ok" needs
        // both steps to succeed.
        auto v = s->verify(*pub);
        if (!v) return fail(v.error());
        return json{{"ok", true}, {"kid", s->kid}};
    }
    if (op == "key") {
        auto key = qp::SoftwareKey::from_pkcs8_der(from_hex(cmd.at("pkcs8")));
        if (!key) return fail(key.error());
        // All three values come from the loaded key, so "pkcs8" is a re-export and not an echo of
        // the input.
        return json{{"kid", key->device_key_id()},
                    {"spki", to_hex(qp::keys::spki_der(key->public_key()))},
                    {"pkcs8", to_hex(key->to_pkcs8_der())}};
    }
    if (op == "keyid") {
        auto pub = qp::keys::parse_spki(from_hex(cmd.at("spki")));
        if (!pub) return fail(pub.error());
        return json{{"kid", qp::keys::device_key_id(*pub)}};
    }
    if (op == "decode") {
        Bytes in = from_hex(cmd.at("hex"));
        // Any mode other than "any" selects the deterministic decoder.
        auto v = cmd.at("mode") == "any" ? qp::cbor::decode_any(in) : qp::cbor::decode_deterministic(in);
        if (!v) return fail(v.error());
        // Re-encodes the decoded value, so the reply can differ from the input bytes.
        return json{{"hex", to_hex(qp::cbor::encode_canonical(*v))}};
    }
    return json{{"error", "unknown op " + op}};
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        // dump() without an indent keeps the reply on one line, and std::endl flushes it so a
        // caller waiting on a pipe gets it before sending more.
        std::cout << handle(json::parse(line)).dump() << std::endl;
    }
    return 0;
}
