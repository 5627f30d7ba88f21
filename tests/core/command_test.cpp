/*
 * Runs real shell commands through quor::command::run and checks what comes back: captured output
 * with an exit status, or a Failure with a kind and a text. The cases cover what a child inherits,
 * how the time and output limits act, and how a failed start differs from death by a signal. The
 * last test covers find_program, which searches a PATH-like list for a file that can be run.
 */
#include "core/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/fixture_tree.h"

namespace {

namespace fs = std::filesystem;
using quor::command::Failure;
using namespace std::chrono_literals;

// The program path and argv[0] are given separately; error texts begin with the latter, as in "sh:
// timed out".
auto sh(const std::string& script, std::chrono::milliseconds limit = 5000ms, std::size_t out_limit = 1 << 16) {
    return quor::command::run("/bin/sh", {"sh", "-c", script}, limit, out_limit);
}

TEST(Command, CapturesOutputAndExitStatus) {
    // Standard error is not part of out, and a nonzero exit status is still a result, not a
    // Failure.
    auto r = sh("echo hello; echo oops >&2; exit 3");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "hello\n");
    EXPECT_EQ(r->exit_status, 3);
}

TEST(Command, ChildSeesEmptyInputAndOnlyTheStandardDescriptors) {
    // A descriptor this process leaves open across exec must still not reach the child.
    const int leaky = ::fcntl(STDERR_FILENO, F_DUPFD, 57);
    // F_DUPFD picks the lowest free number from 57 up and leaves close-on-exec unset, so exec
    // alone would pass the descriptor on.
    ASSERT_GE(leaky, 57);
    // cat ends at once only if standard input is empty; otherwise its text would show in the
    // output or it would wait until the time limit.
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(leaky) + " && echo leaked; cat; echo end";
    auto r = sh(probe);
    ::close(leaky);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "end\n");
}

TEST(Command, SigpipeIsAtItsDefaultInTheChild) {
    ::signal(SIGPIPE, SIG_IGN);  // as the agent sets it
    // An ignored signal stays ignored across exec, so the child gets the default only if it is
    // restored before exec. grep inherits the shell's setting and prints its own mask.
    auto r = sh("grep SigIgn /proc/self/status");
    ::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(r) << r.error().text;
    // The mask is hexadecimal with signal n at bit n - 1; with SIGPIPE as 13, that is 0x1000.
    const auto mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Command, HangIsKilledAtTheBound) {
    // exec makes sleep the direct child, so no shell stands between it and the kill.
    auto r = sh("exec sleep 600", 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::timed_out);
    EXPECT_EQ(r.error().text, "sh: timed out");
}

TEST(Command, ExitedChildWhoseHelperKeepsOutputOpenIsNotWaitedFor) {
    // The background sleep inherits the output pipe, so waiting for end of file would run into the
    // 5 s limit instead of returning the finished shell's result.
    auto r = sh("(sleep 600 &) ; echo done", 5000ms);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "done\n");
}

TEST(Command, OutputBeyondTheBoundIsDropped) {
    // The pipeline's status is that of tr. Status 0 shows the output was still drained past the
    // first 1,000 bytes; otherwise tr would block or fail on a closed pipe.
    auto r = sh("head -c 200000 /dev/zero | tr '\\0' x", 5000ms, 1000);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, std::string(1000, 'x'));
    EXPECT_EQ(r->exit_status, 0);
}

TEST(Command, FailuresToStartAndSignals) {
    auto missing = quor::command::run("/nonexistent/tool", {"tool"}, 1000ms, 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Failure::Kind::start);
    EXPECT_EQ(missing.error().text, "tool: No such file or directory");
    // $$ is the shell's own process id, so the direct child dies by the signal and has no exit
    // status to report.
    auto killed = sh("kill -9 $$");
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().kind, Failure::Kind::signalled);
}

TEST(Command, FindProgramInPath) {
    quor_test::FixtureTree tree;
    tree.put("a/tool", "#!/bin/sh\n");
    tree.put("b/tool", "#!/bin/sh\n");
    tree.put("c/tool", "not executable");
    tree.dir("d/tool");
    // Only these two become executable; c/tool stays a plain file and d/tool is a directory, so
    // the search must pass over both.
    for (const char* d : {"a/tool", "b/tool"}) fs::permissions(tree.root() / d, fs::perms::owner_all);
    const auto a = (tree.root() / "a").string(), b = (tree.root() / "b").string();
    const auto c = (tree.root() / "c").string(), d = (tree.root() / "d").string();
    // List order decides, not the alphabet: d holds only a directory, then b comes before a.
    EXPECT_EQ(quor::command::find_program("tool", d + ":" + b + ":" + a), tree.root() / "b/tool");
    EXPECT_EQ(quor::command::find_program("tool", c + ":" + a), tree.root() / "a/tool");
    EXPECT_EQ(quor::command::find_program("tool", c), std::nullopt);
    EXPECT_EQ(quor::command::find_program("tool", ""), std::nullopt);
    // A name with a slash is taken as a path, so the empty list does not matter.
    EXPECT_EQ(quor::command::find_program("/bin/sh", ""), fs::path("/bin/sh"));
    // With no list at all a default search applies, unlike the empty list above, which finds
    // nothing.
    EXPECT_EQ(quor::command::find_program("sh", std::nullopt), fs::path("/bin/sh"));
}

}  // namespace
