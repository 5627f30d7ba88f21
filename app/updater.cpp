/*
 * Checks an offered update against a minisign-format signature and key. policy_detail judges the
 * offer by its texts alone: the announced version must be newer, and the signature's trusted
 * comment must name that version and a time after this build. verify then does the cryptographic
 * part, over the package and over the trusted comment, and compares the version again. Both read
 * the signature through parse_signature, which rests on the strict base64 decoder. policy_detail
 * uses no key and verify does not look at the timestamp, so neither replaces the other.
 */
#include "app/updater.h"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app/i18n.h"
#include "app/update_policy.h"
#include "app/utf8.h"
#include "quor_build_settings.h"

namespace updater {
namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view ws = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A line feed at the end adds no empty last line: "a\nb\n" gives two lines. One carriage return
// before each line feed is dropped, so files with Windows line ends read the same. The lines are
// views into text.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// One leading "+" is accepted, a minus sign is not. A value beyond 64 bits gives None, which
// policy_detail refuses like a missing timestamp.
std::optional<std::uint64_t> parse_timestamp(std::string_view s) {
    s = trim(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The message is passed in one call with no digest named, as Ed25519 in OpenSSL requires. A key of
// the wrong length yields no key object and so false. Results are compared with 1 because OpenSSL
// may also report errors as negative numbers, which would otherwise count as true. Both objects
// are freed on success and failure alike.
bool ed25519_verify(std::span<const unsigned char> pk, std::string_view sig, std::span<const unsigned char> msg) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), msg.data(),
                               msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::optional<std::string> blake2b512(std::span<const unsigned char> data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(md), len);
}

// Only a view: the text behind s must outlive the span, so callers pass named strings, not
// temporaries.
std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The first "version:" of a trusted comment, as the signed-version check reads it.
std::optional<std::string> first_version(std::string_view comment) {
    for (;;) {
        const auto tab = comment.find('\t');
        const auto field = comment.substr(0, tab);
        if (field.starts_with("version:")) return std::string(field.substr(8));
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

}  // namespace

// Blank pieces are dropped, so "a, ,b" gives "a" and "b", and an empty list gives no keys. The
// keys are not decoded here; verify does that.
std::vector<std::string> channel_pubkeys(std::string_view key_list) {
    std::vector<std::string> out;
    for (;;) {
        const auto comma = key_list.find(',');
        if (auto piece = trim(key_list.substr(0, comma)); !piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) return out;
        key_list.remove_prefix(comma + 1);
    }
}

std::vector<std::string> channel_pubkeys() { return channel_pubkeys(quor_build::update_keys); }

nlohmann::json info() { return nlohmann::json::object({{"channel", quor_build::channel}, {"dev_build", false}}); }

// Each group of four characters becomes 24 bits and up to three bytes. "QUI=" has the values 16,
// 20 and 8 and gives "AB"; "QUJ=" is refused, because its 9 leaves a bit set under the padding.
// Each byte string thus has a single accepted spelling. Line breaks inside the text are refused
// too, so callers trim first; an empty text decodes to an empty string.
std::optional<std::string> b64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group; elsewhere "=" falls
            // through and is refused as a character without a value.
            if (c == '=' && last && k >= 2) { v[k] = 0; ++pad; continue; }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = b64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
        // No stray bits under the padding.
        if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return std::nullopt;
    }
    return out;
}

quor::Result<Signature, std::string> parse_signature(std::string_view text) {
    const std::string invalid = "Invalid encoding in minisign data";
    const auto lines = split_lines(text);
    // The first line is not looked at, and lines after the fourth are ignored.
    if (lines.size() < 4) return quor::Err(invalid);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the fixed
    // offsets below depend on this size check.
    auto bin = b64_decode_strict(trim(lines[1]));
    if (!bin || bin->size() != 74) return quor::Err(invalid);
    Signature s;
    s.algorithm = bin->substr(0, 2);
    if (s.algorithm != "Ed" && s.algorithm != "ED")
        return quor::Err(std::string("This signature algorithm is not supported by this implementation"));
    std::copy(bin->begin() + 2, bin->begin() + 10, s.key_id.begin());
    s.signature = bin->substr(10);
    if (!lines[2].starts_with(trusted_prefix)) return quor::Err(invalid);
    s.trusted_comment = lines[2].substr(trusted_prefix.size());
    auto global = b64_decode_strict(trim(lines[3]));
    if (!global || global->size() != 64) return quor::Err(invalid);
    s.global_signature = std::move(*global);
    return s;
}

// Fields are separated by tabs, and a repeated field overwrites the earlier one, so the last
// counts; first_version stops at the first instead. An unreadable timestamp also clears one read
// before it.
SignedMetadata read_trusted_comment(std::string_view comment) {
    SignedMetadata m;
    for (;;) {
        const auto tab = comment.find('\t');
        const auto field = comment.substr(0, tab);
        if (field.starts_with("timestamp:")) m.timestamp = parse_timestamp(field.substr(10));
        else if (field.starts_with("file:")) {
        } else if (field.starts_with("version:")) m.version = std::string(field.substr(8));
        if (tab == std::string_view::npos) return m;
        comment.remove_prefix(tab + 1);
    }
}

std::optional<std::string> policy_detail(const OfferedUpdate& u, std::uint64_t build_time) {
    if (!update_policy::is_newer(u.current, u.announced))
        return "update " + u.announced + " is not newer than " + u.current + ": refused (no downgrades)";
    auto text = b64_decode_strict(trim(u.signature));
    if (!text) return "signature is not base64";
    if (!utf8::valid(*text)) return "signature is not UTF-8";
    auto sig = parse_signature(*text);
    if (!sig) return "signature: " + sig.error();
    const auto meta = read_trusted_comment(sig->trusted_comment);
    if (!meta.version) return "the update's signature does not name its version: refused";
    const auto signed_version = update_policy::parse_version(*meta.version);
    // The announced version can be dereferenced here because is_newer above has already parsed it;
    // keep that check first. Equality covers the pre-release and build parts as well.
    if (!signed_version || *signed_version != *update_policy::parse_version(u.announced))
        return "the endpoint announces " + u.announced + " but the signature is for " + *meta.version +
               ": refused (rollback)";
    if (!meta.timestamp) return "the update's signature has no timestamp: refused";
    // An equal time is refused too: with a build time of 1000, a signature from 1000 fails and one
    // from 1001 passes.
    if (*meta.timestamp <= build_time)
        return "the update was signed at " + std::to_string(*meta.timestamp) + ", before this build (" +
               std::to_string(build_time) + "): refused (rollback)";
    return std::nullopt;
}

std::optional<std::string> policy(const OfferedUpdate& update) {
    auto detail = policy_detail(update, quor_build::build_time);
    if (!detail) return std::nullopt;
    return i18n::tv("error.update.refused", {{"detail", *detail}});
}

// signature_text is the decoded minisign text, not the base64 form that policy_detail takes from
// the offer. The key is still base64 around a key file whose second line is base64 again.
quor::Result<void, std::string> verify(std::string_view pubkey_b64, std::string_view signature_text,
                                       std::span<const unsigned char> package, std::string_view announced) {
    auto key_file = b64_decode_strict(trim(pubkey_b64));
    if (!key_file) return quor::Err(std::string("the update key is not valid"));
    const auto key_lines = split_lines(*key_file);
    auto key = key_lines.size() >= 2 ? b64_decode_strict(trim(key_lines[1])) : std::nullopt;
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the public key, which
    // starts at offset 10.
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return quor::Err(std::string("the update key is not valid"));
    auto sig = parse_signature(signature_text);
    if (!sig) return quor::Err(sig.error());
    // Comparing the ids before the signature gives a package signed with another key its own
    // message instead of a plain verification failure.
    if (std::memcmp(sig->key_id.data(), key->data() + 2, sig->key_id.size()) != 0)
        return quor::Err(std::string("the update is signed with another key than this build's"));
    const auto pk = bytes_of(std::string_view(*key).substr(10));
    // Declared outside the branch because message may point into it until the signature is
    // checked. For "ED" the signature covers the BLAKE2b-512 digest, for "Ed" the package bytes
    // themselves.
    std::optional<std::string> digest;
    if (sig->algorithm == "ED") {
        digest = blake2b512(package);
        if (!digest) return quor::Err(std::string("the package could not be hashed"));
    }
    const auto message = digest ? bytes_of(*digest) : package;
    if (!ed25519_verify(pk, sig->signature, message)) return quor::Err(std::string("the package's signature does not verify"));
    // The second signature covers the first one followed by the trusted comment, which ties the
    // comment to this package. Its version may be relied on only after this check.
    const std::string global = sig->signature + sig->trusted_comment;
    if (!ed25519_verify(pk, sig->global_signature, bytes_of(global)))
        return quor::Err(std::string("the signature's trusted comment does not verify"));
    auto first = first_version(sig->trusted_comment);
    std::string_view signed_text = first ? std::string_view(*first) : std::string_view();
    while (signed_text.starts_with('v')) signed_text.remove_prefix(1);
    // The signed version is read as written: a blank after "version:" makes it text.
    const bool bare = signed_text == trim(signed_text);
    const auto a = update_policy::parse_version(announced);
    const auto b = bare ? update_policy::parse_version(signed_text) : std::nullopt;
    std::string_view announced_text = announced;
    while (announced_text.starts_with('v')) announced_text.remove_prefix(1);
    // Parsed versions are compared when both sides parse, otherwise the texts must match exactly.
    // For "version: 1.2.3" the blank rules out parsing, and " 1.2.3" then differs from "1.2.3", so
    // the update is refused.
    const bool same = (a && b) ? *a == *b : signed_text == announced_text;
    if (!first || !same)
        return quor::Err("the signature is for version " + std::string(first ? *first : "(none)") + ", not " +
                         std::string(announced));
    return {};
}

}  // namespace updater
