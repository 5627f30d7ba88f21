// Decoding of the request's bundle fields and reading of the model files.
#include "runner/bundle.h"

#include <seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "proto/keys.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// White space around the text is accepted. The refused texts show three separate rules: "!!" is
// outside the alphabet, "YWJ" lacks its padding, and "QUJ=" has stray bits: J is 9, binary 001001,
// and its last two bits, which one padding sign leaves unused, are not zero.
TEST(BundleDecode, Base64) {
    EXPECT_EQ(*bundle::decode_b64("  YWJj \n"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    for (const char* bad : {"!!", "QUJ=", "YWJ"}) {
        auto r = bundle::decode_b64(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "bundle invalid: bad base64");
    }
}

TEST(BundleDecode, HashHex) {
    const std::string lower(64, 'a');
    struct Case {
        std::string text;
        const char* reason;  // null: accepted
    };
    // The digits are judged before the length: 63 letters are an odd count and give "bad hex",
    // while 62 or 66 are sound hex for 31 or 33 bytes and fail on the size. Unlike base64, a
    // leading space is not skipped, although the text with it is 64 characters long.
    const Case cases[] = {
        {lower, nullptr},
        {std::string(64, 'F'), nullptr},
        {std::string(63, 'a'), "bad hex"},
        {std::string(62, 'a') + "g0", "bad hex"},
        {" " + std::string(63, 'a'), "bad hex"},
        {std::string(62, 'a'), "model hash must be 32 bytes"},
        {std::string(66, 'a'), "model hash must be 32 bytes"},
        {"", "model hash must be 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = bundle::decode_hash_hex(c.text);
        ASSERT_EQ(r.ok(), c.reason == nullptr);
        if (!r) {
            // Reached only with a reason that is not null, since the assertion above has tied
            // failure to its presence.
            EXPECT_EQ(r.error(), bundle::BundleError{c.reason});
        }
    }
    // 4 + 58 + 2 = 64 digits. The first and last pairs hold the values, which shows the byte order
    // and that both letter cases may be mixed.
    auto mixed = bundle::decode_hash_hex("00ff" + std::string(58, '0') + "Ab");
    ASSERT_TRUE(mixed);
    EXPECT_EQ((*mixed)[1], 0xFF);
    EXPECT_EQ((*mixed)[31], 0xAB);
    // The debug form puts the reason in quotes and escapes the quotes inside it.
    EXPECT_EQ(bundle::BundleError{"a \"b\""}.debug(), R"(BundleError("a \"b\""))");
}

// Gives each test a fresh folder. put() writes a file and returns the manifest entry that fits it;
// a test then changes either the file or the entry to bring about one particular mismatch.
class BundleFiles : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_ / "sub"); }

    quor_proto::ManifestFile put(const std::string& path, const std::string& content) {
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // file before a test reads it back.
        std::ofstream(dir_ / path, std::ios::binary) << content;
        const std::vector<std::uint8_t> bytes(content.begin(), content.end());
        return {path, content.size(), quor_proto::sha256(bytes)};
    }
    // A read that succeeds is recorded as a failure and returns an empty string, so the caller's
    // comparison fails too instead of touching an error that is not there.
    std::string read_error(const std::vector<quor_proto::ManifestFile>& entries, const char* format = "safetensors") {
        auto r = bundle::read_files(dir_, format, entries);
        EXPECT_FALSE(r);
        return r ? "" : r.error().reason;
    }

    test_dir::TempDir temp_;
    // Refers into temp_, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    const fs::path& dir_ = temp_.path;
};

TEST_F(BundleFiles, ReadsEveryListedFile) {
    const auto a = put("sub/b.txt", "bbb"), b = put("A.txt", "a"), empty = put("empty", "");
    auto r = bundle::read_files(dir_, "safetensors", {a, b, empty});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(r->begin()->first, "A.txt");  // bytewise path order
    EXPECT_EQ(r->at("sub/b.txt"), (backends::FileBytes{'b', 'b', 'b'}));
    EXPECT_TRUE(r->at("empty").empty());
}

TEST_F(BundleFiles, LookupIsExact) {
    bundle::VerifiedBundle b;
    b.files["Config.json"] = {'x'};
    ASSERT_TRUE(b.file("Config.json"));
    // The first dereference opens the result, the second follows the pointer to the bytes held in
    // the bundle.
    EXPECT_EQ(**b.file("Config.json"), backends::FileBytes{'x'});
    auto missing = b.file("config.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "bundle invalid: bundle lacks config.json");
}

TEST_F(BundleFiles, Refusals) {
    auto longer = put("vocab.txt", "abc");
    std::ofstream(dir_ / "vocab.txt", std::ios::app) << "d";
    // The file has 4 bytes and its entry says 3. The digest no longer fits either, so this also
    // shows that the size is reported first.
    EXPECT_EQ(read_error({longer}), "size mismatch for vocab.txt");
    auto shorter = put("short.txt", "abc");
    shorter.size = 4;
    EXPECT_EQ(read_error({shorter}), "size mismatch for short.txt");
    // The new content has the same length, so only the digest can tell the difference.
    auto flipped = put("w.bin", "abc");
    std::ofstream(dir_ / "w.bin", std::ios::binary) << "abd";
    EXPECT_EQ(read_error({flipped}), "hash mismatch for w.bin");
    const auto good = put("good", "g");
    // One unreadable entry fails the whole read, even after a good one.
    EXPECT_EQ(read_error({good, {"sub/missing.txt", 1, {}}}), "open sub/missing.txt: No such file or directory");
    // A directory can be opened for reading, so the refusal comes from the read and not from the
    // open.
    EXPECT_EQ(read_error({{"sub", 0, {}}}), "read sub: Is a directory");
    // A FIFO in the folder is refused at once rather than waited on.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_error({{"fifo", 1, {}}}), "read fifo: not a regular file");
    // Nor does it load as an empty file when listed with size 0 and the empty digest.
    EXPECT_EQ(read_error({{"fifo", 0, quor_proto::sha256(std::vector<std::uint8_t>{})}}), "read fifo: not a regular file");
    // The content rule of the format comes after size and digest.
    const auto pickle = put("sub/model.bin", "\x80\x04x");
    EXPECT_EQ(read_error({pickle}, "ct2"), "sub/model.bin: malformed: model.bin is not a CTranslate2 binary");
    EXPECT_EQ(read_error({pickle}, "onnx"), "sub/model.bin: malformed: forbidden bundle file type");
    // The length is given because the literal holds NUL bytes; without it the string would end
    // after the first byte.
    EXPECT_TRUE(bundle::read_files(dir_, "ct2", {put("model.bin", std::string("\x06\x00\x00\x00", 4))}));
}

// Makes starting a thread fail from here on, as a process limit would.
bool refuse_threads() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    // The first argument of clone holds its flags. Comparing under the mask matches any call with
    // CLONE_THREAD set, whatever the other flags, and still lets a plain fork through.
    const scmp_arg_cmp thread = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD);
    // clone3 passes its flags in a struct behind a pointer, which a filter cannot read, so it is
    // refused outright. ENOSYS makes the C library fall back to clone, where the rule on the flags
    // applies and EAGAIN reaches the caller. Without no_new_privs an unprivileged process may not
    // load a filter.
    const bool ok = ctx != nullptr &&
                    seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1, &thread) == 0 &&
                    seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0, nullptr) == 0 &&
                    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && seccomp_load(ctx) == 0;
    // Frees only the library's description. The loaded filter stays for the life of the process,
    // so this function belongs in a process that ends soon after.
    seccomp_release(ctx);
    return ok;
}

// Files large enough to be hashed on a second thread while being read, with
// one byte changed at the start, in the middle or in the last, partial step;
// 0 when each read gave the right outcome, else the case's number.
int read_large_files(const fs::path& dir, bundle::Pages pages = bundle::Pages::base) {
    const std::size_t size = (std::size_t{17} << 20) + 123;
    std::vector<std::uint8_t> bytes(size);
    // Varied bytes, so that a block hashed twice, left out or taken out of order changes the
    // digest; a file of equal bytes would hide a swap.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    const quor_proto::ManifestFile entry{"vocab.txt", size, quor_proto::sha256(bytes)};
    // The position equal to size is past the end and stands for the unchanged file, the one case
    // that must be read successfully.
    const std::size_t flips[] = {size, 0, size / 2, size - 1};  // size: none
    for (std::size_t i = 0; i < std::size(flips); ++i) {
        auto content = bytes;
        if (flips[i] < size) content[flips[i]] ^= 1;
        std::ofstream(dir / "vocab.txt", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(size));
        auto r = bundle::read_files(dir, "safetensors", {entry}, pages);
        const bool right = flips[i] == size ? r && std::ranges::equal(r->at("vocab.txt"), bytes)
                                            : !r && r.error().reason == "hash mismatch for vocab.txt";
        // Cases count from 1 to 4, which keeps 0 for success and stays clear of the 20 and 21 used
        // as exit statuses below.
        if (!right) return static_cast<int>(i + 1);
    }
    return 0;
}

TEST_F(BundleFiles, LargeFilesHashedWhileRead) {
    EXPECT_EQ(read_large_files(dir_), 0);
    EXPECT_EQ(read_large_files(dir_, bundle::Pages::huge_where_offered), 0);
    // Without a thread to be had, the reader hashes on its own thread.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            if (!refuse_threads()) _exit(20);
            try {
                // Proves that the filter works before the reader is tried: the exception is the
                // wanted outcome and falls through to the read. Otherwise a filter without effect
                // would let the test pass on the ordinary path with two threads.
                std::thread([] {}).join();
                _exit(21);  // the fixture failed to refuse threads
            } catch (const std::system_error&) {
            }
            _exit(read_large_files(dir_));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BundlePages, FreeHugeBytesFromBuddyinfo) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // Free blocks of order 0 to 10: those of order 9 are 2 MiB, of order 10 4 MiB.
    const std::string machine =
        "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      3 \n"
        "Node 0, zone    DMA32      3      3      4      3      3      3      2      3      2      1    753 \n"
        "Node 0, zone   Normal   6082   4966   4920   3128   5467   3050   2123    804    327    571   2140 \n";
    // The first case adds up all zones: 573 blocks of 2 MiB and 2896 of 4 MiB, 12730 MiB in all.
    // The second has ten columns, so its last is order 9 and gives 14 MiB. Text that does not
    // parse counts as nothing free.
    const struct {
        std::string text;
        std::uint64_t want;
    } cases[] = {
        {machine, (1 + 1 + 571) * 2 * mib + (3 + 753 + 2140) * 4 * mib},
        {"Node 1, zone   Normal      5      0      0      0      0      0      0      0      0      7\n", 7 * 2 * mib},
        {"Node 0, zone   Normal   10   10   10\n", 0},  // no order as large as a huge page
        {"", 0},
        {"Node 0, zone   Normal   10   x   10\n", 0},
        {"garbage\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle::free_huge_bytes(c.text), c.want) << c.text;
}

TEST(BundlePages, HugePagesOnlyWhereTwiceTheFilesAreFree) {
    using bundle::Pages;
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    // Exactly twice the size is enough, and one byte less is not. The last case guards against
    // overflow: UINT64_MAX doubled wraps to UINT64_MAX - 1, which would seem to fit. With no bytes
    // to load, base pages are chosen however much is free.
    const struct {
        std::uint64_t bytes, free_huge;
        Pages want;
    } cases[] = {
        {gib, 2 * gib, Pages::huge_where_offered},
        {gib, 2 * gib - 1, Pages::base},
        {gib, 0, Pages::base},
        {0, 2 * gib, Pages::base},
        {UINT64_MAX, UINT64_MAX, Pages::base},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bundle::choose_pages(c.bytes, c.free_huge), c.want) << c.bytes << " of " << c.free_huge;
}

}  // namespace
