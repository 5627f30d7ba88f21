/*
 * Checks the file helpers against the real file system: replacing a file as a whole, reading under
 * a size limit, and opening descriptors that are not inherited across exec. The file tests each
 * work in a TempDir of their own, which goes away with its contents when the test ends.
 */
#include "proto/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quor-sys-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so the template has to be a writable string.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sys, AtomicWriteReplacesWholeFileWithMode) {
    TempDir dir;
    const auto file = dir.path / "state.json";
    ASSERT_TRUE(quor::write_file_atomic(file, bytes_of("first version"), 0600));
    ASSERT_TRUE(quor::write_file_atomic(file, bytes_of("second"), 0600));
    auto back = quor::read_file(file, 1024);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "second");
    // The new bytes pass through this neighbouring name, which must be gone once the write
    // succeeds.
    EXPECT_FALSE(fs::exists(dir.path / "state.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Sys, AtomicWriteFailureLeavesOldFile) {
    TempDir dir;
    const auto file = dir.path / "state.json";
    ASSERT_TRUE(quor::write_file_atomic(file, bytes_of("old"), 0600));
    // A directory where the temporary file would go makes the write fail.
    fs::create_directory(dir.path / "state.json.tmp");
    auto r = quor::write_file_atomic(file, bytes_of("new"), 0600);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("state.json.tmp"), std::string::npos);
    auto back = quor::read_file(file, 1024);
    EXPECT_EQ(std::string(back->begin(), back->end()), "old");
}

TEST(Sys, ReadFileLimitAndMissingFile) {
    TempDir dir;
    ASSERT_TRUE(quor::write_file_atomic(dir.path / "f", bytes_of("12345"), 0600));
    // The limit is inclusive: five bytes pass with a limit of 5 and give EFBIG with 4.
    EXPECT_TRUE(quor::read_file(dir.path / "f", 5));
    auto big = quor::read_file(dir.path / "f", 4);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().err, EFBIG);
    auto missing = quor::read_file(dir.path / "nope", 4);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
}

TEST(Sys, DescriptorsAreCloseOnExec) {
    auto fd = quor::open_fd("/dev/null", O_RDONLY);
    ASSERT_TRUE(fd);
    // The caller passed only O_RDONLY, so the flag must come from open_fd.
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
