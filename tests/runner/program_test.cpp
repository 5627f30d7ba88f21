// The command line of quor-runner: modes, exact lines and exit statuses.
#include <gtest/gtest.h>

#include "child.h"

namespace {

// Runs the built runner with different command words and compares output, error text and exit
// status exactly. Status 0 goes with an answered query, 2 with a usage error, 3 with a refused job
// that was still answered, and 4 with an answer that could not be delivered. In run mode an answer
// is a pair of frames, a JSON header and a body, and the body is empty after a refusal.
const std::string runner = QUOR_RUNNER_EXE;
const std::string version_line =
    "quor-runner 0.2.1 (protocol quor.node.v1; BRELO-BUILD-INFO dev-trust=no channel=release)\n";
const std::string usage_line = "usage: quor-runner run|probe|version|capabilities\n";
const std::string bad_header_answer =
    R"({"ok":false,"error_code":"runtime_error","message":"bad request header","output_format":null,)"
    R"("units_device_milli":null,"backend":null})";

TEST(RunnerProgram, CommandWords) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Words must match exactly: another case, a trailing space or a single dash gives the usage
    // line on standard error and nothing on standard output. Extra words after a known one are
    // ignored.
    const Case cases[] = {
        {{"version"}, 0, version_line, ""},
        {{"--version"}, 0, version_line, ""},
        {{"version", "extra"}, 0, version_line, ""},
        {{"capabilities"}, 0, "{\"metal\":false}\n", ""},
        {{}, 2, "", usage_line},
        {{""}, 2, "", usage_line},
        {{"RUN"}, 2, "", usage_line},
        {{"Version"}, 2, "", usage_line},
        {{"-version"}, 2, "", usage_line},
        {{"run "}, 2, "", usage_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        std::vector<std::string> argv{runner};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto o = test_child::run(argv, "");
        EXPECT_EQ(o.exit_status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST(RunnerProgram, EmptyRequestIsAnsweredWithBothFrames) {
    for (const auto& argv : {std::vector<std::string>{runner, "run"}, {runner, "run", "extra"}}) {
        const auto o = test_child::run(argv, "");
        EXPECT_EQ(o.exit_status, 3);
        // Each frame has a 4-byte length prefix: 4 + 134 bytes of JSON, then 4 + 0 for the empty
        // body, make 142.
        ASSERT_EQ(o.out.size(), 142u);
        EXPECT_EQ(o.out, test_child::frame(bad_header_answer) + test_child::frame(""));
    }
}

// The runner starts and answers under a data limit far below what quor-core
// sets: nothing sizeable is allocated before main or before a job needs it.
TEST(RunnerProgram, StartsUnderA256MiBDataLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings do not fit a data limit";
#endif
    // 268435456 is 256 * 1024 * 1024 bytes. prlimit sets the limit and then executes the runner,
    // which has it from its first instruction.
    const std::string prlimit = "/usr/bin/prlimit", limit = "--data=268435456";
    const auto version = test_child::run({prlimit, limit, runner, "version"}, "");
    EXPECT_EQ(version.exit_status, 0) << version.err;
    EXPECT_EQ(version.out, version_line);
    const auto job = test_child::run({prlimit, limit, runner, "run"}, "");
    EXPECT_EQ(job.exit_status, 3) << job.err;
    EXPECT_EQ(job.out, test_child::frame(bad_header_answer) + test_child::frame(""));
}

TEST(RunnerProgram, ClosedAnswerPipeEndsWithStatusFour) {
    test_child::Options options;
    options.close_stdout_early = true;
    const auto o = test_child::run({runner, "run"}, "", options);
    // Writing to a closed pipe raises SIGPIPE, which ends a process by default. No signal here
    // means that the runner handled the failed write itself and chose its status.
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.exit_status, 4);
}

}  // namespace
