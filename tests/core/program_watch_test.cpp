#include "core/program_watch.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "log_capture.h"
#include "proto/sys.h"
#include "temp_dir.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using program_watch::Change;
using program_watch::Program;

// A stand-in for a new quor-core: it answers `version` as the program does.
constexpr const char* runnable = "#!/bin/sh\necho 'quor-core 9.9.9 (protocol x; y)'\n";

// What a watch did, as the test sees it.
struct Seen {
    std::atomic<bool> busy{false};
    std::atomic<int> asked{0};    // busy() and hand_over() calls
    std::atomic<int> handed_over{0};  // hand_over() calls that took the agent off work
    std::atomic<int> taken_back{0};   // take_back() calls
    std::atomic<int> started{0};  // start() calls; each fails on purpose
    std::atomic<bool> ended{false};
    std::atomic<ino_t> started_ino{0};  // the file handed to the last start()
    std::atomic<int> changed_starts{0};  // the first starts that find the file changed
    std::atomic<int> refusals{0};  // hand_over() calls yet to find work begun just before them
    std::atomic<bool> start_throws{false};
};

// Waits (at most 60 s) until pred holds; false when it never did.
template <typename P>
asio::awaitable<bool> until(P pred) {
    for (int i = 0; i < 12'000; ++i) {
        if (pred()) co_return true;
        co_await rt::sleep_for(5ms);
    }
    co_return pred();
}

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

    // A file name of the folder, written whole with the given mode.
    void put(const std::string& name, const std::string& bytes, fs::perms mode = fs::perms(0755)) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        fs::permissions(dir_ / name, mode);
    }

    // Runs the watch on p while drive runs; the watch is cancelled once drive
    // is done (drive is cancelled when the watch ends first).
    template <typename Drive>
    void watch_while(const Program& p, Seen& seen, std::chrono::milliseconds quiet, Drive drive) {
        program_watch::Follow how;
        how.busy = [&seen] {
            ++seen.asked;
            return seen.busy.load();
        };
        how.hand_over = [&seen] {
            ++seen.asked;
            if (seen.busy.load()) return false;
            if (seen.refusals.load() > 0) {
                --seen.refusals;
                return false;
            }
            ++seen.handed_over;
            return true;
        };
        how.take_back = [&seen] { ++seen.taken_back; };
        how.recheck = 5ms;
        how.quiet = quiet;
        how.check_limit = check_limit_;
        how.start = [&seen](const program_watch::ProgramFile& file) {
            seen.started_ino = file.opened.st_ino;
            if (seen.start_throws) {
                ++seen.started;
                throw std::runtime_error("start failed (test)");
            }
            const bool changed = ++seen.started <= seen.changed_starts;
            return program_watch::NotStarted{changed, "not started (test)"};
        };
        rt::Runtime runtime(2, 1);
        runtime.run([&]() -> asio::awaitable<int> {
            auto watch = [&]() -> asio::awaitable<void> {
                co_await program_watch::follow(p, how);
                seen.ended = true;
            };
            co_await (watch() || drive());
            co_return 0;
        }());
    }

    quor::UniqueFd running_;
    std::chrono::milliseconds check_limit_{5'000};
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

// The watch acts on a change only once nothing is busy, and then on what
// stands at the path at that moment: a new program is started, a removal
// ends the watch.
TEST_F(ProgramWatch, FollowsTheChangeOnceIdle) {
    struct Case {
        const char* name;
        std::function<void()> act;
        bool started;  // or the watch ended
    };
    const Case cases[] = {
        {"a new file renamed over it (a package upgrade)",
         [this] {
             put("prog.new", runnable);
             fs::rename(dir_ / "prog.new", dir_ / "prog");
         },
         true},
        {"removed (a package removal)", [this] { fs::remove(dir_ / "prog"); }, false},
        {"removed, then written anew in place",
         [this] {
             fs::remove(dir_ / "prog");
             put("prog", runnable);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Program p = install("v1");
        Seen seen;
        seen.busy = true;
        watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
            // Nothing is asked before the file changes.
            co_await rt::sleep_for(50ms);
            EXPECT_EQ(seen.asked.load(), 0);
            c.act();
            // Asked twice while busy: noticed, and still waiting.
            const auto asked_twice = [&] { return seen.asked.load() >= 2; };
            const bool noticed = co_await until(asked_twice);
            EXPECT_TRUE(noticed);
            EXPECT_EQ(seen.started.load(), 0);
            EXPECT_FALSE(seen.ended.load());
            seen.busy = false;
            const auto acted = [&] { return seen.started.load() > 0 || seen.ended.load(); };
            const bool acted_on = co_await until(acted);
            EXPECT_TRUE(acted_on);
        });
        EXPECT_EQ(seen.started.load(), c.started ? 1 : 0);
        EXPECT_EQ(seen.ended.load(), !c.started);
        fs::remove_all(dir_ / "prog");
    }
}

// A new file that is no program that runs is not started: the watch says
// why and goes on, and starts the next complete program put there.
TEST_F(ProgramWatch, DoesNotStartAFileThatCannotRun) {
    std::string third_of_a_program;
    {
        std::ifstream in("/bin/true", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        third_of_a_program = all.str().substr(0, all.str().size() / 3);
    }
    // Puts prog.new in place of prog in one step: a folder trades places
    // with the file, so that the path is never empty.
    const auto swap_in = [this] {
        const fs::path next = dir_ / "prog.new", path = dir_ / "prog";
        if (!fs::is_directory(next) && !fs::is_directory(path)) return fs::rename(next, path);
        ASSERT_EQ(::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE), 0);
    };
    const auto next_program = [&] {
        put("prog.new", runnable);
        swap_in();
    };
    struct Case {
        const char* name;
        std::function<void()> bad;  // leaves a bad prog.new
        const char* reason;
        std::function<void()> mend;  // leaves a program at prog
    };
    const Case cases[] = {
        {"a complete copy that is not executable",
         [&] { put("prog.new", runnable, fs::perms(0644)); }, "Permission denied",
         [&] { fs::permissions(dir_ / "prog", fs::perms(0755)); }},
        {"a folder", [&] { fs::create_directory(dir_ / "prog.new"); }, "not a regular file",
         [&] {
             fs::remove(dir_ / "prog.new");  // the old file, traded for the folder
             next_program();
         }},
        {"a FIFO that nobody writes", [&] { ASSERT_EQ(::mkfifo((dir_ / "prog.new").c_str(), 0755), 0); },
         "not a regular file",
         [&] {
             // Frees a watch that waits to read it, so that this case fails
             // rather than hangs.
             quor::UniqueFd writer(::open((dir_ / "prog").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
             next_program();
         }},
        {"garbage after an ELF magic",
         [&] { put("prog.new", "\x7f" "ELF" + std::string(4096, '\x5a')); }, "cannot be started: Exec format error",
         next_program},
        {"the first third of a program", [&] { put("prog.new", third_of_a_program); }, "", next_program},
        {"a program that does not tell its version", [&] { put("prog.new", "#!/bin/sh\nexit 0\n"); },
         "asked its version, did not tell it", next_program},
        {"a program that fails", [&] { put("prog.new", "#!/bin/sh\nexit 3\n"); },
         "asked its version, ended with status 3", next_program},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Program p = install("v1");
        Seen seen;
        LogCapture logs;
        const std::string refused = "warning quor_core::program_watch: not starting the new program file: " +
                                    p.path.string() + ": " + c.reason;
        watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
            c.bad();
            swap_in();
            const auto refused_it = [&] { return logs.count(refused) == 1; };
            const bool was_refused = co_await until(refused_it);
            EXPECT_TRUE(was_refused) << logs.text();
            EXPECT_EQ(seen.started.load(), 0);
            EXPECT_FALSE(seen.ended.load());
            c.mend();
            const auto started_it = [&] { return seen.started.load() == 1; };
            const bool was_started = co_await until(started_it);
            EXPECT_TRUE(was_started) << logs.text();
        });
        EXPECT_EQ(seen.started.load(), 1);
        EXPECT_FALSE(seen.ended.load());
        fs::remove_all(dir_ / "prog");
        fs::remove_all(dir_ / "prog.new");
    }
}

// A stand-in for a new quor-core that is slow to tell its version: it
// leaves "checking" in dir, then answers once "go" lies there.
std::string gated(const fs::path& dir) {
    return "#!/bin/sh\n: > '" + (dir / "checking").string() + "'\nwhile [ ! -e '" + (dir / "go").string() +
           "' ]; do sleep 0.01; done\necho 'quor-core 9.9.9 (protocol x; y)'\n";
}

// The start takes the very file that passed the check: one renamed over the
// path during the check is judged itself, and started only when it passes.
TEST_F(ProgramWatch, AFileRenamedOverItDuringTheCheckIsJudgedItself) {
    struct Case {
        const char* name;
        std::string during;   // renamed over the path while the first file is checked
        const char* refused;  // the second file's refusal, or nullptr when it is started
    };
    const Case cases[] = {
        {"a file that cannot run", "#!/bin/sh\nexit 3\n", "asked its version, ended with status 3"},
        {"another program", runnable, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Program p = install("v1");
        Seen seen;
        LogCapture logs;
        ino_t second = 0;
        watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
            put("prog.new", gated(dir_));
            fs::rename(dir_ / "prog.new", dir_ / "prog");
            const auto checking = [&] { return fs::exists(dir_ / "checking"); };
            const bool check_began = co_await until(checking);
            EXPECT_TRUE(check_began);
            put("prog.new", c.during);
            struct stat st {};
            EXPECT_EQ(::stat((dir_ / "prog.new").c_str(), &st), 0);
            second = st.st_ino;
            fs::rename(dir_ / "prog.new", dir_ / "prog");
            put("go", "", fs::perms(0644));
            const std::string refusal = std::string("not starting the new program file: ") + p.path.string() +
                                        ": " + (c.refused ? c.refused : "");
            const auto judged = [&] { return seen.started.load() > 0 || (c.refused && logs.count(refusal) == 1); };
            const bool was_judged = co_await until(judged);
            EXPECT_TRUE(was_judged) << logs.text();
        });
        EXPECT_EQ(seen.started.load(), c.refused ? 0 : 1) << logs.text();
        if (!c.refused) {
            EXPECT_EQ(seen.started_ino.load(), second);
        }
        EXPECT_FALSE(seen.ended.load());
        for (const char* name : {"prog", "checking", "go"}) fs::remove_all(dir_ / name);
    }
}

// Work that begins while the new file is checked holds its start: the watch
// waits for it to end, then judges the file again and starts it.
TEST_F(ProgramWatch, WorkThatBeganDuringTheCheckHoldsTheStart) {
    const Program p = install("v1");
    Seen seen;
    LogCapture logs;
    const std::string held = "work began while the new program file was checked";
    watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
        put("prog.new", gated(dir_));
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto checking = [&] { return fs::exists(dir_ / "checking"); };
        const bool check_began = co_await until(checking);
        EXPECT_TRUE(check_began);
        seen.busy = true;  // an offer accepted meanwhile
        put("go", "", fs::perms(0644));
        const auto held_it = [&] { return logs.count(held) == 1; };
        const bool was_held = co_await until(held_it);
        EXPECT_TRUE(was_held) << logs.text();
        EXPECT_EQ(seen.started.load(), 0);
        const int asked = seen.asked.load();
        const auto asked_again = [&] { return seen.asked.load() >= asked + 2; };
        const bool still_waiting = co_await until(asked_again);
        EXPECT_TRUE(still_waiting);
        EXPECT_EQ(seen.started.load(), 0);
        seen.busy = false;
        const auto started_it = [&] { return seen.started.load() == 1; };
        const bool was_started = co_await until(started_it);
        EXPECT_TRUE(was_started);
    });
    EXPECT_EQ(seen.started.load(), 1);
    // Taken off work once, for the one start, and given it back after it failed.
    EXPECT_EQ(seen.handed_over.load(), 1);
    EXPECT_EQ(seen.taken_back.load(), 1);
}

// A start postponed again and again by work that begins in the moment
// before it: the file that passed its check, still standing there
// unchanged, is not asked its version again.
TEST_F(ProgramWatch, APostponedStartChecksTheFileOnce) {
    const Program p = install("v1");
    Seen seen;
    seen.refusals = 5;
    const fs::path runs = dir_ / "runs";
    watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
        put("prog.new", "#!/bin/sh\necho run >> '" + runs.string() + "'\n" + std::string(runnable).substr(10));
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto started = [&] { return seen.started.load() == 1; };
        const bool was_started = co_await until(started);
        EXPECT_TRUE(was_started);
    });
    EXPECT_EQ(seen.refusals.load(), 0);
    EXPECT_EQ(seen.started.load(), 1);
    std::ifstream in(runs);
    int checks = 0;
    for (std::string line; std::getline(in, line);) ++checks;
    EXPECT_EQ(checks, 1) << "the new file was asked its version again";
}

// A start that throws still gives the agent its work back.
TEST_F(ProgramWatch, AStartThatThrowsGivesTheWorkBack) {
    const Program p = install("v1");
    Seen seen;
    seen.start_throws = true;
    watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
        put("prog.new", runnable);
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto ended = [&] { return seen.started.load() == 1; };
        std::ignore = co_await until(ended);  // the watch ends by the exception, which cancels this
    });
    EXPECT_EQ(seen.started.load(), 1);
    EXPECT_EQ(seen.handed_over.load(), 1);
    EXPECT_EQ(seen.taken_back.load(), 1);
}

// A stop while a new file is checked (the watch is cancelled) ends the
// program being asked its version at once, rather than at the check's limit.
TEST_F(ProgramWatch, AStopEndsTheCheckAtOnce) {
    const Program p = install("v1");
    Seen seen;
    LogCapture logs;
    check_limit_ = 120s;
    const fs::path pid_file = dir_ / "pid";
    watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
        put("prog.new", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n" + gated(dir_).substr(10));
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto checking = [&] { return fs::exists(dir_ / "checking"); };
        const bool check_began = co_await until(checking);
        EXPECT_TRUE(check_began);
    });
    EXPECT_EQ(logs.count("not starting the new program file"), 0) << logs.text();
    EXPECT_EQ(seen.started.load(), 0);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the program asked its version still runs";
}

// A start that fails leaves the agent as it was; the same file is not tried
// again, the next one is.
TEST_F(ProgramWatch, GoesOnAfterAFailedStart) {
    const Program p = install("v1");
    Seen seen;
    LogCapture logs;
    const std::string failed = "starting " + p.path.string() + " failed: not started (test); going on";
    watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
        put("prog.new", runnable);
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto failed_once = [&] { return logs.count(failed) == 1; };
        const bool start_failed = co_await until(failed_once);
        EXPECT_TRUE(start_failed) << logs.text();
        put("prog.new", runnable);
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto started_twice = [&] { return seen.started.load() == 2; };
        const bool next_started = co_await until(started_twice);
        EXPECT_TRUE(next_started);
    });
    EXPECT_EQ(seen.started.load(), 2);
    EXPECT_EQ(logs.count(failed), 2);
}

// A start that finds the file changed since its check (a write in place
// after it) does not count as tried: the file is judged again and started.
TEST_F(ProgramWatch, AFileThatChangedAsItWasStartedIsJudgedAgain) {
    const Program p = install("v1");
    Seen seen;
    seen.changed_starts = 1;
    LogCapture logs;
    watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
        put("prog.new", runnable);
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto started_twice = [&] { return seen.started.load() == 2; };
        const bool judged_again = co_await until(started_twice);
        EXPECT_TRUE(judged_again) << logs.text();
    });
    EXPECT_EQ(logs.count("program file " + p.path.string() + " changed as it was started; judging it again"), 1)
        << logs.text();
}

// What a child of this test reports: its exit status and all it wrote.
struct ChildOutcome {
    int status = -1;  // the exit status, or -1 when it did not exit
    std::string out;
};

// Runs body in a child whose standard output and error go to a pipe.
template <typename Body>
ChildOutcome in_child(Body body) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::_exit(body());
    }
    ::close(out[1]);
    ChildOutcome got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) got.status = WEXITSTATUS(status);
    return got;
}

// The file is started only as it was checked: a change between the check
// and the start, however late, is found by the start's last step.
TEST_F(ProgramWatch, RestartStartsOnlyTheFileAsItWasChecked) {
    struct Case {
        const char* name;
        std::function<void()> after_check;
        int status;  // 7: the checked file ran; 42: the start said it changed; 43: a stop came first
        bool stopping = false;
    };
    const Case cases[] = {
        {"unchanged", [] {}, 7},
        {"written in place through its path",
         [this] { std::ofstream(dir_ / "prog", std::ios::app) << "exit 9\n"; }, 42},
        {"written in place through a hard link",
         [this] {
             fs::create_hard_link(dir_ / "prog", dir_ / "link");
             std::ofstream(dir_ / "link", std::ios::app) << "exit 9\n";
         },
         42},
        {"another file renamed over it",
         [this] {
             put("prog.new", "#!/bin/sh\nexit 9\n");
             fs::rename(dir_ / "prog.new", dir_ / "prog");
         },
         42},
        {"unchanged, after a stop signal", [] {}, 43, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("prog", "#!/bin/sh\nexit 7\n");
        const auto got = in_child([&] {
            auto file = program_watch::open_program(dir_ / "prog");
            if (!file) return 3;
            c.after_check();
            const Program p{dir_ / "prog", 0, 0, {"prog"}};
            const std::function<bool()> may_start = [&] { return !c.stopping; };
            const auto failed = program_watch::restart(p, *file, may_start);
            std::fputs(failed.reason.c_str(), stderr);
            return failed.changed ? 42 : failed.stopping ? 43 : 4;
        });
        EXPECT_EQ(got.status, c.status) << got.out;
        fs::remove_all(dir_ / "prog");
        fs::remove_all(dir_ / "link");
    }
}

// A program file that its user may run but not read (mode 0711, another
// user's file) is checked and started as any other.
TEST_F(ProgramWatch, AProgramThatMayBeRunButNotReadIsFollowed) {
    fs::copy_file(QUOR_CORE_EXE, dir_ / "prog");
    const bool root = ::geteuid() == 0;
    // Root reads whatever it likes: the child becomes another user. Anyone
    // else cannot read their own file of mode 0111.
    fs::permissions(dir_ / "prog", fs::perms(root ? 0711 : 0111));
    fs::permissions(dir_, fs::perms(0755));
    const auto got = in_child([&] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        if (::open((dir_ / "prog").c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 11;
        auto file = program_watch::open_program(dir_ / "prog");
        if (!file) {
            std::fputs(file.error().c_str(), stderr);
            return 12;
        }
        if (auto runs = program_watch::check_runs(*file, 60s); !runs) {
            std::fputs(runs.error().c_str(), stderr);
            return 13;
        }
        const Program p{dir_ / "prog", 0, 0, {"prog", "version"}};
        const std::function<bool()> may_start = [] { return true; };
        std::fputs(program_watch::restart(p, *file, may_start).reason.c_str(), stderr);
        return 14;
    });
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out.rfind("quor-core ", 0), 0u) << got.out;
}

// While the journal of an unfinished update lies in the folder, the new
// program is not started; once it is gone, it is.
TEST_F(ProgramWatch, WaitsWhileAnUpdateIsUnfinished) {
    const Program p = install("v1");
    Seen seen;
    LogCapture logs;
    const std::string held = "program file " + p.path.string() + " changed while an update is unfinished";
    watch_while(p, seen, 200ms, [&]() -> asio::awaitable<void> {
        put(".update-journal", "replace prog\n", fs::perms(0644));
        put("prog.new", runnable);
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto held_it = [&] { return logs.count(held) >= 1; };
        const bool was_held = co_await until(held_it);
        EXPECT_TRUE(was_held) << logs.text();
        EXPECT_EQ(seen.started.load(), 0);
        fs::remove(dir_ / ".update-journal");
        const auto started_it = [&] { return seen.started.load() == 1; };
        const bool was_started = co_await until(started_it);
        EXPECT_TRUE(was_started);
    });
    EXPECT_EQ(seen.started.load(), 1);
}

// A change made before the watch began is judged after the same quiet time
// as any other: a file removed and written anew meanwhile is started, not
// taken for a removal.
TEST_F(ProgramWatch, AChangeFoundAtTheFirstLookWaitsForQuiet) {
    const Program p = install("v1");
    fs::remove(dir_ / "prog");
    Seen seen;
    // The quiet time is long beside the few steps before the new file is written.
    watch_while(p, seen, 2s, [&]() -> asio::awaitable<void> {
        co_await rt::sleep_for(20ms);
        put("prog.new", runnable);
        fs::rename(dir_ / "prog.new", dir_ / "prog");
        const auto acted = [&] { return seen.started.load() == 1 || seen.ended.load(); };
        const bool acted_on = co_await until(acted);
        EXPECT_TRUE(acted_on);
    });
    EXPECT_EQ(seen.started.load(), 1);
    EXPECT_FALSE(seen.ended.load());
}

}  // namespace
}  // namespace quor_core
