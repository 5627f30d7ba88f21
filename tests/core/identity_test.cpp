/*
 * These tests exercise the on-disk device key store in a temporary directory. A software key is
 * kept in device-key.sealed, encrypted under the separate seal.key, and is created on first use,
 * reopened later, rotated through a second file or destroyed. The tests check returned keys
 * together with the files left behind, because the main rule is that an existing key file which
 * cannot be used causes an error and is not overwritten. A fake TPM key stands in where a key
 * without a file is needed.
 */
#include "core/identity/device_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/identity/seal.h"
#include "fake_tpm_key.h"
#include "log_capture.h"
#include "proto/sys.h"
#include "temp_dir.h"

namespace quor_core {
namespace {

namespace fs = std::filesystem;
using quor_proto::Bytes;

class KeyStore : public TempDir {
protected:
    // A file that cannot be read gives the same empty result as an empty file, so tests that need
    // to tell them apart check existence separately.
    Bytes bytes_of(const fs::path& rel) {
        auto r = quor::read_file(dir_ / rel, 1 << 20);
        return r ? *r : Bytes{};
    }
    unsigned mode_of(const fs::path& rel) {
        struct stat st {};
        EXPECT_EQ(::stat((dir_ / rel).c_str(), &st), 0) << rel;
        // The mask drops the file type and keeps the permission bits along with setuid, setgid and
        // sticky, so an unexpected special bit would also fail the comparison.
        return st.st_mode & 07777;
    }
    void put(const fs::path& rel, const Bytes& b) {
        // A failed assertion returns from this helper only; the calling test runs on, though it is
        // marked as failed.
        ASSERT_TRUE(quor::write_file_atomic(dir_ / rel, b, 0600));
    }
};

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(KeyStore, FirstStartMakesSealedKeyAndSealingKey) {
    auto key = identity::load_or_create(dir_);
    ASSERT_TRUE(key) << key.error();
    const Bytes file = bytes_of("device-key.sealed");
    // Has to stop the test on failure, since the next check reads the first eight bytes.
    ASSERT_GT(file.size(), 8u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "sealed1:");
    // prefix + nonce + the 138-byte PKCS#8 form + tag
    EXPECT_EQ(file.size(), 8u + 12u + 138u + 16u);
    EXPECT_EQ(bytes_of("seal.key").size(), 32u);
    EXPECT_EQ(mode_of("device-key.sealed"), 0600u);
    EXPECT_EQ(mode_of("seal.key"), 0600u);
    // The sealed content is the key's PKCS#8 form.
    auto der = identity::unseal(dir_, quor_proto::ByteView(file).subspan(8));
    ASSERT_TRUE(der);
    auto back = quor_proto::SoftwareKey::from_pkcs8_der(*der);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_key_id(), (*key)->device_key_id());
    EXPECT_EQ((*key)->storage(), KeyStorage::software);
    EXPECT_EQ((*key)->kid(), (*key)->device_key_id());
    // No temporary file is left beside them.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"device-key.sealed", "seal.key"}));
    // A second start reads the same key and changes nothing.
    auto again = identity::load_or_create(dir_);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->device_key_id(), (*key)->device_key_id());
    // Comparing the whole file, not just the key id, also catches a second start that seals the
    // same key again under a new nonce.
    EXPECT_EQ(bytes_of("device-key.sealed"), file);
}

// A file without the "sealed1:" marker is read as bare PKCS#8. Loading it neither seals it nor
// creates a sealing key.
TEST_F(KeyStore, PlainKeyIsReadAndLeftAsItIs) {
    const auto soft = quor_proto::SoftwareKey::generate();
    const Bytes der = soft.to_pkcs8_der();
    put("device-key.sealed", der);
    auto key = identity::load_or_create(dir_);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ((*key)->device_key_id(), soft.device_key_id());
    EXPECT_EQ(bytes_of("device-key.sealed"), der);
    EXPECT_FALSE(fs::exists(dir_ / "seal.key"));
    // Signatures verify under the key's SPKI.
    const Bytes msg = text_bytes("hello");
    auto sig = (*key)->sign_es256(msg);
    ASSERT_TRUE(sig);
    auto pub = quor_proto::keys::parse_spki((*key)->spki_der());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(quor_proto::keys::verify_es256(*pub, msg, *sig));
}

// A key file that exists but cannot be used is never replaced: the store
// fails and leaves every file as it found it.
TEST_F(KeyStore, UnusableKeyFileIsNeverReplaced) {
    // Has the right length but is not the key for the garbage below, so unsealing gets past the
    // length check and fails at verification.
    const Bytes good_seal(32, 7);
    Bytes garbage = text_bytes("sealed1:");
    // Fifty bytes is more than the 28 taken by nonce and tag, so the data is not turned away
    // merely for being too short.
    garbage.resize(garbage.size() + 50, 0x5a);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error_part;
    };
    // The error text shows how far loading got. A wrong seal.key length is reported before any
    // attempt to verify. An empty key file lacks the marker and so fails as a plain PKCS#8 key. A
    // dangling link counts as an existing key file, so no new key is created through it.
    const Case cases[] = {
        {"sealed garbage", [&] { put("device-key.sealed", garbage); put("seal.key", good_seal); },
         "does not verify"},
        {"sealed without seal.key", [&] { put("device-key.sealed", garbage); }, "seal.key"},
        {"empty seal.key", [&] { put("device-key.sealed", garbage); put("seal.key", {}); }, "not 32 bytes"},
        {"seal.key too long", [&] { put("device-key.sealed", garbage); put("seal.key", Bytes(33, 1)); },
         "not 32 bytes"},
        {"empty key file", [&] { put("device-key.sealed", {}); put("seal.key", good_seal); }, "bad PKCS#8 key"},
        {"dangling symbolic link", [&] { fs::create_symlink(dir_ / "elsewhere", dir_ / "device-key.sealed"); },
         "No such file"},
        {"key path under a file", [&] { put("device-key.sealed", {}); }, "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        c.arrange();
        // The snapshot holds names as well as contents, so a file added, removed or rewritten by
        // the failed load shows up as a difference.
        std::map<std::string, Bytes> before;
        for (const auto& e : fs::directory_iterator(dir_)) before[e.path().filename()] = bytes_of(e.path().filename());
        // The row is picked out by its name, so renaming it in the table means changing this
        // string too. Its path treats a regular file as a directory.
        const bool nested = std::string(c.name) == "key path under a file";
        auto key = nested ? SoftwareDeviceKey::load_or_create(dir_ / "device-key.sealed" / "x")
                          : SoftwareDeviceKey::load_or_create(dir_ / "device-key.sealed");
        ASSERT_FALSE(key);
        EXPECT_NE(key.error().find(c.error_part), std::string::npos) << key.error();
        std::map<std::string, Bytes> after;
        for (const auto& e : fs::directory_iterator(dir_)) after[e.path().filename()] = bytes_of(e.path().filename());
        EXPECT_EQ(after, before);
        EXPECT_FALSE(identity::open_existing(dir_).has_value());
    }
}

TEST_F(KeyStore, ConcurrentFirstStartsShareOneKey) {
    // Sized before the threads start, so each one writes its own element and the vector does not
    // reallocate; no lock is needed.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            auto k = identity::load_or_create(dir_);
            // A failure is stored as text instead of being asserted in the thread, so it appears
            // in the comparison below.
            ids[i] = k ? (*k)->device_key_id() : "error: " + k.error();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    // If all threads failed with the same message, the ids would still be equal; the length check
    // is there to expose that.
    EXPECT_EQ(ids[0].size(), 46u);
    // The threads could agree in memory while the file held another key, so the file is read back
    // as well.
    auto reread = identity::open_existing(dir_);
    ASSERT_TRUE(reread);
    EXPECT_EQ((*reread)->device_key_id(), ids[0]);
}

TEST_F(KeyStore, DestroyForgetsTheKeyAndItsFile) {
    auto key = identity::load_or_create(dir_);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->destroy());
    EXPECT_FALSE(fs::exists(dir_ / "device-key.sealed"));
    // The object outlives its key: it can still be called, but signing returns an error.
    auto sig = (*key)->sign_es256(text_bytes("m"));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().text(), "signer error: the device key was destroyed");
    EXPECT_TRUE((*key)->destroy());  // twice is fine
    EXPECT_EQ((*key)->device_key_id().size(), 46u);  // still a valid object
    EXPECT_FALSE(identity::open_existing(dir_).has_value());
}

TEST_F(KeyStore, RotationKeyIsCommittedByRename) {
    auto old_key = identity::load_or_create(dir_);
    ASSERT_TRUE(old_key);
    // An unreadable leftover must not block a new rotation. Unlike the main key file, this one may
    // be replaced.
    put("device-key.rotating.sealed", text_bytes("left over from a crash"));
    auto fresh = identity::create_rotation_key(dir_);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE((*fresh)->device_key_id(), (*old_key)->device_key_id());
    EXPECT_EQ(mode_of("device-key.rotating.sealed"), 0600u);
    auto committed = identity::commit_rotation_key(dir_, **fresh);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ((*committed)->device_key_id(), (*fresh)->device_key_id());
    EXPECT_FALSE(fs::exists(dir_ / "device-key.rotating.sealed"));
    // Opening the store now gives the new key, so the commit has replaced the old key file.
    EXPECT_EQ((*identity::open_existing(dir_))->device_key_id(), (*fresh)->device_key_id());

    FakeTpmKey tpm_key;
    // The rotation file was used up by the commit above and the fake key has none of its own, so
    // there is nothing to reopen.
    auto refused = identity::commit_rotation_key(dir_, tpm_key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot reopen the rotated key");
}

TEST_F(KeyStore, DiscardUnusedKey) {
    auto soft = identity::load_or_create(dir_);
    ASSERT_TRUE(soft);
    LogCapture logs;
    FakeTpmKey tpm;
    // The first argument is the key to discard and the second is the one in use. Deletion goes
    // ahead only for a TPM key when the key in use is a software key.
    EXPECT_FALSE(identity::discard_unused_key(**soft, tpm));  // a software key is never discarded
    EXPECT_FALSE(identity::discard_unused_key(tpm, tpm));     // not against a TPM key
    EXPECT_FALSE(tpm.destroyed);
    tpm.destroy_error = "tpm busy";
    // The arguments are acceptable this time, but deletion itself fails. The caller gets false and
    // one warning is logged, and the later retry can still succeed.
    EXPECT_FALSE(identity::discard_unused_key(tpm, **soft));
    EXPECT_EQ(logs.count("warning quor_core::identity: could not delete the unused TPM device key: tpm busy"), 1)
        << logs.text();
    tpm.destroy_error.reset();
    EXPECT_TRUE(identity::discard_unused_key(tpm, **soft));
    EXPECT_TRUE(tpm.destroyed);
    EXPECT_EQ(logs.count("deleted the unused TPM device key after the software-key enrollment"), 1);
    EXPECT_TRUE(fs::exists(dir_ / "device-key.sealed"));
}

TEST_F(KeyStore, SealRefusals) {
    auto sealed = identity::seal(dir_, text_bytes("refresh-token"));
    ASSERT_TRUE(sealed);
    // The 13 bytes of text grow by a 12-byte nonce and a 16-byte tag, 41 in total. No "sealed1:"
    // marker is added at this level.
    EXPECT_EQ(sealed->size(), 13u + 28u);
    auto plain = identity::unseal(dir_, *sealed);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, text_bytes("refresh-token"));
    Bytes flipped = *sealed;
    // The last byte belongs to the tag, so changing a single bit there must make verification
    // fail.
    flipped.back() ^= 1;
    EXPECT_FALSE(identity::unseal(dir_, flipped));
    // 27 bytes is one short of the nonce and tag together, so this cannot be sealed data even with
    // empty content.
    EXPECT_FALSE(identity::unseal(dir_, Bytes(27, 0)));
    auto empty = identity::seal(dir_, {});
    ASSERT_TRUE(empty);
    // The fallback is deliberately not empty; otherwise a failed unseal would look like the empty
    // content expected here.
    EXPECT_EQ(identity::unseal(dir_, *empty).value_or(Bytes{1}), Bytes{});
    fs::remove(dir_ / "seal.key");
    EXPECT_FALSE(identity::unseal(dir_, *sealed));
    EXPECT_FALSE(fs::exists(dir_ / "seal.key"));  // unsealing never makes a sealing key
}

}  // namespace
}  // namespace quor_core
