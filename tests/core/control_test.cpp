#include "core/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "temp_dir.h"

namespace quor_core::control {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string token = std::string(64, 'a');

// Echoes the method and parameters (and a repeat inside them); "fail"
// fails, "null" answers null.
Dispatcher echo() {
    return [](std::string method, Json params, std::optional<std::string> repeat) -> asio::awaitable<MethodResult> {
        if (method == "fail") co_return quor::Err(std::string("it failed"));
        if (method == "null") co_return Json(nullptr);
        Json out{{"method", method}, {"params", params}};
        if (repeat) out["repeat"] = *repeat;
        co_return out;
    };
}

std::string answer(const std::string& line) {
    rt::Runtime runtime(1, 1);
    std::string out;
    runtime.run([&]() -> asio::awaitable<int> {
        out = co_await answer_line(line, echo(), token);
        co_return 0;
    }());
    return out;
}

TEST(Control, Replies) {
    const std::string t = "\"token\":\"" + token + "\"";
    struct Case { const char* name; std::string line; std::string reply; };
    const Case cases[] = {
        {"params absent reach the method as null", "{\"id\":7," + t + ",\"method\":\"m\"}",
         R"({"id":7,"ok":true,"result":{"method":"m","params":null}})"},
        {"unknown members ignored", "{\"x\":[1],\"id\":1," + t + ",\"method\":\"m\",\"params\":{\"a\":\"é\"}}",
         R"({"id":1,"ok":true,"result":{"method":"m","params":{"a":"é"}}})"},
        {"largest id echoed", "{\"id\":18446744073709551615," + t + ",\"method\":\"null\"}",
         R"({"id":18446744073709551615,"ok":true,"result":null})"},
        {"method failure", "{\"id\":2," + t + ",\"method\":\"fail\"}", R"({"id":2,"ok":false,"error":"it failed"})"},
        {"carriage return before the line feed", "{\"id\":3," + t + ",\"method\":\"null\"}\r",
         R"({"id":3,"ok":true,"result":null})"},
        {"last character differs", "{\"id\":4,\"token\":\"" + std::string(63, 'a') + "b\",\"method\":\"m\"}",
         R"({"id":4,"ok":false,"error":"unauthorized"})"},
        {"one character short", "{\"id\":5,\"token\":\"" + std::string(63, 'a') + "\",\"method\":\"status\"}",
         R"({"id":5,"ok":false,"error":"unauthorized"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.line), c.reply + "\n");
    }
}

TEST(Control, BadRequests) {
    const std::string t = "\"token\":\"" + token + "\"";
    const std::string lines[] = {
        "",
        "   ",
        "[1]",
        "{\"id\":-1," + t + ",\"method\":\"m\"}",
        "{\"id\":1.5," + t + ",\"method\":\"m\"}",
        "{\"id\":1,\"id\":2," + t + ",\"method\":\"m\"}",
        "{" + t + ",\"method\":\"m\"}",
        "{\"id\":1,\"token\":5,\"method\":\"m\"}",
        "{\"id\":1," + t + ",\"method\":\"m\"} {}",
        "\xEF\xBB\xBF{\"id\":1," + t + ",\"method\":\"m\"}",
        "{\"id\":1," + t + ",\"method\":\"m\"}" + std::string("\0xyz{[", 6),
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        const auto reply = Json::parse(answer(line));
        EXPECT_EQ(reply["id"], 0);
        EXPECT_EQ(reply["ok"], false);
        const auto error = reply["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with("bad request: ")) << error;
        EXPECT_TRUE(std::regex_search(error, std::regex("line [0-9]+, column [0-9]+"))) << error;
    }
}

// A key repeated inside params is the method's to judge: the request is
// answered with its own id; a member repeated directly in params is left out.
TEST(Control, RepeatsInsideParamsReachTheMethod) {
    const std::string t = "\"token\":\"" + token + "\"";
    struct Case {
        const char* name;
        std::string params;
        std::string reply;
    };
    const Case cases[] = {
        {"member of params", R"({"a":1,"b":2,"a":3})",
         R"({"id":7,"ok":true,"result":{"method":"m","params":{"b":2},"repeat":"duplicate key \"a\" at line 1, column )" +
             std::to_string(t.size() + 47) + R"("}})"},
        {"deeper inside params", R"({"s":[{"d":1,"d":2}],"b":2})",
         R"({"id":7,"ok":true,"result":{"method":"m","params":{"b":2,"s":[{"d":2}]},"repeat":"duplicate key \"d\" at line 1, column )" +
             std::to_string(t.size() + 47) + R"("}})"},
        {"inside an ignored member", R"({"b":2})", R"({"id":7,"ok":true,"result":{"method":"m","params":{"b":2}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string extra = std::string(c.name) == "inside an ignored member" ? R"(,"x":{"k":1,"k":2})" : "";
        EXPECT_EQ(answer("{\"id\":7," + t + ",\"method\":\"m\",\"params\":" + c.params + extra + "}"),
                  c.reply + "\n");
    }
    // The request's own members still may not repeat, even beside a repeat in params.
    const auto reply = Json::parse(answer("{\"id\":7," + t + R"(,"params":{"a":1,"a":2},"method":"m","method":"n"})"));
    EXPECT_EQ(reply["id"], 0);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("bad request: duplicate key \"method\" at line 1, column "))
        << reply;
}

// The reader's description names the fault and its place, and never repeats
// a long number.
TEST(Control, BadRequestTexts) {
    const std::string t = "\"token\":\"" + token + "\"";
    struct Case {
        const char* name;
        std::string line;
        std::string error;
    };
    const Case cases[] = {
        {"number past the double range", "{\"id\":1," + t + ",\"method\":\"m\",\"params\":1e400}",
         "bad request: parse error at line 1, column " + std::to_string(t.size() + 36) + ": number overflow"},
        {"long number past the range", "{\"id\":" + std::string(400, '9') + "e999}",
         "bad request: parse error at line 1, column 410: number overflow"},
        {"byte-order mark", "\xEF\xBB\xBF{\"id\":1," + t + ",\"method\":\"m\"}",
         "bad request: parse error at line 1, column 1: byte-order mark"},
        {"NUL after the object", "{}" + std::string("\0", 1), "bad request: parse error at line 1, column 3: NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = Json::parse(answer(c.line));
        EXPECT_EQ(reply["id"], 0);
        EXPECT_EQ(reply["error"], c.error);
    }
}

// Runs serve_conn on one end of a socket pair while a client thread writes
// input, closes its sending side and reads everything back.
std::string converse(const std::string& input) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string output;
    std::thread client([&] {
        std::size_t off = 0;
        while (off < input.size()) {
            const ssize_t n = ::send(sv[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server closed: stop writing
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(sv[1], SHUT_WR);
        char buf[4096];
        for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
        ::close(sv[1]);
    });
    rt::Runtime runtime(1, 1);
    runtime.run([&]() -> asio::awaitable<int> {
        co_await serve_conn(quor::UniqueFd(sv[0]), echo(), std::make_shared<const std::string>(token));
        co_return 0;
    }());
    client.join();
    return output;
}

std::string request(int id, const std::string& method = "null") {
    return "{\"id\":" + std::to_string(id) + ",\"token\":\"" + token + "\",\"method\":\"" + method + "\"}";
}

TEST(Control, ConnectionLines) {
    // Two requests in one write, an empty line, then a last line without a line feed.
    const std::string out = converse(request(1) + "\n" + request(2) + "\r\n\n" + request(3));
    std::istringstream in(out);
    std::vector<Json> replies;
    for (std::string line; std::getline(in, line);) replies.push_back(Json::parse(line));
    ASSERT_EQ(replies.size(), 4u) << out;
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[1]["id"], 2);
    EXPECT_EQ(replies[2]["id"], 0);  // the empty line
    EXPECT_EQ(replies[3]["id"], 3);
}

TEST(Control, LineLimit) {
    const std::string req = request(9);
    std::string at_limit = req.substr(0, req.size() - 1) + std::string(line_limit_bytes - req.size(), ' ') + "}";
    ASSERT_EQ(at_limit.size(), line_limit_bytes);
    EXPECT_EQ(converse(at_limit + "\n"), "{\"id\":9,\"ok\":true,\"result\":null}\n");
    // One byte more and no line feed: closed without a reply.
    EXPECT_EQ(converse(at_limit + " " + "\n" + request(1) + "\n"), "");
}

// Parameters nested far beyond the reader's limit, in one line under the line
// limit: a bad request, and the connection goes on to the next line.
TEST(Control, DeeplyNestedParamsAreABadRequest) {
    const std::string deep = "{\"id\":1,\"token\":\"" + token + "\",\"method\":\"m\",\"params\":" +
                             std::string(65000, '[') + std::string(65000, ']') + "}";
    ASSERT_LT(deep.size(), line_limit_bytes);
    std::istringstream in(converse(deep + "\n" + request(2) + "\n"));
    std::vector<Json> replies;
    for (std::string line; std::getline(in, line);) replies.push_back(Json::parse(line));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["id"], 0);
    EXPECT_TRUE(replies[0]["error"].get<std::string>().starts_with("bad request: ")) << replies[0];
    EXPECT_EQ(replies[1]["id"], 2);
    EXPECT_EQ(replies[1]["ok"], true);
}

TEST(Control, NotUtf8ClosesWithoutReply) {
    EXPECT_EQ(converse("{\"id\":1,\"x\":\"\xff\"}\n" + request(2) + "\n"), "");
}

class BindDir : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        ::chmod(dir_.c_str(), 0755);  // bind narrows it
    }
    const Env env_{{{"USER", "root"}}};
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(Control, EndpointName) {
    EXPECT_EQ(endpoint_name(Env{}), "brelo-core-04f8996da763.sock");
    EXPECT_EQ(endpoint_name(Env({{"USER", "root"}})), "brelo-core-4813494d137e.sock");
    EXPECT_EQ(endpoint_name(Env({{"USERNAME", ""}, {"USER", "root"}})), "brelo-core-e3b0c44298fc.sock");
    EXPECT_EQ(endpoint_name(Env({{"USERNAME", "\xff"}, {"USER", "root"}})), "brelo-core-4813494d137e.sock");
}

// The token file is replaced whole: a reader that opened the old one keeps
// reading all of it, and a loose old mode does not carry over.
TEST_F(BindDir, TokenFileIsReplacedNotRewritten) {
    write("control.token", std::string(64, 'f'));
    ASSERT_EQ(::chmod((dir_ / "control.token").c_str(), 0644), 0);
    std::ifstream old_reader(dir_ / "control.token");
    auto token = write_token(dir_);
    ASSERT_TRUE(token) << token.error().text();
    const std::string seen_by_old((std::istreambuf_iterator<char>(old_reader)), {});
    EXPECT_EQ(seen_by_old, std::string(64, 'f'));
    EXPECT_EQ(read("control.token"), *token);
    EXPECT_EQ(mode_of(dir_ / "control.token"), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "control.token.tmp"));
}

TEST_F(BindDir, FilesAndModes) {
    auto first = bind(dir_, env_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(mode_of(dir_), 0700u);
    const auto sock = dir_ / "brelo-core-4813494d137e.sock";
    EXPECT_TRUE(fs::is_socket(sock));
    EXPECT_EQ(mode_of(sock), 0600u);
    EXPECT_EQ(mode_of(dir_ / "control.token"), 0600u);
    std::ifstream in(dir_ / "control.token");
    const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(on_disk, first->token);
    EXPECT_TRUE(std::regex_match(on_disk, std::regex("[0-9a-f]{64}")));

    // A second agent finds the first answering and changes nothing.
    auto second = bind(dir_, env_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another Brelo Compute agent is already running");
    EXPECT_TRUE(fs::is_socket(sock));

    // Once the first has gone, its socket is stale: the next start replaces it and the token.
    first->listener.reset();
    auto third = bind(dir_, env_);
    ASSERT_TRUE(third) << third.error();
    EXPECT_NE(third->token, first->token);
}

TEST_F(BindDir, WhatLiesAtTheSocketPath) {
    const auto sock = dir_ / "brelo-core-4813494d137e.sock";
    std::ofstream(sock) << "plain file";
    auto over_file = bind(dir_, env_);
    ASSERT_TRUE(over_file) << over_file.error();
    over_file->listener.reset();
    fs::remove(sock);
    fs::create_directory(sock);
    auto over_dir = bind(dir_, env_);
    ASSERT_FALSE(over_dir);
    EXPECT_NE(over_dir.error().find("Address already in use"), std::string::npos) << over_dir.error();
}

TEST_F(BindDir, PathTooLongForASocket) {
    const auto deep = dir_ / std::string(100, 'd');
    fs::create_directory(deep);
    auto r = bind(deep, env_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("File name too long"), std::string::npos) << r.error();
}

// An accept loop with a small cap on a bound socket, run on a runtime of its
// own, and a method "hold" that stays in the middle of its call until the
// test lets every hold go.
class Capped : public BindDir {
protected:
    static constexpr std::size_t cap = 2;

    void SetUp() override {
        BindDir::SetUp();
        auto bound = bind(dir_, env_);
        ASSERT_TRUE(bound) << bound.error();
        token_ = bound->token;
        path_ = dir_ / endpoint_name(env_);
        server_ = std::thread([this, listener = std::move(bound->listener)]() mutable { run(std::move(listener)); });
    }

    void TearDown() override {
        release_holds();
        stopped_ = true;
        stop_.notify_waiters();
        if (server_.joinable()) server_.join();
        BindDir::TearDown();
    }

    void run(quor::UniqueFd listener) {
        rt::Runtime runtime(2, 1);
        runtime.run([&]() -> asio::awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            rt::spawn(ex, serve_with(std::move(listener), holding(), std::make_shared<const std::string>(token_), cap),
                      asio::detached);
            const auto* stopped = &stopped_;
            auto ended = [stopped] { return stopped->load(); };
            co_await stop_.wait_until(ended);
            co_return 0;
        }());
    }

    Dispatcher holding() {
        return [this](std::string method, Json, std::optional<std::string>) -> asio::awaitable<MethodResult> {
            if (method == "hold") {
                {
                    std::lock_guard lock(mu_);
                    ++holds_started_;
                }
                started_.notify_all();
                const auto* released = &released_;
                auto let_go = [released] { return released->load(); };
                co_await release_.wait_until(let_go);
            }
            co_return Json(method);
        };
    }

    // Waits (generously) until n holds are in the middle of their call.
    void wait_holds(int n) {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(started_.wait_for(lock, std::chrono::seconds(60), [&] { return holds_started_ >= n; }))
            << holds_started_ << " holds started, not " << n;
    }

    void release_holds() {
        released_ = true;
        release_.notify_waiters();
    }

    // A client connection; a read that waits more than a minute fails.
    quor::UniqueFd dial() const {
        quor::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        const timeval limit{60, 0};
        EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        return fd;
    }

    std::string request(int id, const std::string& method) const {
        return "{\"id\":" + std::to_string(id) + ",\"token\":\"" + token_ + "\",\"method\":\"" + method + "\"}\n";
    }

    static void send_line(const quor::UniqueFd& fd, const std::string& line) {
        ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    }

    // What the server sends up to a line feed, and whether the connection
    // ended there instead; "waited a minute" when neither came.
    struct Heard {
        std::string bytes;
        bool ended = false;
    };
    static Heard hear(const quor::UniqueFd& fd) {
        Heard h;
        char c;
        for (;;) {
            const ssize_t n = ::recv(fd.get(), &c, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                h.ended = true;
                return h;
            }
            if (n < 0) {
                ADD_FAILURE() << "waited a minute: " << std::strerror(errno);
                return h;
            }
            h.bytes.push_back(c);
            if (c == '\n') return h;
        }
    }

    std::string reply(int id, const std::string& result) const {
        return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":\"" + result + "\"}\n";
    }

    void expect_answered(const quor::UniqueFd& fd, int id) {
        send_line(fd, request(id, "ping"));
        const auto h = hear(fd);
        EXPECT_EQ(h.bytes, reply(id, "ping"));
    }

    static void expect_ended_unanswered(const quor::UniqueFd& fd) {
        const auto h = hear(fd);
        EXPECT_TRUE(h.ended);
        EXPECT_EQ(h.bytes, "");
    }

    std::string token_;
    fs::path path_;
    std::thread server_;
    std::atomic<bool> stopped_{false};
    rt::Notify stop_;
    std::mutex mu_;
    std::condition_variable started_;
    int holds_started_ = 0;
    std::atomic<bool> released_{false};
    rt::Notify release_;
};

// Connections are accepted in the order they were made, each idle until its
// first line: the third ends the first, and the second stays.
TEST_F(Capped, OverTheCapTheConnectionIdleLongestEnds) {
    const auto first = dial();
    const auto second = dial();
    const auto third = dial();
    expect_answered(third, 3);
    expect_ended_unanswered(first);
    expect_answered(second, 2);
}

// A connection in the middle of a method is not the one ended, though it is
// the oldest, and its reply still arrives.
TEST_F(Capped, AConnectionInAMethodIsKept) {
    const auto holding = dial();
    send_line(holding, request(1, "hold"));
    wait_holds(1);
    const auto idle = dial();
    const auto fresh = dial();
    expect_answered(fresh, 3);
    expect_ended_unanswered(idle);
    release_holds();
    EXPECT_EQ(hear(holding).bytes, reply(1, "hold"));
}

// With every open connection in a method a new one is closed unanswered;
// the loop goes on accepting once they are idle again.
TEST_F(Capped, WhenEveryConnectionIsBusyTheNewOneIsRefused) {
    const auto a = dial();
    const auto b = dial();
    send_line(a, request(1, "hold"));
    send_line(b, request(2, "hold"));
    wait_holds(2);
    const auto refused = dial();
    expect_ended_unanswered(refused);
    release_holds();
    EXPECT_EQ(hear(a).bytes, reply(1, "hold"));
    EXPECT_EQ(hear(b).bytes, reply(2, "hold"));
    // Each falls idle just after its reply is written, a moment the client
    // cannot see: until then a new connection is still refused.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int id = 4;; ++id) {
        const auto later = dial();
        const std::string line = request(id, "ping");
        std::ignore = ::send(later.get(), line.data(), line.size(), MSG_NOSIGNAL);  // fails when refused
        const auto h = hear(later);
        if (!h.ended) {
            EXPECT_EQ(h.bytes, reply(id, "ping"));
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no connection admitted once the holds ended";
    }
}

}  // namespace
}  // namespace quor_core::control
