/*
 * Checks signed key sets and the objects signed by the keys listed in them. Trust passes in two
 * steps: a root key vouches for a key set, then a key found in that set by id, purpose and time
 * vouches for a manifest, lease envelope or workload. Some inputs are built here from committed
 * test keys, others by a Python tool run as a child process, so the two implementations check each
 * other. The built-in roots are loaded once and shared by the tests of the fixture.
 */
#include "proto/trust.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "proto/sys.h"
#include "tests/proto/hex.h"

namespace {

namespace fs = std::filesystem;
using quor_proto::Bytes;
using quor_proto::CborValue;
using quor_proto::Error;
using quor_proto::MapBuilder;
using quor_proto::SoftwareKey;
using quor_proto::TrustedKeySet;
namespace cbor = quor_proto::cbor;
namespace cose = quor_proto::cose;
namespace trust = quor_proto::trust;

const fs::path fixtures = fs::path(QUOR_SOURCE_DIR) / "tests/fixtures/test-operator";

// Reads at most 1 << 24 bytes, which is 16 MiB. A file that cannot be read stops at the check,
// before its value is taken.
Bytes read_bytes(const fs::path& p) {
    auto r = quor::read_file(p, 1 << 24);
    QUOR_CHECK(r.ok());
    return std::move(r).value();
}

// A committed test key (PKCS#8 PEM).
SoftwareKey fixture_key(const std::string& name) {
    const Bytes pem = read_bytes(fixtures / (name + ".pem"));
    std::istringstream lines(std::string(pem.begin(), pem.end()));
    std::string line, b64;
    while (std::getline(lines, line)) {
        // Leaving out the BEGIN and END lines and joining the rest gives the base64 text of the
        // DER key.
        if (!line.starts_with("-----")) b64 += line;
    }
    auto key = SoftwareKey::from_pkcs8_der(quor_proto::keys::b64_decode(b64).value());
    QUOR_CHECK(key.ok());
    return std::move(key).value();
}

// An operator signer with its own key id.
class OperatorSigner : public quor_proto::Es256Signer {
public:
    // The key id is independent of the key, so a test can sign with one key under the id of
    // another. The key is held by reference and must outlive the signer.
    OperatorSigner(const SoftwareKey& key, std::string kid) : key_(key), kid_(std::move(kid)) {}
    std::string kid() const override { return kid_; }
    quor_proto::Result<Bytes> sign_es256(quor_proto::ByteView m) const override { return key_.sign(m); }

private:
    const SoftwareKey& key_;
    std::string kid_;
};

// One key set entry, by default for ES256 (-7 in COSE) and valid from 1000 to 2000, the window the
// time checks below rely on.
CborValue entry(const std::string& kid, const std::string& purpose, const SoftwareKey& key, std::int64_t alg = -7,
                std::uint64_t not_before = 1000, std::uint64_t not_after = 2000) {
    return MapBuilder()
        .text("kid", kid)
        .value("alg", CborValue::integer(alg))
        .text("purpose", purpose)
        .bytes("public_key", quor_proto::keys::spki_der(key.public_key()))
        .uint("not_before", not_before)
        .uint("not_after", not_after)
        .build();
}

// Signs with whatever key it is given, always under the id "root", so a test can also make a set
// that no root has signed.
Bytes keyset(std::uint64_t version, CborValue::Array entries, const SoftwareKey& signer) {
    const auto claims = MapBuilder()
                            .text("type", "quor/keyset/v1")
                            .uint("version", version)
                            .uint("issued_at", 5)
                            .value("keys", CborValue::array(std::move(entries)))
                            .build();
    return cose::sign1(claims, OperatorSigner(signer, "root")).value();
}

class Trust : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Copies the roots out of the result into storage that lasts for the whole suite;
        // TearDownTestSuite frees it.
        roots_ = new std::vector<quor_proto::P256PublicKey>(trust::trust_roots().value());
    }
    static void TearDownTestSuite() { delete roots_; }
    static std::vector<quor_proto::P256PublicKey>* roots_;
};
std::vector<quor_proto::P256PublicKey>* Trust::roots_ = nullptr;

TEST_F(Trust, BuiltInRootsAreTheTestRoots) {
    ASSERT_EQ(roots_->size(), 2u);
    // The order matters as well as the content: root1 comes first.
    EXPECT_EQ((*roots_)[0], fixture_key("root1").public_key());
    EXPECT_EQ((*roots_)[1], fixture_key("root2").public_key());
}

TEST_F(Trust, KeySetRootsAndRollback) {
    const auto root2 = fixture_key("root2");
    const auto registry = fixture_key("registry");
    const auto ks = keyset(4, {entry("r", "registry", registry)}, root2);
    const auto t = trust::verify_keyset(ks, *roots_, 0).value();
    // The verified set records which root matched, here the second of the two.
    EXPECT_EQ(t.root, root2.public_key());
    EXPECT_EQ(t.raw, ks);
    EXPECT_EQ(t.version, 4u);
    // quor-runner verifies the raw bytes again and gets an equal key set.
    const auto again = trust::verify_keyset(t.raw, *roots_, 0).value();
    EXPECT_EQ(again.keys, t.keys);

    // The last argument is the lowest version accepted. With 5, version 4 is a rollback, while 5
    // itself and 6 pass.
    EXPECT_EQ(trust::verify_keyset(keyset(4, {entry("r", "registry", registry)}, root2), *roots_, 5).error(),
              Error::keyset_rollback());
    EXPECT_TRUE(trust::verify_keyset(keyset(5, {entry("r", "registry", registry)}, root2), *roots_, 5));
    EXPECT_TRUE(trust::verify_keyset(keyset(6, {entry("r", "registry", registry)}, root2), *roots_, 5));
    // The signer is the registry key that the set itself lists; being listed does not make it a
    // root.
    EXPECT_EQ(trust::verify_keyset(keyset(4, {entry("r", "registry", registry)}, registry), *roots_, 0).error(),
              Error::bad_signature());
    // With no roots there is nothing to match, and the outcome is the same as for a wrong
    // signature.
    EXPECT_EQ(trust::verify_keyset(ks, {}, 0).error(), Error::bad_signature());
}

TEST_F(Trust, WorkingKeyChoice) {
    const auto root1 = fixture_key("root1");
    const auto registry = fixture_key("registry");
    const auto dispatch = fixture_key("dispatch");
    CborValue garbage = entry("bad", "registry", registry);
    // Index 3 is public_key, the fourth field that entry adds. Reordering the fields there would
    // make this damage a different one.
    garbage.as_map()[3].second = CborValue::bytes({1, 2, 3});
    // The set verifies although one entry has an unsupported algorithm and another a broken key.
    // Such faults show only when that entry is asked for.
    const auto t = trust::verify_keyset(
                       keyset(1,
                              {entry("twice", "registry", registry, -8), entry("twice", "registry", registry),
                               entry("r", "registry", registry), entry("d", "dispatch", dispatch), garbage},
                              root1),
                       *roots_, 0)
                       .value();
    // Both ends of the window are inclusive: 1000 and 2000 pass, 999 and 2001 do not.
    EXPECT_EQ(t.key("r", "registry", 1000).value(), registry.public_key());
    EXPECT_EQ(t.key("r", "registry", 2000).value(), registry.public_key());
    EXPECT_EQ(t.key("r", "registry", 999).error(), Error::not_valid_now());
    EXPECT_EQ(t.key("r", "registry", 2001).error(), Error::not_valid_now());
    // The id exists but its purpose differs, which counts as an unknown key.
    EXPECT_EQ(t.key("r", "dispatch", 1500).error(), Error::unknown_key());
    EXPECT_EQ(t.key("twice", "registry", 1500).error(), Error::unknown_key());  // the first entry decides
    EXPECT_EQ(t.key("bad", "registry", 1500).error(), Error::malformed("not a P-256 SPKI key"));

    // A bare type is enough here, since both envelopes are refused over their key or signature.
    const auto claims = MapBuilder().text("type", "quor/model-manifest/v1").build();
    const auto by_dispatch = cose::sign1(claims, OperatorSigner(dispatch, "d")).value();
    EXPECT_EQ(t.verify_manifest(by_dispatch, 1500).error(), Error::unknown_key());
    // The id "r" leads to the registry key, but the dispatch key made the signature, so the lookup
    // succeeds and the signature check fails.
    const auto wrong_key = cose::sign1(claims, OperatorSigner(dispatch, "r")).value();
    EXPECT_EQ(t.verify_manifest(wrong_key, 1500).error(), Error::bad_signature());
    const auto copy = t.clone();
    EXPECT_EQ(copy.keys, t.keys);
    EXPECT_EQ(copy.raw, t.raw);
}

// One row of the minter's case table.
struct MintCase {
    // keyset names the file with the key set for the other kinds of object. An expect_reader of
    // "-" means the claims reader is not tried on that row.
    std::string name, file, keyset, expect, expect_reader;
    // t is the time at which an object is verified; min_version is used for key sets alone.
    std::uint64_t t = 0, min_version = 0;
};

// Turns any result into the wording used in the table: "ok", or the text of its error.
template <typename R>
std::string outcome(const R& r) {
    return r ? "ok" : r.error().text();
}

// The claims reader alone, on the payload of a possibly broken envelope.
std::string reader_outcome(const std::string& kind, const Bytes& data) {
    // The envelope is decoded leniently so that a broken one can still yield its payload; the
    // payload itself must be deterministic CBOR.
    auto outer = cbor::decode_any(data);
    if (!outer) return "-";
    // Points into outer and later to the content of its tag, so outer has to stay alive until the
    // end.
    const CborValue* body = &*outer;
    if (body->is(CborValue::Kind::tag)) body = &body->tag_inner();
    // The payload is the third element of a COSE_Sign1 array. The kind and size are tested before
    // index 2 is touched.
    if (!body->is(CborValue::Kind::array) || body->as_array().size() < 3 ||
        !body->as_array()[2].is(CborValue::Kind::bytes))
        return "-";
    auto claims = cbor::decode_deterministic(body->as_array()[2].as_bytes());
    if (!claims) return "-";
    if (kind == "keyset") return outcome(quor_proto::KeySet::from_value(*claims));
    if (kind == "manifest") return outcome(quor_proto::ModelManifest::from_value(*claims));
    if (kind == "lease") return outcome(quor_proto::LeaseEnvelope::from_value(*claims));
    return outcome(quor_proto::BenchmarkWorkload::from_value(*claims));
}

// Every case the independent minter makes, valid and broken, verified in full
// and through the claims reader alone, with the outcome text it expects.
TEST_F(Trust, MinterCaseTables) {
    const fs::path dir = fs::path(QUOR_BINARY_DIR) / "tests/proto/mint_cases";
    // Removes files of an earlier run, so that stale cases cannot be read in place of new ones.
    fs::remove_all(dir);
    const std::string cmd = "/usr/bin/python3 '" + (fs::path(QUOR_SOURCE_DIR) / "tests/tools/mint.py").string() +
                            "' cases all -d '" + dir.string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::ifstream tsv(dir / "cases.tsv");
    std::string line;
    std::map<std::string, int> per_kind;
    while (std::getline(tsv, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cols(line);
        MintCase c;
        std::string t, min;
        std::getline(cols, c.name, '\t');
        std::getline(cols, c.file, '\t');
        std::getline(cols, c.keyset, '\t');
        std::getline(cols, t, '\t');
        std::getline(cols, min, '\t');
        std::getline(cols, c.expect, '\t');
        std::getline(cols, c.expect_reader, '\t');
        c.t = std::stoull(t);
        c.min_version = std::stoull(min);
        // The kind is the file name up to its first dot, and it selects the verifier below.
        const std::string kind = c.file.substr(0, c.file.find('.'));
        ++per_kind[kind];
        SCOPED_TRACE(kind + " " + c.name);

        const Bytes data = read_bytes(dir / c.file);
        std::string got;
        if (kind == "keyset") {
            got = outcome(trust::verify_keyset(data, *roots_, c.min_version));
        } else {
            // The accompanying key set must verify by itself, with no minimum version; otherwise
            // the row would test nothing about the object.
            const auto ks = trust::verify_keyset(read_bytes(dir / c.keyset), *roots_, 0);
            ASSERT_TRUE(ks) << ks.error().text();
            if (kind == "manifest") got = outcome(ks->verify_manifest(data, c.t));
            else if (kind == "lease") got = outcome(ks->verify_lease_envelope(data, c.t));
            else got = outcome(ks->verify_benchmark_workload(data, c.t));
        }
        EXPECT_EQ(got, c.expect);
        // reader_outcome also gives "-" when it cannot reach the claims, so a row with an expected
        // text demands that they were reached.
        if (c.expect_reader != "-") {
            EXPECT_EQ(reader_outcome(kind, data), c.expect_reader);
        }
    }
    // Guards against a table that is empty or lacks a kind, with which the loop would pass without
    // checking it. Each kind needs at least 11 rows.
    for (const char* kind : {"keyset", "manifest", "lease", "workload"}) EXPECT_GT(per_kind[kind], 10) << kind;
}

TEST_F(Trust, ModelHashIsThePayloadDigest) {
    const fs::path dir = fs::path(QUOR_BINARY_DIR) / "tests/proto/mint_hash";
    fs::create_directories(dir);
    const std::string tool = "/usr/bin/python3 '" + (fs::path(QUOR_SOURCE_DIR) / "tests/tools/mint.py").string() + "'";
    const std::string ks_path = (dir / "ks.cose").string(), m_path = (dir / "m.cose").string();
    ASSERT_EQ(std::system((tool + " keyset -o '" + ks_path + "'").c_str()), 0);
    ASSERT_EQ(std::system((tool + " manifest -o '" + m_path + "'").c_str()), 0);
    FILE* p = popen((tool + " hash '" + m_path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    // Keeps the 64 hex digits of a 32-byte digest and drops the line end that fgets leaves in.
    const std::string python_hash = std::string(buf).substr(0, 64);

    const auto ks = trust::verify_keyset(read_bytes(ks_path), *roots_, 0).value();
    // The time must fall within the validity of the minted key, or there would be no value to
    // take.
    const auto m = ks.verify_manifest(read_bytes(m_path), 1'800'000'000'000).value();
    EXPECT_EQ(quor_test::to_hex(m.model_hash), python_hash);
    EXPECT_FALSE(m.manifest.files.empty());
}

}  // namespace
