/*
 * Checks which bundle file sets, relative paths, file types and leading bytes are accepted. Tables
 * of cases are fed straight to the bundle functions, and where a function returns a result rather
 * than a bool, a refusal must carry the exact expected error. Limits are tested on both sides, so
 * moving one by a single step breaks a case. The tests share two list builders but no state, so
 * they can run in any order.
 */
#include "proto/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quor_proto::Error;
using quor_proto::ManifestFile;
namespace bundle = quor_proto::bundle;

// Paths and sizes go in exactly as listed, with no folding or deduplication, so conflicting names
// reach the check intact. The third field stays empty.
std::vector<ManifestFile> files_of(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
    std::vector<ManifestFile> out;
    for (const auto& [path, size] : list) out.push_back({path, size, {}});
    return out;
}

// Distinct names of one byte each keep the total size tiny, so only the number of files can cause
// a refusal.
std::vector<ManifestFile> numbered(std::size_t n) {
    std::vector<ManifestFile> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i) + ".json", 1, {}});
    return out;
}

TEST(Bundle, FileSet) {
    // 2^35 bytes is 32 GiB, so two such files add up to 64 GiB, the largest total accepted.
    constexpr std::uint64_t half = std::uint64_t{1} << 35;
    struct Case { const char* name; std::vector<ManifestFile> files; const char* reason; };
    // UINT64_MAX + 2 wraps to 1 in 64 bits, so a plain sum would look tiny and pass; that row
    // demands the size error instead.
    const Case cases[] = {
        {"1,024 files", numbered(1024), nullptr},
        {"1,025 files", numbered(1025), "too many bundle files"},
        {"exactly 64 GiB", files_of({{"a", half}, {"b", half}}), nullptr},
        {"one byte more", files_of({{"a", half}, {"b", half + 1}}), "bundle too large"},
        {"sizes that overflow", files_of({{"a", UINT64_MAX}, {"b", 2}}), "bundle too large"},
        {"case-only difference", files_of({{"Model.onnx", 1}, {"model.onnx", 1}}), "duplicate bundle file path"},
        {"file and folder", files_of({{"a", 1}, {"a/b", 1}}), "bundle file path is also a directory"},
        {"file and folder in other case", files_of({{"A", 1}, {"a/b", 1}}), "bundle file path is also a directory"},
        {"deep folder", files_of({{"x/y/z", 1}, {"x/y", 1}}), "bundle file path is also a directory"},
        {"siblings", files_of({{"a/b", 1}, {"a/c", 1}}), nullptr},
        {"prefix that is not a folder", files_of({{"ab", 1}, {"a/b", 1}}), nullptr},
        {"empty list", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = bundle::check_file_set(c.files);
        if (!c.reason) {
            EXPECT_TRUE(r.ok());
        } else {
            // Stops the test here, because reading the error below needs a failed result.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), Error::malformed(c.reason));
        }
    }
}

TEST(Bundle, SafeRelativePaths) {
    // The longest accepted length; one more character is refused in the second list.
    const std::string longest(255, 'a');
    // Several of these are near misses of reserved device names: COM and lpt lack a digit, com10
    // has two, and auxiliary and conx merely begin like one.
    const std::string safe[] = {"a", longest, ".gitattributes", "com10.json", "auxiliary.txt", "tokenizer/vocab.txt",
                                "a-b_c.d/e.f", "COM", "lpt", "lptx.json", "conx"};
    for (const auto& p : safe) EXPECT_TRUE(bundle::is_safe_relative_path(p)) << p;
    // Device names are refused in either case, in any folder and with extensions: x/Nul.tar.gz
    // fails because its last component is Nul up to the first dot.
    const std::string unsafe[] = {"", longest + "a", "/etc/passwd", "\\a", "a\\b", "c:x", "a:b", "a//b", "a/",
                                  ".", "..", "a/../b", "../a", "a/./b", "readme.", "a b", "caf\xc3\xa9", "con",
                                  "Aux", "nul", "COM1", "lpt0", "con.json", "x/Nul.tar.gz", "prn", "a\tb", "a*b"};
    for (const auto& p : unsafe) EXPECT_FALSE(bundle::is_safe_relative_path(p)) << p;
}

TEST(Bundle, FileTypes) {
    struct Case { const char* format; const char* path; bool allowed; };
    // For ct2 only the exact lower-case name model.bin passes as a .bin file, in any folder. The
    // last component decides, so model.bin/extra.txt counts as a .txt file.
    const Case cases[] = {
        {"safetensors", "weights.BIN", false}, {"ct2", "weights.BIN", false}, {"ct2", "model.bin", true},
        {"ct2", "sub/model.bin", true},        {"ct2", "Model.bin", false},   {"ct2", "vocab.bin", false},
        {"onnx", "model.bin", false},          {"gguf", "run.sh", false},     {"ct2", "a.py", false},
        {"onnx", "a.js", false},               {"gguf", "x.PICKLE", false},   {"onnx", "lib.dylib", false},
        {"safetensors", "model.safetensors", true}, {"ct2", "tokenizer.json", true}, {"onnx", "config.json", true},
        {"ct2", "model.bin/extra.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.path);
        EXPECT_EQ(bundle::bundle_file_allowed(c.format, c.path), c.allowed);
    }
}

TEST(Bundle, Ct2WeightsContent) {
    using Bytes = std::vector<std::uint8_t>;
    const Error not_ct2 = Error::malformed("model.bin is not a CTranslate2 binary");
    struct Case { const char* format; const char* path; Bytes content; std::optional<Error> error; };
    // Read as little-endian 32-bit numbers, 1, 6 and 16 are accepted while 0 and 17 are refused.
    // {6, 0, 0, 1} fails although its first byte is fine, so all four bytes matter. The onnx row
    // has an acceptable start but reports the type error, and the last two rows show that other
    // files' content is not held to this rule.
    const Case cases[] = {
        {"ct2", "model.bin", {0x06, 0, 0, 0, 9}, std::nullopt},
        {"ct2", "model.bin", {0x01, 0, 0, 0}, std::nullopt},
        {"ct2", "model.bin", {0x10, 0, 0, 0}, std::nullopt},
        {"ct2", "model.bin", {0, 0, 0, 0}, not_ct2},
        {"ct2", "model.bin", {0x11, 0, 0, 0}, not_ct2},
        {"ct2", "model.bin", {0x06, 0, 0, 1}, not_ct2},
        {"ct2", "model.bin", {0x06, 0, 0}, not_ct2},
        {"ct2", "model.bin", {0x50, 0x4b, 0x03, 0x04}, not_ct2},
        {"ct2", "model.bin", {0x80, 0x02, 0, 0}, not_ct2},
        {"onnx", "model.bin", {0x06, 0, 0, 0}, Error::malformed("forbidden bundle file type")},
        {"safetensors", "model.safetensors", {0x80}, std::nullopt},
        {"ct2", "vocab.json", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.path);
        const auto r = bundle::check_bundle_file_content(c.format, c.path, c.content);
        if (!c.error) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
        }
    }
}

}  // namespace
