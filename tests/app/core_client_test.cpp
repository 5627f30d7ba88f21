// The control client: socket name and data directory rules, the request line,
// reply interpretation over an in-memory socket pair, the token read afresh,
// and ensure_running against the real quor-core in a temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "app/core_client.h"
#include "app/i18n.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using Json = nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

// Runs one awaitable to completion on an io_context with four worker threads.
void run_all(asio::io_context& io) {
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
    for (auto& w : workers) w.join();
}

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>& out) {
    out.emplace(co_await std::move(a));
}

template <typename T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, store(std::move(a), out), asio::detached);
    run_all(io);
    return std::move(*out);
}

// Runs one awaitable on one thread for at most limit; nullopt when it has not
// finished by then.
template <typename T>
std::optional<T> run_within(asio::awaitable<T> a, std::chrono::seconds limit) {
    std::optional<T> out;
    asio::io_context io;
    asio::co_spawn(io, store(std::move(a), out), asio::detached);
    io.run_for(limit);
    return out;
}

core_client::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quor-app-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(CoreClient, SocketName) {
    struct Case { const char* name; std::map<std::string, std::string> env; const char* want; };
    const Case cases[] = {
        {"neither set", {}, "brelo-core-04f8996da763.sock"},
        {"USERNAME empty", {{"USERNAME", ""}, {"USER", "x"}}, "brelo-core-e3b0c44298fc.sock"},
        {"USERNAME wins", {{"USERNAME", "user"}, {"USER", ""}}, "brelo-core-04f8996da763.sock"},
        {"USER alone", {{"USER", ""}}, "brelo-core-e3b0c44298fc.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core_client::socket_name(env_of(c.env)), c.want);
    }
    // A USERNAME that is not UTF-8 is skipped in favour of USER.
    ::setenv("USERNAME", "\xff", 1);
    ::setenv("USER", "user", 1);
    EXPECT_EQ(core_client::socket_name(), "brelo-core-04f8996da763.sock");
}

TEST(CoreClient, DataDirectory) {
    struct Case { const char* name; std::map<std::string, std::string> env; std::string want; };
    const std::string id = core_client::data_dir(env_of({{"HOME", "/h"}})).filename();
    const Case cases[] = {
        {"explicit", {{"QUOR_DATA_DIR", "/d"}, {"HOME", "/h"}}, "/d"},
        {"explicit empty", {{"QUOR_DATA_DIR", ""}, {"HOME", "/h"}}, ""},
        {"xdg", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "/x/" + id},
        {"xdg relative", {{"HOME", "/h"}, {"XDG_DATA_HOME", "x"}}, "/h/.local/share/" + id},
        {"home", {{"HOME", "/h"}}, "/h/.local/share/" + id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core_client::data_dir(env_of(c.env)).string(), c.want);
    }
}

TEST(CoreClient, RequestLine) {
    EXPECT_EQ(core_client::request_line(0, "status", nullptr, "tok"),
              "{\"id\":0,\"method\":\"status\",\"params\":null,\"token\":\"tok\"}\n");
    EXPECT_EQ(core_client::request_line(18446744073709551615ull, "pause", Json{{"minutes", 60}}, "t\"q"),
              "{\"id\":18446744073709551615,\"method\":\"pause\",\"params\":{\"minutes\":60},\"token\":\"t\\\"q\"}\n");
}

// The agent side of one exchange: reads the request line, writes reply bytes
// and closes (or, with keep_open, leaves the connection open after them).
asio::awaitable<core_client::CallResult> exchange(std::string reply) {
    auto ex = co_await asio::this_coro::executor;
    local::socket client(ex), agent(ex);
    asio::local::connect_pair(client, agent);
    std::string got;
    auto agent_side = [&agent, &got, reply]() -> asio::awaitable<void> {
        co_await asio::async_read_until(agent, asio::dynamic_buffer(got), '\n', asio::use_awaitable);
        co_await asio::async_write(agent, asio::buffer(reply), asio::use_awaitable);
        agent.close();
    };
    std::optional<core_client::CallResult> result;
    auto client_side = [&client, &result]() -> asio::awaitable<void> {
        result.emplace(co_await core_client::roundtrip(client, "{\"id\":0}\n"));
    };
    co_await (agent_side() && client_side());
    EXPECT_EQ(got, "{\"id\":0}\n");
    co_return std::move(*result);
}

TEST(CoreClient, RoundtripReplies) {
    struct Case { const char* name; std::string reply; bool ok; std::string want; };
    const std::string agent_error = "The Brelo Compute agent reported an error";
    const Case cases[] = {
        {"result", "{\"id\":0,\"ok\":true,\"result\":{\"a\":1}}\n", true, "{\"a\":1}"},
        {"only ok", "{\"id\":0,\"ok\":true}\n", true, "null"},
        {"ok with error", "{\"ok\":true,\"error\":\"x\"}\n", true, "null"},
        {"crlf", "{\"ok\":true,\"result\":5}\r\n", true, "5"},
        {"no line end", "{\"ok\":true,\"result\":[1]}", true, "[1]"},
        {"second line ignored", "{\"ok\":true,\"result\":1}\n{\"ok\":false}\n", true, "1"},
        {"agent error", "{\"id\":9,\"ok\":false,\"error\":\"unauthorized\"}\n", false, "unauthorized"},
        {"ok as text", "{\"ok\":\"true\",\"result\":1}\n", false, agent_error},
        {"array", "[1,2]\n", false, agent_error},
        {"number", "7\n", false, agent_error},
        {"empty object", "{}\n", false, agent_error},
        {"error not text", "{\"ok\":false,\"error\":5}\n", false, agent_error},
        {"closed silently", "", false, "The Brelo Compute agent closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(exchange(c.reply));
        ASSERT_EQ(r.ok(), c.ok);
        EXPECT_EQ(c.ok ? r->dump() : r.error(), c.want);
    }
    // Texts from the JSON reader and the UTF-8 check: failures, not agent errors.
    for (std::string bad : {"\n", "{\"ok\":tru\n", "{\"ok\":true,\"result\":\"\xff\"}\n"}) {
        SCOPED_TRACE(bad);
        auto r = run(exchange(bad));
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error(), agent_error);
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(CoreClient, TokenReadAfreshAndIdsCounted) {
    TempDir dir;
    ::setenv("QUOR_DATA_DIR", dir.path.c_str(), 1);
    ::unsetenv("USERNAME");
    ::unsetenv("USER");
    core_client::reset_next_id();
    // No token: no id taken, even with a socket in place.
    auto r = run(core_client::call("status", nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The Brelo Compute agent is not running");
    EXPECT_EQ(core_client::next_id_peek(), 0u);

    // A fake agent that answers each connection with the line it received.
    asio::io_context io;
    local::acceptor acceptor(io, local::endpoint((dir.path / "brelo-core-04f8996da763.sock").string()));
    auto echo = [&acceptor]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto conn = co_await acceptor.async_accept(asio::use_awaitable);
            std::string line;
            co_await asio::async_read_until(conn, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
            line.pop_back();
            const std::string reply = Json{{"ok", true}, {"result", line}}.dump() + "\n";
            co_await asio::async_write(conn, asio::buffer(reply), asio::use_awaitable);
        }
    };
    asio::co_spawn(io, echo(), asio::detached);
    std::thread agent([&] { io.run(); });

    write_file(dir.path / "control.token", "first\n");
    r = run(core_client::call("status", nullptr));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "{\"id\":0,\"method\":\"status\",\"params\":null,\"token\":\"first\"}");
    write_file(dir.path / "control.token", "  second \r\n");  // a restarted agent's new token
    r = run(core_client::call("pause", Json{{"minutes", 60}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "{\"id\":1,\"method\":\"pause\",\"params\":{\"minutes\":60},\"token\":\"second\"}");
    agent.join();
    acceptor.close();

    // Nobody listens any more: the connect fails, but the id was taken.
    r = run(core_client::call("status", nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The Brelo Compute agent is not running");
    EXPECT_EQ(core_client::next_id_peek(), 3u);
}

// ---- ensure_running in a folder of the test's own making.

// A file of /proc/<pid>; empty when the process has ended meanwhile (any
// process of the machine may end between the listing and the read).
std::string proc_file(const fs::path& process, const char* name) {
    const int fd = ::open((process / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : out;
}

// Processes whose command line mentions folder (the agents started there).
std::vector<pid_t> processes_in(const fs::path& folder) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (proc_file(e.path(), "cmdline").find(folder.string()) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// Zombie children of this process.
int zombie_children() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_file(e.path(), "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') ++n;
    }
    return n;
}

struct AgentFolder : TempDir {
    fs::path data = path / "data";
    fs::path app = path / "app";
    AgentFolder() {
        fs::create_directories(app);
        ::setenv("QUOR_DATA_DIR", data.c_str(), 1);
        ::unsetenv("USERNAME");
        ::unsetenv("USER");
    }
    ~AgentFolder() {
        for (pid_t pid : processes_in(path)) ::kill(pid, SIGKILL);
    }
    // A started agent has a minute to answer (a loaded machine may take
    // seconds to start one under the sanitizers).
    core_client::StartOptions options(std::chrono::milliseconds interval = std::chrono::milliseconds(200)) {
        core_client::StartOptions o;
        o.probe_interval = interval;
        o.probes = static_cast<int>(std::chrono::milliseconds(std::chrono::minutes(1)) / interval);
        o.own_exe = [exe = app / "quor-app"]() -> quor::Result<fs::path, std::string> { return exe; };
        return o;
    }
};

// Two overlapping starts while the agent is down: one agent is started, both
// calls succeed, and nothing is left as a zombie.
void overlapping_starts(AgentFolder& f) {
    asio::io_context io;
    std::optional<quor::Result<void, std::string>> ra, rb;
    asio::co_spawn(io, store(core_client::ensure_running(f.options()), ra), asio::detached);
    asio::co_spawn(io, store(core_client::ensure_running(f.options()), rb), asio::detached);
    run_all(io);
    ASSERT_TRUE(ra && rb);
    EXPECT_TRUE(ra->ok()) << ra->error();
    EXPECT_TRUE(rb->ok()) << rb->error();
    EXPECT_EQ(processes_in(f.path).size(), 1u);
    EXPECT_EQ(zombie_children(), 0);
    // It answers, so a further start starts nothing.
    auto rc = run(core_client::ensure_running(f.options()));
    EXPECT_TRUE(rc.ok());
    ASSERT_EQ(processes_in(f.path).size(), 1u);
    // Its own session: a terminal's Ctrl-C on quor-app does not reach it.
    const pid_t agent = processes_in(f.path).at(0);
    EXPECT_EQ(::getsid(agent), agent);
}

TEST(CoreClient, OverlappingStartsStartOneStandIn) {
    AgentFolder f;
    fs::copy_file(std::string(QUOR_SOURCE_DIR) + "/tests/app/fixtures/stand_in_agent.py", f.app / "quor-core");
    overlapping_starts(f);
    std::ifstream log(f.app / "starts.log");
    std::string first, second;
    EXPECT_TRUE(std::getline(log, first));
    EXPECT_FALSE(std::getline(log, second));
}

#ifdef QUOR_CORE_PATH
TEST(CoreClient, OverlappingStartsStartOneRealAgent) {
    AgentFolder f;
    fs::create_symlink(QUOR_CORE_PATH, f.app / "quor-core");
    // The probe is "status"; an agent whose method table lacks it refuses
    // every probe, and no start can succeed.
    {
        AgentFolder probe;
        fs::create_symlink(QUOR_CORE_PATH, probe.app / "quor-core");
        auto o = probe.options(std::chrono::milliseconds(20));
        std::ignore = run(core_client::ensure_running(o));
        auto r = run(core_client::call("status", nullptr));
        if (!r.ok() && r.error() == "unknown method status") GTEST_SKIP() << "this quor-core has no status method yet";
        ::setenv("QUOR_DATA_DIR", f.data.c_str(), 1);
    }
    overlapping_starts(f);
}
#endif

TEST(CoreClient, MissingAgentProgram) {
    AgentFolder f;
    auto r = run(core_client::ensure_running(f.options()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not start the Brelo Compute agent (\u2068" + (f.app / "quor-core").string() +
                             "\u2069): \u2068No such file or directory\u2069");
    EXPECT_EQ(zombie_children(), 0);
}

TEST(CoreClient, AgentThatNeverAnswers) {
    AgentFolder f;
    write_file(f.app / "quor-core", "#!/bin/sh\nwhile :; do sleep 1; done\n");
    ::chmod((f.app / "quor-core").c_str(), 0755);
    auto o = f.options(std::chrono::milliseconds(10));
    o.probes = 50;  // it never answers: the limit is the outcome
    auto r = run(core_client::ensure_running(o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The Brelo Compute agent did not start");
    EXPECT_EQ(processes_in(f.path).size(), 1u);  // left running
    EXPECT_EQ(zombie_children(), 0);
}

// An agent that takes every request and never answers (a stuck process): a
// start ends with the time-out text as soon as one probe's limit has passed,
// whether it found the agent there or started it, and starts no second one.
TEST(CoreClient, AgentThatTakesTheProbeAndStaysSilent) {
    AgentFolder f;
    fs::copy_file(std::string(QUOR_SOURCE_DIR) + "/tests/app/fixtures/fake_core.py", f.app / "quor-core");
    write_file(f.app / "scenario.json", R"({"status": {"hang": true}})");
    auto o = f.options();  // a minute of probes: only the silent probe can end it sooner
    o.probe_limit = std::chrono::milliseconds(500);
    const std::string silent = "The Brelo Compute agent did not answer in time";
    for (const char* found : {"down, then started", "there and silent"}) {
        SCOPED_TRACE(found);
        auto r = run_within(core_client::ensure_running(o), std::chrono::seconds(30));
        ASSERT_TRUE(r) << "the start did not end";
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), silent);
        std::ifstream log(f.app / "starts.log");
        EXPECT_EQ(std::count(std::istreambuf_iterator<char>(log), {}, '\n'), 1);
    }
    EXPECT_EQ(processes_in(f.path).size(), 1u);
    EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
