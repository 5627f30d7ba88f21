/*
 * Turns decoded CBOR claims maps into typed structs, refusing at the first rule that fails. Each
 * from_value builds a MapReader with its required and optional key names, checks the type tag,
 * then pulls fields one at a time through QUOR_TRY, so the order of statements decides which error
 * a claims map with several defects reports. The struct is a local that is returned only after the
 * last check, so a half-filled one never reaches the caller. Rules needed by several kinds sit in
 * the objects namespace; the unnamed namespace holds those of a single kind. No state outlives a
 * call.
 */
#include "proto/objects.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace quor_proto {
namespace {

constexpr std::int64_t alg_es256 = -7;
constexpr std::int64_t alg_eddsa = -8;
constexpr std::string_view approval_single_owner = "single_owner";

// Explicit ranges rather than the C character functions: they ignore the locale and are well
// defined for negative char values. Uppercase A to F is refused, so one UUID has one accepted
// spelling.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The URL-safe Base64 alphabet. '=' is left out because device key ids carry no padding.
bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A signed 64-bit COSE algorithm number: "expected integer", "integer out of range".
Result<std::int64_t> read_int64(const MapReader& map, std::string_view key) {
    const CborValue* v = map.find(key);
    if (!v) return Error::malformed("missing required key");
    if (!v->is(CborValue::Kind::integer)) return Error::malformed("expected integer");
    const auto& i = v->as_integer();
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Must come before the casts below. One bound serves both signs: the largest allowed arg gives
    // INT64_MAX when positive and INT64_MIN when negative.
    if (i.arg > max) return Error::malformed("integer out of range");
    // -1 - arg never overflows for arg <= INT64_MAX.
    return i.negative ? -1 - static_cast<std::int64_t>(i.arg) : static_cast<std::int64_t>(i.arg);
}

// The algorithm is judged before the other fields, so an entry with both an unknown alg and a bad
// purpose reports "bad alg".
Result<KeySetEntry> read_keyset_entry(const CborValue& value) {
    const auto m = QUOR_TRY(MapReader::make(value, {"kid", "alg", "purpose", "public_key", "not_before", "not_after"}, {}));
    KeySetEntry e;
    e.alg = QUOR_TRY(read_int64(m, "alg"));
    if (e.alg != alg_es256 && e.alg != alg_eddsa) return Error::malformed("bad alg");
    e.kid = QUOR_TRY(m.text("kid"));
    auto purpose_text = QUOR_TRY(m.text("purpose"));
    e.purpose = QUOR_TRY(objects::one_of(std::move(purpose_text), key_purposes, "bad key purpose"));
    // Dereferenced without a null check, which relies on "public_key" being in the required list
    // given to MapReader::make above.
    const CborValue* pk = m.find("public_key");
    if (!pk->is(CborValue::Kind::bytes)) return Error::malformed("expected bytes");
    e.public_key = pk->as_bytes();
    e.not_before = QUOR_TRY(m.uint("not_before"));
    e.not_after = QUOR_TRY(m.uint("not_after"));
    return e;
}

// One element of a manifest's "files".
Result<ManifestFile> read_manifest_file(const CborValue& value) {
    const auto m = QUOR_TRY(MapReader::make(value, {"path", "sha256", "size"}, {}));
    ManifestFile f;
    f.path = QUOR_TRY(m.text("path"));
    if (!bundle::is_safe_relative_path(f.path)) return Error::malformed("unsafe bundle file path");
    f.sha256 = QUOR_TRY(objects::bytes32(m, "sha256"));
    f.size = QUOR_TRY(m.uint("size"));
    return f;
}

// Steps 3 to 7 of the manifest: source, files with the bundle rules, format.
Result<void> read_manifest_bundle(const MapReader& m, ModelManifest& out) {
    const CborValue* source = m.find("source");
    if (!source->is(CborValue::Kind::map)) return Error::malformed("expected map");
    std::ignore = QUOR_TRY(MapReader::make(*source, {"repo", "commit"}, {}));  // read again in the last step

    const auto files = QUOR_TRY(m.array("files"));
    if (files.empty()) return Error::malformed("files must be non-empty");
    // The reservation is capped so that a huge claimed list does not drive one large allocation up
    // front. It is no limit on the count: push_back can still grow past it, and check_file_set
    // sees the full list.
    out.files.reserve(std::min(files.size(), bundle::max_files + 1));
    for (const auto& f : files) out.files.push_back(QUOR_TRY(read_manifest_file(f)));
    QUOR_TRY(bundle::check_file_set(out.files));

    auto format_text = QUOR_TRY(m.text("format"));

    out.format = QUOR_TRY(objects::one_of(std::move(format_text), model_formats, "model format not allowed"));
    // Needs the accepted format, hence a second pass over the files. An unsafe path anywhere in
    // the list is therefore reported before a bad format.
    for (const auto& f : out.files) {
        if (!bundle::bundle_file_allowed(out.format, f.path)) return Error::malformed("forbidden bundle file type");
    }
    return {};
}

}  // namespace

namespace objects {

Result<std::string> uuid(const MapReader& map, std::string_view key) {
    std::string s = QUOR_TRY(map.text(key));
    const Error bad = Error::malformed("bad uuid");
    if (s.size() != 36) return bad;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Groups of 8-4-4-4-12 put hyphens at 8, 8+1+4 = 13, 18 and 23; 32 digits and 4 hyphens
        // make the 36 characters. Version and variant digits are not examined.
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? s[i] != '-' : !is_lower_hex(s[i])) return bad;
    }
    return s;
}

Result<std::string> dkid(const MapReader& map) {
    std::string s = QUOR_TRY(map.text("device_key_id"));
    // 46 is "dk_" plus 43 characters: 32 hash bytes are 256 bits, and at 6 bits each that takes
    // 43. The size test comes first, so begin() + 3 is within the string. Only the shape is
    // checked, not that the id belongs to a key.
    if (s.size() != 46 || !s.starts_with("dk_") || !std::all_of(s.begin() + 3, s.end(), is_id_char))
        return Error::malformed("bad device_key_id");
    return s;
}

Result<std::string> one_of(std::string value, std::span<const std::string_view> allowed, std::string_view reason) {
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return Error::malformed(reason);
    return value;
}

// With no mode at least two distinct approvals are needed; with "single_owner" exactly one, so two
// are refused there. An empty list fails either way. Only the texts are compared here.
Result<void> check_approvals(std::span<const std::string> approvals, const std::optional<std::string>& approval_mode) {
    // Holds views into `approvals`, not copies, so the strings must stay unchanged while it is in
    // use.
    std::unordered_set<std::string_view> seen;
    for (const auto& a : approvals) {
        if (!seen.insert(a).second) return Error::malformed("manifest approvals must be distinct");
    }
    // A separate pass keeps the error order: two empty approvals report as not distinct, a lone
    // empty one as empty.
    for (const auto& a : approvals) {
        if (a.empty()) return Error::malformed("empty manifest approval");
    }
    if (approval_mode) {
        if (*approval_mode != approval_single_owner) return Error::malformed("unknown approval_mode");
        if (approvals.size() != 1) return Error::malformed("single_owner manifest needs exactly 1 approval");
        return {};
    }
    if (approvals.size() < 2) return Error::malformed("manifest needs >= 2 distinct approvals");
    return {};
}

Result<Hash32> bytes32(const MapReader& map, std::string_view key) {
    // The length of exactly 32 is what makes the copy into the fixed array below fit; a longer
    // string would write past its end.
    const Bytes b = QUOR_TRY(map.bytes_n(key, 32));
    Hash32 out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// An empty array gives an empty vector, not an error, so callers that need elements check for
// themselves, as the manifest does for tiers.
Result<std::vector<std::string>> text_array(const MapReader& map, std::string_view key) {
    const auto items = QUOR_TRY(map.array(key));
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(QUOR_TRY(cbor::as_text(item)));
    return out;
}

}  // namespace objects

// One bad entry refuses the whole set, and entries are read before version and issued_at, so their
// errors come first.
Result<KeySet> KeySet::from_value(const CborValue& claims) {
    const auto m = QUOR_TRY(MapReader::make(claims, {"type", "version", "issued_at", "keys"}, {}));
    QUOR_TRY(m.expect_type(tag_keyset));
    const auto keys = QUOR_TRY(m.array("keys"));
    if (keys.empty()) return Error::malformed("keys must be non-empty");
    KeySet ks;
    ks.keys.reserve(keys.size());
    for (const auto& k : keys) ks.keys.push_back(QUOR_TRY(read_keyset_entry(k)));
    ks.version = QUOR_TRY(m.uint("version"));
    ks.issued_at = QUOR_TRY(m.uint("issued_at"));
    return ks;
}

Result<ModelManifest> ModelManifest::from_value(const CborValue& claims) {
    const auto m = QUOR_TRY(MapReader::make(
        claims,
        {"type", "model_id", "version", "source", "license", "format", "runtime", "quantization", "files",
         "min_vram_mb", "min_ram_mb", "tolerance_class", "tiers", "input_format", "issued_at", "approvals"},
        {"approval_mode"}));
    QUOR_TRY(m.expect_type(tag_model_manifest));
    ModelManifest mf;
    // Bundle rules run first, then tiers and approvals, and the plain fields last; moving a line
    // changes which error a manifest with several defects gives.
    QUOR_TRY(read_manifest_bundle(m, mf));
    mf.tiers = QUOR_TRY(objects::text_array(m, "tiers"));
    if (mf.tiers.empty()) return Error::malformed("tiers must be non-empty");
    mf.approvals = QUOR_TRY(objects::text_array(m, "approvals"));
    // An absent mode stays empty and selects the rule of two or more approvals, so the key has to
    // remain in the optional list above.
    mf.approval_mode = QUOR_TRY(m.opt_text("approval_mode"));
    QUOR_TRY(objects::check_approvals(mf.approvals, mf.approval_mode));

    mf.model_id = QUOR_TRY(m.text("model_id"));
    mf.version = QUOR_TRY(m.text("version"));
    // read_manifest_bundle has already found "source" to be a map with these keys, so the
    // dereference relies on that call having come first.
    const auto source = QUOR_TRY(MapReader::make(*m.find("source"), {"repo", "commit"}, {}));
    mf.source_repo = QUOR_TRY(source.text("repo"));
    mf.source_commit = QUOR_TRY(source.text("commit"));
    mf.license = QUOR_TRY(m.text("license"));
    mf.runtime = QUOR_TRY(m.text("runtime"));
    mf.quantization = QUOR_TRY(m.text("quantization"));
    mf.min_vram_mb = QUOR_TRY(m.uint("min_vram_mb"));
    mf.min_ram_mb = QUOR_TRY(m.uint("min_ram_mb"));
    mf.tolerance_class = QUOR_TRY(m.text("tolerance_class"));
    auto input_format_text = QUOR_TRY(m.text("input_format"));
    mf.input_format = QUOR_TRY(objects::one_of(std::move(input_format_text), input_formats, "non-canonical input_format"));
    mf.issued_at = QUOR_TRY(m.uint("issued_at"));
    return mf;
}

Result<LeaseEnvelope> LeaseEnvelope::from_value(const CborValue& claims) {
    const auto m = QUOR_TRY(MapReader::make(
        claims,
        {"type", "job_id", "lease_id", "device_id", "device_key_id", "model_id", "model_hash", "input_sha256",
         "input_format", "input_bytes", "unit_type", "issued_at", "deadline"},
        {"language"}));
    QUOR_TRY(m.expect_type(tag_lease_envelope));
    LeaseEnvelope l;
    l.job_id = QUOR_TRY(objects::uuid(m, "job_id"));
    l.lease_id = QUOR_TRY(objects::uuid(m, "lease_id"));
    l.device_id = QUOR_TRY(objects::uuid(m, "device_id"));
    l.device_key_id = QUOR_TRY(objects::dkid(m));
    l.model_id = QUOR_TRY(m.text("model_id"));
    l.model_hash = QUOR_TRY(objects::bytes32(m, "model_hash"));
    l.input_sha256 = QUOR_TRY(objects::bytes32(m, "input_sha256"));
    // Read into a named variable first, so a missing or non-text value fails with its own error
    // before the list of allowed formats is consulted.
    auto input_format_text = QUOR_TRY(m.text("input_format"));
    l.input_format = QUOR_TRY(objects::one_of(std::move(input_format_text), input_formats, "non-canonical input_format"));
    l.input_bytes = QUOR_TRY(m.uint("input_bytes"));
    auto unit_type_text = QUOR_TRY(m.text("unit_type"));
    l.unit_type = QUOR_TRY(objects::one_of(std::move(unit_type_text), unit_types, "bad unit_type"));
    l.issued_at = QUOR_TRY(m.uint("issued_at"));
    l.deadline = QUOR_TRY(m.uint("deadline"));
    l.language = QUOR_TRY(m.opt_text("language"));
    return l;
}

Result<BenchmarkWorkload> BenchmarkWorkload::from_value(const CborValue& claims) {
    const auto m = QUOR_TRY(MapReader::make(
        claims,
        {"type", "benchmark_id", "device_id", "device_key_id", "model_id", "model_hash", "bundle_sha256", "nonce",
         "min_duration_s", "issued_at", "expires_at"},
        {}));
    QUOR_TRY(m.expect_type(tag_benchmark_workload));
    BenchmarkWorkload w;
    w.min_duration_s = QUOR_TRY(m.uint("min_duration_s"));
    // Checked ahead of every other field: 1199 is refused, 1200 passes. The message spells out the
    // number, so it must change together with the constant.
    if (w.min_duration_s < objects::min_benchmark_duration_s)
        return Error::malformed("min_duration_s must be >= 1200");
    w.benchmark_id = QUOR_TRY(objects::uuid(m, "benchmark_id"));
    w.device_id = QUOR_TRY(objects::uuid(m, "device_id"));
    w.device_key_id = QUOR_TRY(objects::dkid(m));
    w.model_id = QUOR_TRY(m.text("model_id"));
    w.model_hash = QUOR_TRY(objects::bytes32(m, "model_hash"));
    w.bundle_sha256 = QUOR_TRY(objects::bytes32(m, "bundle_sha256"));
    w.nonce = QUOR_TRY(objects::bytes32(m, "nonce"));
    w.issued_at = QUOR_TRY(m.uint("issued_at"));
    w.expires_at = QUOR_TRY(m.uint("expires_at"));
    return w;
}

}  // namespace quor_proto
