#include "core/program_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "proto/sys.h"
#include "temp_dir.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using program_watch::Change;
using program_watch::Program;

class ProgramWatch : public TempDir {
protected:
    // A stand-in program file and its identity now. It stays open, as the
    // kernel holds a running program's file: its inode number is not
    // handed to a new file while it lives.
    Program install(const std::string& text) {
        write("prog", text);
        running_.reset(::open((dir_ / "prog").c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        EXPECT_EQ(::fstat(running_.get(), &st), 0);
        return Program{dir_ / "prog", st.st_dev, st.st_ino, {"prog"}};
    }

    quor::UniqueFd running_;
};

TEST_F(ProgramWatch, CompareTellsWhatStandsAtThePath) {
    const Program p = install("v1");
    EXPECT_EQ(program_watch::compare(p), std::nullopt);
    write("prog.new", "v2");
    fs::rename(dir_ / "prog.new", dir_ / "prog");
    EXPECT_EQ(program_watch::compare(p), Change::replaced);
    fs::remove(dir_ / "prog");
    EXPECT_EQ(program_watch::compare(p), Change::removed);
}

TEST_F(ProgramWatch, RunningIsThisProcess) {
    auto p = program_watch::running();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->path, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(program_watch::compare(*p), std::nullopt);
    ASSERT_FALSE(p->argv.empty());
    EXPECT_EQ(fs::path(p->argv[0]).filename(), p->path.filename());
}

// The watch reports a change only once nothing is busy, and then what stands
// at the path at that moment.
TEST_F(ProgramWatch, ReportsTheChangeOnceIdle) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> act;  // on the folder
        Change want;
    };
    const auto put = [](const fs::path& file, const char* text) { std::ofstream(file) << text; };
    const Case cases[] = {
        {"a new file renamed over it (a package upgrade)",
         [&](const fs::path& d) {
             put(d / "prog.new", "v2");
             fs::rename(d / "prog.new", d / "prog");
         },
         Change::replaced},
        {"removed (a package removal)", [](const fs::path& d) { fs::remove(d / "prog"); }, Change::removed},
        {"removed, then written anew in place",
         [&](const fs::path& d) {
             fs::remove(d / "prog");
             put(d / "prog", "v2");
         },
         Change::replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Program p = install("v1");
        std::atomic<bool> busy{true};
        std::atomic<int> asked{0};
        std::atomic<bool> finished{false};
        std::optional<Change> got;
        rt::Runtime runtime(2, 1);
        runtime.run([&]() -> asio::awaitable<int> {
            auto is_busy = [&] {
                ++asked;
                return busy.load();
            };
            auto watch = [&]() -> asio::awaitable<void> {
                got = co_await program_watch::changed_and_idle(p, is_busy, std::chrono::milliseconds(5));
                finished = true;
            };
            auto drive = [&]() -> asio::awaitable<void> {
                // Nothing is asked before the file changes.
                co_await rt::sleep_for(std::chrono::milliseconds(50));
                EXPECT_EQ(asked.load(), 0);
                c.act(dir_);
                // Asked twice while busy: noticed, and still waiting.
                for (int i = 0; i < 4000 && asked.load() < 2; ++i) co_await rt::sleep_for(std::chrono::milliseconds(5));
                EXPECT_GE(asked.load(), 2);
                EXPECT_FALSE(finished.load());
                busy = false;
            };
            co_await (watch() && drive());
            co_return 0;
        }());
        EXPECT_TRUE(finished.load());
        EXPECT_EQ(got, c.want);
        fs::remove(dir_ / "prog");
    }
}

}  // namespace
}  // namespace quor_core
