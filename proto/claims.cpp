/*
 * Lays each claims record out as a CBOR map and reads three kinds back. On the way out, to_value()
 * feeds the fields to a MapBuilder, with lists and nested records turned into values first, ready
 * for cose::sign1. On the way in, from_value() has MapReader::make check the keys, then checks the
 * type tag, then reads the fields, returning at the first failure. Top-level claims carry a type
 * tag so that one kind cannot pass for another; HwClaims, BenchmarkSegment and HwNic have none
 * because they are nested in other maps.
 */
#include "proto/claims.h"

namespace quor_proto {
namespace {

// The length is part of the array type, so one helper serves the 6, 16 and 32 byte fields.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// Keeps order and duplicates. An empty list gives an empty array, so its key still appears in the
// map.
CborValue text_list(const std::vector<std::string>& items) {
    CborValue::Array a;
    a.reserve(items.size());
    for (const auto& s : items) a.push_back(CborValue::text(s));
    return CborValue::array(std::move(a));
}

// T needs a to_value() of its own; used for benchmark segments and network cards.
template <typename T>
CborValue value_list(const std::vector<T>& items) {
    CborValue::Array a;
    a.reserve(items.size());
    for (const auto& item : items) a.push_back(item.to_value());
    return CborValue::array(std::move(a));
}

// Absence is decided by the optional alone: a present but empty string is still written.
void opt_text(MapBuilder& b, std::string_view key, const std::optional<std::string>& v) {
    if (v) b.text(key, *v);
}
// A present 0 is written, so zero and unknown stay different in the signed map.
void opt_uint(MapBuilder& b, std::string_view key, const std::optional<std::uint64_t>& v) {
    if (v) b.uint(key, *v);
}

Result<Nonce16> bytes16(const MapReader& m, std::string_view key) {
    // The length must be settled here: the copy below fills a fixed 16 byte array and would run
    // past its end on longer input.
    const Bytes b = QUOR_TRY(m.bytes_n(key, 16));
    Nonce16 out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

}  // namespace

CborValue HelloClaims::to_value() const {
    return MapBuilder()
        .text("type", std::string(tag_hello))
        .text("device_id", device_id)
        .text("device_key_id", device_key_id)
        .bytes("nonce", bytes_of(nonce))
        .bytes("tls_exporter", bytes_of(tls_exporter))
        .uint("ts", ts)
        .build();
}

CborValue LeaseProof::to_value() const {
    MapBuilder b;
    b.text("type", std::string(tag_lease_proof)).text("lease_id", lease_id).text("method", method).text("path", path);
    // Sits between path and ts to keep the key order, which is why the builder is a named variable
    // and not one chain.
    if (body_sha256) b.bytes("body_sha256", bytes_of(*body_sha256));
    b.uint("ts", ts).bytes("nonce", bytes_of(nonce));
    // build() is called on the moved builder, so b must not be used afterwards.
    return std::move(b).build();
}

CborValue EnrollClaims::to_value() const {
    return MapBuilder()
        .text("type", std::string(tag_enroll))
        .text("challenge_id", challenge_id)
        .bytes("nonce", bytes_of(nonce))
        .build();
}

Result<EnrollClaims> EnrollClaims::from_value(const CborValue& claims) {
    const auto m = QUOR_TRY(MapReader::make(claims, {"type", "challenge_id", "nonce"}, {}));
    // The tag is checked before any field, so a map of another kind is reported as such and not as
    // a bad field.
    QUOR_TRY(m.expect_type(tag_enroll));
    EnrollClaims e;
    e.challenge_id = QUOR_TRY(objects::uuid(m, "challenge_id"));
    e.nonce = QUOR_TRY(objects::bytes32(m, "nonce"));
    return e;
}

CborValue HwClaims::to_value() const {
    MapBuilder b;
    b.text("os", os).text("arch", arch).text("cpu", cpu).uint("ram_mb", ram_mb);
    opt_text(b, "gpu", gpu);
    opt_uint(b, "vram_mb", vram_mb);
    opt_text(b, "driver", driver);
    opt_text(b, "backend", backend);
    return std::move(b).build();
}

CborValue BenchmarkSegment::to_value() const {
    MapBuilder b;
    // These times belong to the one segment; BenchmarkResult has its own pair for the whole run.
    b.uint("seq", seq).uint("t_start", t_start).uint("t_end", t_end).bytes("output_sha256", bytes_of(output_sha256));
    opt_uint(b, "units_device", units_device);
    return std::move(b).build();
}

CborValue BenchmarkResult::to_value() const {
    return MapBuilder()
        .text("type", std::string(tag_benchmark_result))
        .text("benchmark_id", benchmark_id)
        .text("device_key_id", device_key_id)
        .bytes("nonce", bytes_of(nonce))
        .bytes("workload_sha256", bytes_of(workload_sha256))
        .uint("t_start", t_start)
        .uint("t_end", t_end)
        .value("segments", value_list(segments))
        .value("hw_claims", hw_claims.to_value())
        .build();
}

// mac and mac_display are written independently; neither is derived from the other here, so
// whoever fills the record keeps them in step.
CborValue HwNic::to_value() const {
    return MapBuilder()
        .bytes("mac", bytes_of(mac))
        .text("kind", kind)
        .boolean("permanent", permanent)
        .text("mac_display", mac_display)
        .build();
}

// The single identifiers are left out when unknown, while the three lists are always written, so
// an empty list says that nothing was found.
CborValue HwIdentifiers::to_value() const {
    MapBuilder b;
    b.text("type", std::string(tag_hw_ids)).text("device_id", device_id).uint("ts", ts);
    if (ek_pub_sha256) b.bytes("ek_pub_sha256", bytes_of(*ek_pub_sha256));
    b.value("gpu_uuid", text_list(gpu_uuid));
    opt_text(b, "smbios_uuid", smbios_uuid);
    opt_text(b, "board_serial", board_serial);
    opt_text(b, "disk_serial", disk_serial);
    opt_text(b, "os_install_id", os_install_id);
    b.value("nics", value_list(nics)).value("vm_indicators", text_list(vm_indicators));
    return std::move(b).build();
}

CborValue ResultClaims::to_value() const {
    MapBuilder b;
    b.text("type", std::string(tag_result))
        .text("job_id", job_id)
        .text("lease_id", lease_id)
        .bytes("model_hash", bytes_of(model_hash))
        .bytes("input_sha256", bytes_of(input_sha256))
        .bytes("output_sha256", bytes_of(output_sha256))
        .uint("t_start", t_start)
        .uint("t_end", t_end);
    opt_uint(b, "units_device", units_device);
    return std::move(b).build();
}

CborValue DeviceControl::to_value() const {
    return MapBuilder()
        .text("type", std::string(tag_device_control))
        .text("device_id", device_id)
        .text("action", action)
        .uint("ts", ts)
        .bytes("nonce", bytes_of(nonce))
        .build();
}

Result<DeviceControl> DeviceControl::from_value(const CborValue& claims) {
    const auto m = QUOR_TRY(MapReader::make(claims, {"type", "device_id", "action", "ts", "nonce"}, {}));
    QUOR_TRY(m.expect_type(tag_device_control));
    DeviceControl d;
    d.device_id = QUOR_TRY(objects::uuid(m, "device_id"));
    // Reading is stricter than writing: to_value() writes any action text, but here it must be one
    // of device_actions.
    auto action_text = QUOR_TRY(m.text("action"));
    d.action = QUOR_TRY(objects::one_of(std::move(action_text), device_actions, "bad action"));
    d.ts = QUOR_TRY(m.uint("ts"));
    // This nonce has 16 bytes, unlike the 32 byte one in EnrollClaims, hence the local helper.
    d.nonce = QUOR_TRY(bytes16(m, "nonce"));
    return d;
}

CborValue RecoveryProof::to_value() const {
    return MapBuilder()
        .text("type", std::string(tag_recovery))
        .text("case_id", case_id)
        .text("account_id", account_id)
        .bytes("challenge", bytes_of(challenge))
        .uint("ts", ts)
        .build();
}

Result<RecoveryProof> RecoveryProof::from_value(const CborValue& claims) {
    const auto m = QUOR_TRY(MapReader::make(claims, {"type", "ts", "case_id", "challenge", "account_id"}, {}));
    QUOR_TRY(m.expect_type(tag_recovery));
    RecoveryProof r;
    // With several bad fields, the order of these reads decides which error the caller sees.
    r.case_id = QUOR_TRY(objects::uuid(m, "case_id"));
    r.account_id = QUOR_TRY(objects::uuid(m, "account_id"));
    r.challenge = QUOR_TRY(objects::bytes32(m, "challenge"));
    r.ts = QUOR_TRY(m.uint("ts"));
    return r;
}

CborValue KeyRotationClaims::to_value() const {
    return MapBuilder()
        .text("type", std::string(tag_key_rotation))
        .text("device_id", device_id)
        .text("old_device_key_id", old_device_key_id)
        .text("new_device_key_id", new_device_key_id)
        .build();
}

}  // namespace quor_proto
