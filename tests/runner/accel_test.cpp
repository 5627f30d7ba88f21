/*
 * Checks the way from the compiled-in list of runtime packs to a loaded ONNX Runtime. The tests
 * follow its stages: reading the pack document, finding the pack for a target, opening its files
 * while comparing their SHA-256 digests, and loading the library through its open descriptor.
 * Small made-up packs in a TempDir cover the refusals, and the pack in the build tree covers
 * success. The environment variable that names the pack directory belongs to the whole process, so
 * the tests that depend on it set or clear it before each call.
 */
#include "runner/accel/accel.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;
using accel::PackError;

namespace {

const std::string real_pack_dir = QUOR_BINARY_DIR "/runner/ort-cpu";

// Lower-case hex, high half of each byte first: 0xa7 gives "a7". The case matters, because an
// upper-case pin is refused further down.
std::string sha_hex(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string out;
    for (unsigned char b : md) {
        static const char* d = "0123456789abcdef";
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

// Listing the directory opens a descriptor that is counted too. The number is thus one too high,
// which cancels out when two counts are compared.
int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class TempDir {
public:
    TempDir() {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/quor-accel-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& bytes) const {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next step reads it.
        std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
    }

private:
    std::string path_;
};

}  // namespace

TEST(Packs, CompiledInDocumentListsThreePacksInOrder) {
    const auto& list = accel::packs();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].target, "windows-x86_64");
    EXPECT_EQ(list[0].library, "onnxruntime.dll");
    ASSERT_EQ(list[0].files.size(), 5u);
    EXPECT_EQ(list[0].files[4].name, "onnxruntime.dll");
    EXPECT_EQ(list[1].target, "macos-aarch64");
    // Takes no target and must come up with the Linux x86_64 entry of the list.
    auto pack = accel::ort_pack();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->runtime, "onnxruntime");
    EXPECT_EQ(pack->target, "linux-x86_64");
    EXPECT_EQ(pack->dir, "ort-cpu");
    EXPECT_EQ(pack->library, "libonnxruntime.so");
    ASSERT_EQ(pack->files.size(), 1u);
    EXPECT_EQ(pack->files[0].sha256, "08cf3bf4218f0e816c2a534e960d85221274cb319569bdf1136b29da7065b015");
}

TEST(Packs, ReaderSkipsUnknownKeysAndRefusesMissingOrRepeatedFields) {
    // The unknown key "where" repeats x inside it. Repeats within skipped content must not cause a
    // refusal, unlike repeats of the fields that are read.
    const std::string file = R"({"name":"a.so","sha256":"00","where":{"x":1,"x":2}})";
    // extra is placed among the known fields and has to end with a comma to keep the JSON valid.
    auto pack = [&](const std::string& extra) {
        return R"({"runtime":"onnxruntime","target":"linux-x86_64","dir":"d","library":"a.so",)" + extra +
               R"("files":[)" + file + "]}";
    };
    struct Case {
        const char* name;
        std::string doc;
        std::size_t packs;
    };
    // A refused document yields an empty list, the same as one without packs, so the expected
    // count is 0 for both. The name "../l" is refused because a file name may not contain a path.
    const Case cases[] = {
        {"unknown keys everywhere", R"({"about":"x","v":[1],"packs":[)" + pack(R"("note":{},)") + "]}", 1},
        {"no packs key", R"({"about":"x"})", 0},
        {"packs repeated", R"({"packs":[],"packs":[]})", 0},
        {"pack field repeated", R"({"packs":[)" + pack(R"("dir":"e",)") + "]}", 0},
        {"pack field missing", R"({"packs":[{"runtime":"onnxruntime","target":"t","dir":"d","files":[]}]})", 0},
        {"file field missing", R"({"packs":[{"runtime":"r","target":"t","dir":"d","library":"l","files":[{"name":"l"}]}]})", 0},
        {"file name not plain", R"({"packs":[{"runtime":"r","target":"t","dir":"d","library":"l","files":[{"name":"../l","sha256":"0"}]}]})", 0},
        {"wrong type", R"({"packs":[{"runtime":1,"target":"t","dir":"d","library":"l","files":[]}]})", 0},
        {"not JSON", "{", 0},
        {"trailing text", R"({"packs":[]} x)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accel::read_packs(c.doc).size(), c.packs);
    }
}

TEST(Packs, TargetWithoutEntryFindsNoPack) {
    EXPECT_FALSE(accel::find_ort_pack(accel::packs(), "linux-aarch64"));
    // A copy, so the change below leaves the compiled-in list alone. Index 2 is the Linux entry,
    // and with another runtime name its target alone is not enough to find it.
    auto list = accel::packs();
    list[2].runtime = "other";
    EXPECT_FALSE(accel::find_ort_pack(list, "linux-x86_64"));
}

TEST(OpenVerified, ReturnsDescriptorPathsOfCheckedFiles) {
    TempDir dir;
    dir.write("a.so", "first");
    dir.write("b.so", "second");
    auto paths = accel::open_verified(dir.path(), {{"a.so", sha_hex("first")}, {"b.so", sha_hex("second")}});
    ASSERT_TRUE(paths) << paths.error().text();
    ASSERT_EQ(paths->size(), 2u);
    // The descriptors keep the checked contents reachable even after the names change.
    fs::remove(dir.path() + "/a.so");
    for (std::size_t i = 0; i < 2; ++i) {
        // rfind with position 0 can match only at the very start, so 0 means that the path begins
        // with this prefix.
        EXPECT_EQ((*paths)[i].rfind("/proc/self/fd/", 0), 0u);
        std::ifstream in((*paths)[i]);
        std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, i == 0 ? "first" : "second");
    }
}

TEST(OpenVerified, RefusesAndClosesEverythingOnFailure) {
    TempDir dir;
    dir.write("good.so", "good");
    dir.write("lib.so", "library");
    // The link leads to a file with the right bytes, so only its being a link can cause the
    // refusal.
    ASSERT_EQ(::symlink((dir.path() + "/lib.so").c_str(), (dir.path() + "/link.so").c_str()), 0);
    fs::create_directory(dir.path() + "/folder.so");
    // A plain blocking open of a pipe for reading waits for a writer. None ever comes, so the test
    // would hang if the pipe were opened that way.
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo.so").c_str(), 0600), 0);
    // The same digest in capitals, to show that pins are compared letter by letter.
    std::string upper = sha_hex("library");
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    struct Case {
        const char* name;
        accel::PackFile file;
        PackError error;
    };
    const Case cases[] = {
        {"missing", {"none.so", sha_hex("")}, PackError::missing_file("none.so")},
        {"symbolic link to the right file", {"link.so", sha_hex("library")}, PackError::missing_file("link.so")},
        {"directory", {"folder.so", sha_hex("")}, PackError::missing_file("folder.so")},
        {"named pipe with no writer", {"fifo.so", sha_hex("")}, PackError::missing_file("fifo.so")},
        {"changed bytes", {"lib.so", sha_hex("librarY")}, PackError::digest_mismatch("lib.so")},
        {"upper-case pin", {"lib.so", upper}, PackError::digest_mismatch("lib.so")},
    };
    const int before = open_fd_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // good.so comes first so that one descriptor is already open when the second file fails.
        // The count afterwards shows whether it was closed again.
        auto r = accel::open_verified(dir.path(), {{"good.so", sha_hex("good")}, c.file});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(open_fd_count(), before);
    }
    EXPECT_EQ(PackError::missing_file("x.so").text(), "runtime pack lacks x.so");
    EXPECT_EQ(PackError::digest_mismatch("x.so").text(), "runtime pack file x.so does not match its pinned SHA-256");
    EXPECT_EQ(PackError::no_pack().text(), "no ONNX Runtime pack for this OS");
    EXPECT_EQ(PackError::load_failed("y").text(), "runtime pack failed to load: y");
}

TEST(InitFromPack, LibraryNotAmongFilesIsMissing) {
    // The library is not in the list of files. The expected error names the library and not
    // other.so, so this is noticed before a file is opened in the directory, which does not exist.
    accel::Pack pack{"onnxruntime", "linux-x86_64", "ort-cpu", "libonnxruntime.so", {{"other.so", "00"}}};
    auto r = accel::init_from_pack("/nonexistent", pack);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PackError::missing_file("libonnxruntime.so"));
}

TEST(InitFromPack, FileThatIsNoLibraryFailsToLoadThroughItsDescriptor) {
    TempDir dir;
    dir.write("libonnxruntime.so", "not an ELF file");
    // The digest matches the text, so the file passes verification and the failure has to come
    // from the loader.
    accel::Pack pack{"onnxruntime", "linux-x86_64", "ort-cpu", "libonnxruntime.so",
                     {{"libonnxruntime.so", sha_hex("not an ELF file")}}};
    auto r = accel::init_from_pack(dir.path(), pack);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PackError::Kind::LoadFailed);
    // Only the start is compared, since the descriptor number and the loader's message vary.
    EXPECT_EQ(r.error().text().rfind("runtime pack failed to load: /proc/self/fd/", 0), 0u) << r.error().text();
}

TEST(InitFromEnv, UnsetVariableGivesFalseEvenBesideAValidPack) {
    ::unsetenv("QUOR_ORT_PACK_DIR");
    ASSERT_TRUE(fs::exists(real_pack_dir + "/libonnxruntime.so"));
    // No variable means that no pack was asked for: the call succeeds with false, and the pack in
    // the build tree is not picked up by itself.
    auto r = accel::init_from_env();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(InitFromEnv, SymlinkedOrChangedLibraryIsRefused) {
    TempDir linked, changed;
    ASSERT_EQ(::symlink((real_pack_dir + "/libonnxruntime.so").c_str(), (linked.path() + "/libonnxruntime.so").c_str()), 0);
    fs::copy_file(real_pack_dir + "/libonnxruntime.so", changed.path() + "/libonnxruntime.so");
    {
        // Opening for both input and output keeps the existing content, so one byte at offset 1000
        // is overwritten and the size stays the same. The block closes the stream, and so writes
        // the byte out, before the library is checked.
        std::fstream f(changed.path() + "/libonnxruntime.so", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.put('\x5a');
    }
    ::setenv("QUOR_ORT_PACK_DIR", linked.path().c_str(), 1);
    // The link leads to the real library, yet it is reported as lacking, as in the OpenVerified
    // cases.
    auto r = accel::init_from_env();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "runtime pack lacks libonnxruntime.so");
    ::setenv("QUOR_ORT_PACK_DIR", changed.path().c_str(), 1);
    r = accel::init_from_env();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "runtime pack file libonnxruntime.so does not match its pinned SHA-256");
    ::setenv("QUOR_ORT_PACK_DIR", "", 1);  // set but empty: names relative to the working directory
    r = accel::init_from_env();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "runtime pack lacks libonnxruntime.so");
}

TEST(InitFromEnv, RealPackBringsUpTheRuntime) {
    ::setenv("QUOR_ORT_PACK_DIR", real_pack_dir.c_str(), 1);
    auto r = accel::init_from_env();
    ASSERT_TRUE(r) << r.error().text();
    // True means that a pack was loaded, as opposed to the false of an unset variable; both count
    // as success in the line above.
    EXPECT_TRUE(*r);
}
