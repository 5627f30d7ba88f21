/*
 * Checks how model manifests and benchmark workloads are read from CBOR values, above all which
 * error comes out when a value breaks several rules at once. manifest_entries gives a map that is
 * accepted, with changes some entries in a fresh copy, and ModelManifest::from_value reads the
 * result. Many cases pair two faults and expect the error of the earlier rule, so moving a check
 * in the reader shows up here even if each rule still works alone.
 */
#include "proto/objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using quor_proto::Bytes;
using quor_proto::CborValue;
using quor_proto::Error;
using quor_proto::MapBuilder;

CborValue file(const std::string& path, std::uint64_t size = 1) {
    return MapBuilder().text("path", path).uint("size", size).bytes("sha256", Bytes(32, 1)).build();
}

// Order and repeats are kept, which lets a case pass the same approver twice.
CborValue texts(std::initializer_list<const char*> items) {
    CborValue::Array a;
    for (const char* s : items) a.push_back(CborValue::text(s));
    return CborValue::array(std::move(a));
}

// A valid manifest's entries; a case replaces or removes some of them.
CborValue::Map manifest_entries() {
    return MapBuilder()
        .text("type", "quor/model-manifest/v1")
        .text("model_id", "m")
        .text("version", "1")
        .value("source", MapBuilder().text("repo", "r").text("commit", "c").build())
        .text("license", "mit")
        .text("format", "safetensors")
        .text("runtime", "rt")
        .text("quantization", "f32")
        .value("files", CborValue::array({file("model.safetensors"), file("config.json")}))
        .uint("min_vram_mb", 0)
        .uint("min_ram_mb", 64)
        .text("tolerance_class", "exact")
        .value("tiers", texts({"cpu"}))
        .text("input_format", "application/vnd.quor.embed-batch.v1+json")
        .uint("issued_at", 1)
        .value("approvals", texts({"a", "b"}))
        .build()
        .as_map();
}

CborValue with(std::initializer_list<std::pair<const char*, std::optional<CborValue>>> changes) {
    auto entries = manifest_entries();
    // Each change acts on a local copy. A value replaces the entry with that key, or is appended
    // if the key is absent, as with approval_mode; nullopt removes the entry and does nothing for
    // an absent key.
    for (const auto& [key, value] : changes) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first.as_text() == key; });
        if (!value) {
            if (it != entries.end()) entries.erase(it);
        } else if (it != entries.end()) {
            it->second = *value;
        } else {
            entries.emplace_back(CborValue::text(key), *value);
        }
    }
    return CborValue::map(std::move(entries));
}

// Rules apply in a fixed order: where two rules are broken, the earlier decides.
TEST(Objects, ManifestRuleOrder) {
    CborValue::Array many;
    for (int i = 0; i < 1025; ++i) many.push_back(file("f" + std::to_string(i)));
    // The unsafe path comes last, after 1025 harmless ones. Getting its error means the walk over
    // single files reached the end before any rule on the whole set refused the list.
    many.push_back(file("../x"));
    const auto m = [](const char* r) { return std::optional<Error>(Error::malformed(r)); };
    // An error of nullopt marks claims that must be accepted.
    struct Case { const char* name; CborValue claims; std::optional<Error> error; };
    // Some pairs show more than the order. An unknown key is refused before the type is looked at,
    // even when type is not text. The paths "a" and "A" count as duplicates, so paths are compared
    // without regard to letter case. A wrong type string gives its own error, wrong_type, where
    // the other faults give malformed with a message. A float is refused for issued_at even when
    // it is a whole number such as 1.0.
    const Case cases[] = {
        {"valid", with({}), std::nullopt},
        {"single owner", with({{"approvals", texts({"a"})}, {"approval_mode", CborValue::text("single_owner")}}),
         std::nullopt},
        {"ct2 weights", with({{"format", CborValue::text("ct2")}, {"files", CborValue::array({file("sub/model.bin")})}}),
         std::nullopt},
        {"unknown key before the type", with({{"type", CborValue::uint(1)}, {"expires_at", CborValue::uint(1)}}),
         m("unknown key in closed map")},
        {"type before source", with({{"type", CborValue::text("quor/lease-envelope/v1")}, {"source", CborValue::text("x")}}),
         Error::wrong_type()},
        {"source before files", with({{"source", CborValue::text("x")}, {"files", CborValue::array({})}}),
         m("expected map")},
        {"each file before the set", with({{"files", CborValue::array(many)}}), m("unsafe bundle file path")},
        {"set before format", with({{"files", CborValue::array({file("a"), file("A")})}, {"format", CborValue::text("GGUF")}}),
         m("duplicate bundle file path")},
        {"format before file types", with({{"format", CborValue::text("GGUF")}, {"files", CborValue::array({file("a.py")})}}),
         m("model format not allowed")},
        {"file types before tiers", with({{"files", CborValue::array({file("a.py")})}, {"tiers", texts({})}}),
         m("forbidden bundle file type")},
        {"tiers before approvals", with({{"tiers", texts({})}, {"approvals", texts({"a"})}}),
         m("tiers must be non-empty")},
        {"approvals before the other values", with({{"approvals", texts({"a", "a"})}, {"model_id", CborValue::uint(1)}}),
         m("manifest approvals must be distinct")},
        {"other mode with two approvals", with({{"approval_mode", CborValue::text("quorum")}}), m("unknown approval_mode")},
        {"model id before input format", with({{"model_id", CborValue::uint(1)}, {"input_format", CborValue::text("x")}}),
         m("expected text")},
        {"spaced input format", with({{"input_format", CborValue::text("audio/flac; rate=16000; channels=1")}}),
         m("non-canonical input_format")},
        {"float issued_at", with({{"issued_at", CborValue::floating(1.0)}}), m("expected unsigned integer")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = quor_proto::ModelManifest::from_value(c.claims);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << r.error().text();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
        }
    }
    const auto ok = quor_proto::ModelManifest::from_value(with({})).value();
    // An absent approval_mode stays absent in the record; the reader does not fill in a default.
    EXPECT_EQ(ok.approval_mode, std::nullopt);
    // Files keep the order of the claims, and the commit nested under source ends up in the flat
    // field source_commit.
    EXPECT_EQ(ok.files[0].path, "model.safetensors");
    EXPECT_EQ(ok.source_commit, "c");
}

TEST(Objects, WorkloadChecksDurationBeforeIds) {
    // The workload expires at 1 though it was issued at 9, and the first expectation below still
    // accepts it: reading does not compare the two times.
    auto workload = [](std::uint64_t duration, const char* id) {
        return MapBuilder()
            .text("type", "quor/benchmark-workload/v1")
            .text("benchmark_id", id)
            .text("device_id", "0b6f1f4e-3c1a-4d7e-9b2a-5f6c7d8e9f01")
            .text("device_key_id", "dk_" + std::string(43, 'A'))
            .text("model_id", "m")
            .bytes("model_hash", Bytes(32))
            .bytes("bundle_sha256", Bytes(32))
            .bytes("nonce", Bytes(32))
            .uint("min_duration_s", duration)
            .uint("issued_at", 9)
            .uint("expires_at", 1)
            .build();
    };
    const char* good = "c0ffee00-1234-4abc-8def-0123456789ab";
    // 1200 is the smallest accepted duration, so the limit itself passes and 1199 does not.
    EXPECT_TRUE(quor_proto::BenchmarkWorkload::from_value(workload(1200, good)));
    // Both the duration and the id are bad here; the duration's error must win.
    EXPECT_EQ(quor_proto::BenchmarkWorkload::from_value(workload(1199, "X")).error(),
              Error::malformed("min_duration_s must be >= 1200"));
    // This id differs from the good one in letter case alone, so upper-case hex digits in a UUID
    // are refused, not folded.
    EXPECT_EQ(quor_proto::BenchmarkWorkload::from_value(workload(1200, "C0FFEE00-1234-4abc-8def-0123456789ab")).error(),
              Error::malformed("bad uuid"));
}

}  // namespace
