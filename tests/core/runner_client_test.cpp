#include "core/runner_client.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "runner/accel/pack.h"
#include "tests/core/log_capture.h"
#include "tests/core/temp_dir.h"

namespace quor_core {

void PrintTo(const RunError& e, std::ostream* os) { *os << e.text(); }

namespace {

namespace fs = std::filesystem;
using quor_sandbox::SandboxLevel;

const fs::path helper = SANDBOX_HELPER_EXE;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

SandboxLevel confined_level() {
    return quor_sandbox::unix::userns_available() ? SandboxLevel::LinuxUserns : SandboxLevel::LinuxSeccompLandlock;
}

ipc::RunRequest sample_request() {
    RunModel m;
    m.manifest_cose = {0xd2, 0x84, 0x43};
    m.dir = fs::path("/data/models/ab\xff");
    m.hash[0] = 0xab;
    m.hash[31] = 0x01;
    return runner_client::make_request({0x01, 0x02, 0x03, 0x04}, m, "audio/flac;rate=16000;channels=1", std::nullopt);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(RunnerClientRequest, DocumentInProtocolOrder) {
    auto r = sample_request();
    EXPECT_EQ(runner_client::request_json(r),
              R"({"keyset_b64":"AQIDBA==","manifest_b64":"0oRD","expected_model_hash_hex":")"
              "ab000000000000000000000000000000000000000000000000000000000000" R"(01","model_dir":"/data/models/ab)"
              "\xEF\xBF\xBD" R"(","input_format":"audio/flac;rate=16000;channels=1","max_output_bytes":67108864})");
    r.language = "de-AT";
    EXPECT_NE(runner_client::request_json(r).find(R"("max_output_bytes":67108864,"language":"de-AT"})"),
              std::string::npos);
}

TEST(RunnerClientResponse, StrictReading) {
    struct Case {
        const char* doc;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"ok":true,"error_code":null,"message":null,"output_format":"t","units_device_milli":7,"backend":"b"})", ""},
        {R"({"ok":false,"error_code":"bundle_invalid"})", ""},
        {R"({"ok":false,"ok":true})", "struct RunResponse: not a JSON text"},
        {R"({"error_code":null})", "struct RunResponse: missing field ok"},
        {R"({"ok":"yes"})", "struct RunResponse: ok must be a boolean"},
        {R"({"ok":true,"message":3})", "struct RunResponse: message must be a string or null"},
        {R"({"ok":true,"units_device_milli":-1})",
         "struct RunResponse: units_device_milli must be an unsigned integer or null"},
        {R"([true])", "struct RunResponse: expected an object"},
        {R"({"ok":true} x)", "struct RunResponse: not a JSON text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const auto r = runner_client::parse_response(bytes(c.doc));
        if (*c.error == '\0') {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    const auto full = runner_client::parse_response(bytes(cases[0].doc));
    EXPECT_TRUE(full->ok && full->output_format == "t" && full->units_device_milli == 7u && full->backend == "b");
}

TEST(RunnerClientText, LossyUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xe2\x82", "\xEF\xBF\xBD"},                                // cut sequence: one replacement
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(runner_client::lossy_utf8(in), out);
}

struct StubCase {
    const char* mode;
    std::size_t input_bytes;
    RunError::Kind kind;
    std::string message;  // Failed, InputRejected, BundleInvalid
};

// Runners that answer well and badly: the mapping of each, and nothing of a
// failed exchange left behind (no process, no descriptor).
TEST(RunnerClientExchange, AnswersAndFaultsMapped) {
    const std::string quoted = "S" + std::string(65535, 'e');
    const StubCase cases[] = {
        {"input_rejected", 10, RunError::Kind::InputRejected, "too short"},
        {"bundle_invalid", 10, RunError::Kind::BundleInvalid, ""},
        {"sandbox_error", 10, RunError::Kind::Failed, "landlock unavailable"},
        {"no_answer", 10, RunError::Kind::Failed, "pipe: failed to fill whole buffer; exit Ok(5); stub: no model here"},
        {"big_stderr_fail", 10, RunError::Kind::Failed, "pipe: failed to fill whole buffer; exit Ok(6); " + quoted},
        {"big_answer", 10, RunError::Kind::Failed, "pipe: frame exceeds limit; exit Ok(0); "},
        {"big_output", 10, RunError::Kind::Failed, "pipe: frame exceeds limit; exit Ok(0); "},
        {"garbage", 10, RunError::Kind::Failed, "pipe: struct RunResponse: not a JSON text; exit Ok(0); "},
        {"repeated_key", 10, RunError::Kind::Failed, "pipe: struct RunResponse: not a JSON text; exit Ok(0); "},
        {"close_stdin", 1 << 20, RunError::Kind::Failed, "pipe: Broken pipe; exit Ok(0); "},
    };
    const auto fds_before = open_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto r = runner_client::run_blocking(helper, {{{"HELPER_MODE", c.mode}}, RunnerClient::data_limit_bytes},
                                                   sample_request(), std::vector<std::uint8_t>(c.input_bytes, 'i'),
                                                   Preempt());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (RunError{c.kind, c.message}));
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(open_descriptors(), fds_before);
    }
    EXPECT_EQ(RunError::bundle_invalid("").text(), "bundle invalid: ");
    EXPECT_EQ(RunError::failed("x").text(), "runner failed: x");
}

TEST(RunnerClientExchange, SuccessCarriesTheAnswer) {
    // The stub echoes the request as its output.
    auto r = runner_client::run_blocking(helper, {{{"HELPER_MODE", "ok"}}, RunnerClient::data_limit_bytes},
                                         sample_request(), bytes("input"), Preempt());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(text(r->output), runner_client::request_json(sample_request()));
    EXPECT_EQ(r->output_format, "text/plain");
    EXPECT_EQ(r->units_device_milli, 1234u);
    EXPECT_EQ(r->backend, "stub-cpu");
    EXPECT_EQ(r->sandbox, confined_level());

    // A megabyte of standard error does not hold the runner up.
    r = runner_client::run_blocking(helper, {{{"HELPER_MODE", "big_stderr"}}, RunnerClient::data_limit_bytes},
                                    sample_request(), bytes("echo me"), Preempt());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(text(r->output), "echo me");
}

// Waits until the stub has reached its hang, then fires.
TEST(RunnerClientExchange, PreemptionBeforeAndDuring) {
    Preempt early;
    early.fire();
    // Nothing is started: the program does not even exist.
    auto r = runner_client::run_blocking("/nonexistent/quor-runner", {}, sample_request(), {}, early);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RunError::preempted());

    char tmpl[] = "/tmp/quor-preempt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path fifo = fs::path(tmpl) / "reached";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* mode : {"hang_after_answer", "hang"}) {
        SCOPED_TRACE(mode);
        Preempt p;
        auto run = std::async(std::launch::async, [&] {
            return runner_client::run_blocking(
                helper, {{{"HELPER_MODE", mode}, {"HELPER_FIFO", fifo.string()}}, RunnerClient::data_limit_bytes},
                sample_request(), bytes("in"), p);
        });
        std::ifstream(fifo).get();  // the stub answered (or not) and now hangs
        p.fire();
        const auto out = run.get();
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), RunError::preempted());
        p.fire();  // the slot is empty now: nothing happens
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
    fs::remove_all(tmpl);
}

// Runners that leave a process behind (the stub's fork modes), as code that
// escaped the runner's filter could.
class RunnerClientLeftBehind : public TempDir {
protected:
    struct Outcome {
        bool in_time = false;   // the exchange ended within a minute
        bool outlived = false;  // the process left behind still ran after it
        std::optional<quor::Result<RunOutput, RunError>> result;
    };

    // One exchange with the stub in mode. If it has not ended after a minute
    // the process left behind is ended, which ends the exchange; after the
    // exchange it is ended in any case, so that it outlives no test.
    Outcome exchange(const char* mode) {
        const fs::path pid_file = dir_ / "left-behind";
        auto run = std::async(std::launch::async, [&] {
            return runner_client::run_blocking(
                helper, {{{"HELPER_MODE", mode}, {"HELPER_PID_FILE", pid_file.string()}}, RunnerClient::data_limit_bytes},
                sample_request(), bytes("in"), Preempt());
        });
        Outcome o;
        o.in_time = run.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
        const pid_t left = std::atoi(read("left-behind").c_str());
        if (!o.in_time) end_process(left);
        o.result.emplace(run.get());
        o.outlived = o.in_time && end_process(left);
        return o;
    }

    // Kills the process listed as id if it still runs (a zombie has ended);
    // whether it ran.
    static bool end_process(pid_t id) {
        if (id <= 0) return false;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        const bool ran = ::poll(&p, 1, 0) == 0;
        if (ran) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
        return ran;
    }
};

// In a PID namespace of its own the runner takes what it started with it:
// nothing outlives the exchange, and a process holding its standard error
// does not hold the exchange.
TEST_F(RunnerClientLeftBehind, ProcessesDieWithTheRunner) {
    if (!quor_sandbox::unix::pidns_available()) GTEST_SKIP() << "no PID namespaces here";
    for (const char* mode : {"fork_linger", "fork_hold_stderr"}) {
        SCOPED_TRACE(mode);
        const auto o = exchange(mode);
        EXPECT_TRUE(o.in_time);
        EXPECT_FALSE(o.outlived);
        ASSERT_TRUE(o.result->ok()) << o.result->error().text();
        EXPECT_EQ(text((*o.result)->output), read("left-behind"));
    }
}

// Without namespaces a process the runner started can live on holding the
// runner's standard error; the exchange still ends, with the answer, soon
// after the runner has been reaped. The outer case builds a system that
// forbids user namespaces (as the sandbox's fallback test does).
TEST_F(RunnerClientLeftBehind, HeldStandardErrorDoesNotHoldTheExchange) {
    if (std::getenv("RUNNER_CLIENT_NO_NAMESPACES") != nullptr) {
        ASSERT_FALSE(quor_sandbox::unix::userns_available());
        const auto o = exchange("fork_hold_stderr");
        EXPECT_TRUE(o.in_time);
        EXPECT_TRUE(o.outlived);  // nothing takes it with the runner here
        ASSERT_TRUE(o.result->ok()) << o.result->error().text();
        EXPECT_EQ(o.result->value().sandbox, SandboxLevel::LinuxSeccompLandlock);
        return;
    }
    if (!quor_sandbox::unix::userns_available()) GTEST_SKIP() << "no user namespaces here to forbid";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "RUNNER_CLIENT_NO_NAMESPACES=1 unshare -rm sh -c "
                            "'echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\" "
                            "--gtest_filter=RunnerClientLeftBehind.HeldStandardErrorDoesNotHoldTheExchange' '" +
                            self + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

class RunnerClientPack : public TempDir {};

TEST_F(RunnerClientPack, PackCheckedForEveryOnnxRun) {
    const auto pack = accel::ort_pack();
    ASSERT_TRUE(pack.has_value());
    fs::create_directory(dir_ / "bad");
    for (const auto& f : pack->files) write("bad/" + f.name, "not the pinned file");
    LogCapture log;
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(runner_client::runtime_sandbox("onnxruntime", std::nullopt), Env{});
    EXPECT_EQ(runner_client::runtime_sandbox("quortensor", fs::path(QUOR_ORT_PACK)), Env{});
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(runner_client::runtime_sandbox("onnxruntime", fs::path(QUOR_ORT_PACK)),
              (Env{{"QUOR_ORT_PACK_DIR", QUOR_ORT_PACK}}));
    EXPECT_EQ(runner_client::runtime_sandbox("onnxruntime", dir_ / "bad"), Env{});
    EXPECT_EQ(log.count("runtime pack at " + (dir_ / "bad").string() + " not used: runtime pack file " +
                        pack->files[0].name + " does not match its pinned SHA-256"),
              1);
}

boost::asio::awaitable<int> run_echo(const RunnerClient* client, RunModel model) {
    std::vector<std::uint8_t> keyset = {9, 9};
    auto r = co_await client->run(keyset, model, "application/vnd.quor.embed-batch.v1+json", bytes("{}"),
                                  std::string("en"), Preempt());
    if (!r.ok()) co_return 1;
    const auto doc = nlohmann::json::parse(text(r->output));
    const bool as_sent = doc["keyset_b64"] == "CQk=" && doc["manifest_b64"] == "AQID" &&
                         doc["model_dir"] == "/models/x" && doc["language"] == "en";
    co_return as_sent && r->sandbox == confined_level() ? 0 : 2;
}

// The asynchronous run from a runtime with several workers: the request is
// built from the model, the answer comes back on the caller's executor.
TEST_F(RunnerClientPack, AsyncRunThroughTheClient) {
    fs::create_symlink(helper, dir_ / "stub-ok");
    const RunnerClient client(dir_ / "stub-ok", std::nullopt);
    RunModel model;
    model.manifest_cose = {1, 2, 3};
    model.dir = "/models/x";
    model.runtime = "onnxruntime";
    rt::Runtime runtime(4, 2);
    EXPECT_EQ(runtime.run(run_echo(&client, model)), 0);
}

}  // namespace
}  // namespace quor_core
