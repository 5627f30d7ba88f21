/*
 * Gives the backend suites their scratch folders, Python tool runs and file conversions, and fixes
 * the kernel thread count for any test program that links it. A test usually makes a TempDir, has
 * run_tool write bundles or reference results into it, then loads them with the read functions.
 * The folder goes away with the TempDir, so paths under it must not be used after that.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "runner/backends/kernels.h"

namespace backends::testing {
namespace {

// The model suites run the kernels on two threads: enough to exercise the
// parallel paths, and steady on a machine that other work keeps busy.
class TwoKernelThreads : public ::testing::Environment {
public:
    void SetUp() override { tensor::set_threads(2); }
};
// Registration happens during static initialisation, before main, and SetUp runs before the first
// test. googletest takes ownership of the object and deletes it.
const auto* const kernel_threads = ::testing::AddGlobalTestEnvironment(new TwoKernelThreads);

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'. This lets JSON arguments pass unchanged.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quor-backends-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer.
    const char* made = mkdtemp(tmpl.data());
    if (!made) std::abort();
    path_ = made;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool run_tool(const std::string& script, const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 " + shell_quote(std::string(QUOR_SOURCE_DIR) + "/tests/tools/" + script);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    const int rc = std::system(cmd.c_str());
    // This failure does not stop the caller, which must test the result if it needs the tool's
    // output.
    EXPECT_EQ(rc, 0) << cmd;
    return rc == 0;
}

BundleFiles read_dir(const std::filesystem::path& dir) {
    BundleFiles files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Subfolders are skipped, not entered, and the keys are bare file names.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            backends::FileBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

nlohmann::json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

std::vector<float> read_f32(const std::filesystem::path& path) {
    // Opening at the end makes tellg give the size. Trailing bytes short of a whole float are
    // dropped: 10 bytes give 2 values.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

void write_f32(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

}  // namespace backends::testing
