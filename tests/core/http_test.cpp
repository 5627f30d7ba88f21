// The HTTP client against a small scripted HTTP/1.1 server on loopback, run
// by four worker threads. The server records every request and whether the
// client closed the connection, so cancellation and time-outs are observed
// from the server's side.
#include "core/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/body_pump.h"
#include "core/runtime.h"

namespace quor_core::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Outcome = quor::Result<Response, Error>;

// One scripted HTTP/1.1 server. The script gets the connection's descriptor
// and the request's head and body; it writes whatever it likes and returns
// whether the connection may serve another request.
class TinyServer {
public:
    using Script = std::function<bool(int fd, const std::string& head, const std::string& body)>;

    explicit TinyServer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QUOR_CHECK(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        QUOR_CHECK(::listen(listen_fd_, 64) == 0);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~TinyServer() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        accept_thread_.join();
        for (auto& t : conns_) t.join();
    }

    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<std::string> heads() const {
        std::lock_guard l(mu_);
        return heads_;
    }
    std::vector<std::string> bodies() const {
        std::lock_guard l(mu_);
        return bodies_;
    }
    int connections() const { return connections_.load(); }
    int closed_by_client() const { return closed_by_client_.load(); }

    // Waits (at most 20 s) for pred; true when it held.
    template <typename P>
    static bool eventually(P pred) {
        for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
        return pred();
    }

    // Blocks until the client closes fd (or 20 s pass); records the close.
    void wait_for_close(int fd) {
        pollfd p{fd, POLLIN, 0};
        char c;
        while (::poll(&p, 1, 20'000) > 0) {
            if (::recv(fd, &c, 1, 0) <= 0) {
                ++closed_by_client_;
                return;
            }
        }
    }

    static void write_all(int fd, std::string_view s) {
        while (!s.empty()) {
            const auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    void accept_loop() {
        while (!stop_) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++connections_;
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                const auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    if (n == 0) ++closed_by_client_;
                    ::close(fd);
                    return;
                }
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            std::string head = buf.substr(0, end + 4);
            buf.erase(0, end + 4);
            std::size_t length = 0;
            if (auto p = lower(head).find("\ncontent-length:"); p != std::string::npos) {
                length = std::stoul(head.substr(p + 16));
            }
            while (buf.size() < length) {
                const auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            std::string body = buf.substr(0, std::min(length, buf.size()));
            buf.erase(0, body.size());
            {
                std::lock_guard l(mu_);
                heads_.push_back(head);
                bodies_.push_back(body);
            }
            if (!script_(fd, head, body)) break;
        }
        ::close(fd);
    }

    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    std::vector<std::thread> conns_;
    mutable std::mutex mu_;
    std::vector<std::string> heads_;
    std::vector<std::string> bodies_;
    std::atomic<int> connections_{0};
    std::atomic<int> closed_by_client_{0};
};

std::string answer(int status, std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Runs body on four worker threads with a fresh client.
template <typename F>
void with_client(ClientOptions opt, F body) {
    rt::Runtime rt(4, 1);
    auto made = make_client(std::move(opt));
    ASSERT_TRUE(made) << made.error().text;
    auto client = *made;
    auto r = rt.run([](std::shared_ptr<Transport> c, F f) -> asio::awaitable<int> {
        co_await f(*c);
        co_return 0;
    }(client, std::move(body)));
    EXPECT_EQ(r, std::optional<int>(0));
}

ClientOptions plain() {
    ClientOptions o;
    o.roots_pem = std::string();  // plain http only in these tests
    return o;
}

TEST(Http, AnswersAndRequestShapes) {
    TinyServer server([](int fd, const std::string& head, const std::string& body) {
        if (head.starts_with("GET /big")) TinyServer::write_all(fd, answer(200, std::string(2000, 'x')));
        else if (head.starts_with("GET /missing")) TinyServer::write_all(fd, answer(404, "<html>no</html>"));
        else TinyServer::write_all(fd, answer(200, "echo:" + body));
        return true;
    });
    struct Case {
        const char* name;
        Request req;
        std::uint16_t status;
        std::string body;
        std::optional<ErrorKind> error;
    };
    auto req = [&](std::string method, std::string path) {
        Request r;
        r.method = std::move(method);
        r.url = server.url(path);
        return r;
    };
    std::vector<Case> cases;
    cases.push_back({"plain GET", req("GET", "/a"), 200, "echo:", {}});
    {
        auto r = req("GET", "/missing");
        cases.push_back({"error status with its body", r, 404, "<html>no</html>", {}});
        r.read_error_body = false;
        cases.push_back({"error status, body left unread", r, 404, "", {}});
    }
    {
        auto r = req("GET", "/big");
        r.max_body_bytes = 2000;
        cases.push_back({"body at the cap", r, 200, std::string(2000, 'x'), {}});
        r.max_body_bytes = 1999;
        cases.push_back({"body over the cap", r, 0, "", ErrorKind::too_large});
    }
    {
        auto r = req("PUT", "/out");
        r.body = "payload";
        r.headers = {{"Content-Type", "application/x-test"}};
        cases.push_back({"PUT with a body", r, 200, "echo:payload", {}});
        auto p = req("POST", "/none");
        cases.push_back({"POST without a body", p, 200, "echo:", {}});
        auto bad = req("GET", "/x");
        bad.headers = {{"X-Bad", "a\r\nInjected: yes"}};
        cases.push_back({"line break in a header", bad, 0, "", ErrorKind::build});
    }
    with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
        // (No SCOPED_TRACE here: its record is per thread, and the task may
        // resume on another worker.)
        for (const auto& k : cases) {
            auto r = co_await c.send(k.req);
            if (k.error) {
                EXPECT_FALSE(r) << k.name;
                if (!r) {
                    EXPECT_EQ(r.error().kind, *k.error) << k.name << ": " << r.error().text;
                }
                continue;
            }
            EXPECT_TRUE(r) << k.name << ": " << (r ? "" : r.error().text);
            if (!r) continue;
            EXPECT_EQ(r->status, k.status) << k.name;
            EXPECT_EQ(r->body, k.body) << k.name;
        }
    });
    const auto heads = server.heads();
    ASSERT_GE(heads.size(), 6u);
    for (const auto& h : heads) {
        EXPECT_NE(h.find("User-Agent: brelo-core/0.2.1\r\n"), std::string::npos) << h;
        EXPECT_EQ(h.find("Expect:"), std::string::npos) << h;
    }
    const auto put = std::find_if(heads.begin(), heads.end(), [](auto& h) { return h.starts_with("PUT /out"); });
    ASSERT_NE(put, heads.end());
    EXPECT_NE(put->find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_NE(put->find("Content-Type: application/x-test\r\n"), std::string::npos);
    const auto post = std::find_if(heads.begin(), heads.end(), [](auto& h) { return h.starts_with("POST /none"); });
    ASSERT_NE(post, heads.end());
    EXPECT_NE(post->find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(post->find("Content-Type"), std::string::npos) << "no content type without a body";
}

TEST(Http, OnlyHttpAndHttpsForRequestsAndRedirects) {
    TinyServer server([](int fd, const std::string& head, const std::string&) {
        if (head.starts_with("GET /to-file")) {
            TinyServer::write_all(fd, answer(302, "", "Location: file:///etc/passwd\r\n"));
        } else if (head.starts_with("GET /to-ftp")) {
            TinyServer::write_all(fd, answer(302, "", "Location: ftp://127.0.0.1/x\r\n"));
        } else if (head.starts_with("GET /hop")) {
            TinyServer::write_all(fd, answer(302, "", "Location: /landed\r\n"));
        } else {
            TinyServer::write_all(fd, answer(200, "landed"));
        }
        return true;
    });
    with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
        for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "/relative",
                                "FILE:///etc/hostname", "smb://127.0.0.1/share"}) {
            Request r;
            r.url = url;
            auto out = co_await c.send(r);
            EXPECT_FALSE(out) << url;
            if (out) co_return;
            EXPECT_EQ(out.error().kind, ErrorKind::refused) << url << ": " << out.error().text;
        }
        for (const char* path : {"/to-file", "/to-ftp"}) {
            Request r;
            r.url = server.url(path);
            auto out = co_await c.send(r);
            EXPECT_FALSE(out) << path;
            if (out) co_return;
            EXPECT_EQ(out.error().kind, ErrorKind::refused) << path << ": " << out.error().text;
        }
        Request hop;
        hop.url = server.url("/hop");
        auto followed = co_await c.send(hop);
        EXPECT_TRUE(followed && followed->status == 200 && followed->body == "landed");
        hop.follow_redirects = false;
        auto kept = co_await c.send(hop);
        EXPECT_TRUE(kept && kept->status == 302);
    });
}

// A server that reads the request and then says nothing until the client
// closes the connection.
TinyServer silent_server() {
    return TinyServer([](int, const std::string&, const std::string&) { return true; });
}

TEST(Http, CancellationAbortsTheTransferAndClosesItsConnection) {
    std::atomic<int> closed{0};
    TinyServer* self = nullptr;
    TinyServer server([&](int fd, const std::string&, const std::string&) {
        self->wait_for_close(fd);
        ++closed;
        return false;
    });
    self = &server;
    with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
        Request r;
        r.url = server.url("/hang");
        auto request_seen = [&]() -> asio::awaitable<void> {
            while (server.heads().empty()) co_await rt::sleep_for(5ms);
        };
        auto sending = c.send(r);
        auto seen = request_seen();
        auto raced = co_await (std::move(sending) || std::move(seen));
        EXPECT_EQ(raced.index(), 1u) << "the request was cancelled by the race";
        // The client keeps working after a cancellation.
        Request refused;
        refused.url = "file:///x";
        auto after = co_await c.send(refused);
        EXPECT_FALSE(after);
    });
    EXPECT_TRUE(TinyServer::eventually([&] { return closed.load() == 1; })) << "the server saw the connection close";
}

TEST(Http, TimeoutsAndTheStallRule) {
    std::atomic<int> closed{0};
    TinyServer* self = nullptr;
    TinyServer server([&](int fd, const std::string& head, const std::string&) {
        if (head.starts_with("GET /stall")) TinyServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
        self->wait_for_close(fd);
        ++closed;
        return false;
    });
    self = &server;
    with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
        Request total;
        total.url = server.url("/hang");
        total.total_timeout = 200ms;
        auto t = co_await c.send(total);
        EXPECT_FALSE(t);
            if (t) co_return;
        EXPECT_EQ(t.error().kind, ErrorKind::timeout) << t.error().text;

        Request stall;
        stall.url = server.url("/stall");
        // The clock of the stall rule starts with the request, so the limit
        // leaves a loaded machine's server thread ample time to send "half".
        stall.stall_timeout = 3s;
        std::string got;
        stall.sink = [&](std::span<const std::byte> b) {
            got.append(reinterpret_cast<const char*>(b.data()), b.size());
            return true;
        };
        auto s = co_await c.send(stall);
        EXPECT_FALSE(s);
            if (s) co_return;
        EXPECT_EQ(s.error().kind, ErrorKind::stalled) << s.error().text;
        EXPECT_EQ(got, "half");
    });
    EXPECT_TRUE(TinyServer::eventually([&] { return closed.load() == 2; }));
}

TEST(Http, TlsConnectTimeoutOnASilentServer) {
    auto server = silent_server();
    ClientOptions o;
    std::ifstream ca(QUOR_SOURCE_DIR "/tests/fixtures/test-operator/ca.pem");
    std::stringstream pem;
    pem << ca.rdbuf();
    o.roots_pem = pem.str();
    o.connect_timeout = 200ms;
    with_client(o, [&](Transport& c) -> asio::awaitable<void> {
        Request r;
        r.url = "https://127.0.0.1:" + server.url().substr(17);
        auto out = co_await c.send(r);
        EXPECT_FALSE(out);
            if (out) co_return;
        EXPECT_EQ(out.error().kind, ErrorKind::connect) << out.error().text;
    });
}

TEST(Http, SinkStopsOrThrowsAndManyRequestsRunAtOnce) {
    TinyServer server([](int fd, const std::string& head, const std::string&) {
        TinyServer::write_all(fd, answer(200, head.substr(4, head.find(' ', 4) - 4)));
        return true;
    });
    // A sink stops its transfer by answering false or by throwing; the
    // client goes on with the next request.
    const std::pair<BodySink, std::string> stoppers[] = {
        {[](std::span<const std::byte>) { return false; }, "transfer stopped by the receiver"},
        {[](std::span<const std::byte>) -> bool { throw std::runtime_error("disk on fire"); },
         "transfer stopped by the receiver: disk on fire"},
        {[](std::span<const std::byte>) -> bool { throw std::bad_alloc(); },
         "transfer stopped by the receiver: std::bad_alloc"},
        {[](std::span<const std::byte>) -> bool { throw 42; },
         "transfer stopped by the receiver: an unknown exception"},
    };
    with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
        for (const auto& [sink, text] : stoppers) {
            Request r;
            r.url = server.url("/sink");
            r.sink = sink;
            auto stopped = co_await c.send(r);
            EXPECT_FALSE(stopped) << text;
            if (!stopped) { EXPECT_EQ(stopped.error(), (Error{ErrorKind::aborted, text})); }
            Request next;
            next.url = server.url("/next");
            auto after = co_await c.send(next);
            EXPECT_TRUE(after && after->body == "/next") << "after: " << text;
        }

        std::atomic<int> good{0}, finished{0};
        auto ex = co_await asio::this_coro::executor;
        // Everything a request needs is a parameter, so it lives in the
        // coroutine's own frame: a lambda's captures would be read through the
        // lambda object, which ends with its loop iteration.
        const auto one = [](Transport& t, TinyServer& s, std::atomic<int>& ok, std::atomic<int>& ended,
                            int n) -> asio::awaitable<void> {
            Request q;
            q.url = s.url("/n" + std::to_string(n));
            auto a = co_await t.send(q);
            if (a && a->body == "/n" + std::to_string(n)) ++ok;
            ++ended;
        };
        for (int i = 0; i < 16; ++i)
            asio::co_spawn(asio::make_strand(ex), one(c, server, good, finished, i), asio::detached);
        while (finished.load() < 16) co_await rt::sleep_for(5ms);
        EXPECT_EQ(good.load(), 16);
    });
}

// Short requests back to back on kept-alive connections from several tasks
// at once: each request takes up a connection that the one before it has
// just left idle, while that socket's earlier waits may still be winding
// down. No request may sit until a timer of the client moves it on (the
// connect time-out, 10 s); the bound leaves a loaded machine ample room.
TEST(Http, RequestsOnKeptAliveConnectionsNeverWaitForATimer) {
    using Clock = std::chrono::steady_clock;
    constexpr int tasks = 16;
    constexpr int rounds = 300;
    TinyServer server([](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, answer(200, "ok"));
        return true;
    });
    std::vector<Clock::duration> longest(tasks, Clock::duration::zero());  // one slot per task
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    rt::Notify all_done;
    // Sends rounds requests one after the other; the number that failed.
    const auto one = [](Transport& c, std::string url, Clock::duration& slowest) -> asio::awaitable<int> {
        int failed = 0;
        for (int i = 0; i < rounds; ++i) {
            Request r;
            r.url = url;
            const auto began = Clock::now();
            auto a = co_await c.send(std::move(r));
            slowest = std::max(slowest, Clock::now() - began);
            if (!a || a->status != 200 || a->body != "ok") ++failed;
        }
        co_return failed;
    };
    with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto done = [&](std::exception_ptr e, int failed) {
            failures += e ? rounds : failed;
            ++finished;
            all_done.notify_waiters();
        };
        for (int t = 0; t < tasks; ++t) rt::spawn(ex, one(c, server.url("/keep"), longest[t]), done);
        const auto everyone = [&] { return finished.load() == tasks; };
        co_await all_done.wait_until(everyone);
    });
    EXPECT_EQ(failures.load(), 0);
    const auto slowest = std::chrono::duration_cast<std::chrono::milliseconds>(
        *std::max_element(longest.begin(), longest.end()));
    RecordProperty("requests", tasks * rounds);
    RecordProperty("longest_ms", static_cast<int>(slowest.count()));
    EXPECT_LT(slowest, 5s) << "of " << tasks * rounds << " requests, one waited " << slowest.count() << " ms";
    EXPECT_LT(server.connections(), tasks * rounds / 4) << "most requests went over a kept-alive connection";
}

// A listener whose accept queue is full: one connection waits in it, never
// accepted, so the SYN of any further connect is dropped and that connect
// stays in progress until the client gives it up.
class StuckListener {
public:
    // On the loopback address of family (AF_INET or AF_INET6), at port
    // (0: any). ok() is false when that address or port cannot be had.
    StuckListener(int family, std::uint16_t port) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_storage a{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            const int only = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
            a6.sin6_family = AF_INET6;
            a6.sin6_addr = in6addr_loopback;
            a6.sin6_port = htons(port);
            len = sizeof a6;
        } else {
            auto& a4 = reinterpret_cast<sockaddr_in&>(a);
            a4.sin_family = AF_INET;
            a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a4.sin_port = htons(port);
            len = sizeof a4;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(a).sin_port);
        filler_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }
    ~StuckListener() {
        if (filler_ >= 0) ::close(filler_);
        if (fd_ >= 0) ::close(fd_);
    }
    StuckListener(const StuckListener&) = delete;
    StuckListener& operator=(const StuckListener&) = delete;

    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
    bool ok_ = false;
};

std::string test_roots() {
    std::ifstream ca(QUOR_SOURCE_DIR "/tests/fixtures/test-operator/ca.pem");
    std::stringstream pem;
    pem << ca.rdbuf();
    return pem.str();
}

// Every way a connection attempt or a connection can end early, each
// followed by requests over fresh connections and over kept-alive ones. A
// socket the library gave up (and closed itself) leaves its descriptor
// number to the next socket, whose requests must not then sit until a timer
// of the library moves them on: the connect time-out, 10 s. The bound of 5 s
// leaves a loaded machine ample room.
TEST(Http, AConnectionAttemptGivenUpHoldsUpNoLaterRequest) {
    using Clock = std::chrono::steady_clock;
    // The answers come a moment after the request, when the client waits
    // for them rather than finding them already there.
    const auto kept_alive = [](int fd, const std::string&, const std::string&) {
        std::this_thread::sleep_for(20ms);
        TinyServer::write_all(fd, answer(200, "ok"));
        return true;
    };
    TinyServer dual(kept_alive);
    TinyServer fresh([](int fd, const std::string&, const std::string&) {
        std::this_thread::sleep_for(20ms);
        TinyServer::write_all(fd, answer(200, "ok", "Connection: close\r\n"));
        return false;
    });
    TinyServer cut([](int fd, const std::string& head, const std::string&) {
        if (head.starts_with("GET /reset")) {
            const linger abort_on_close{1, 0};  // the close sends a reset
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        } else {
            TinyServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
        }
        return false;
    });
    auto silent = silent_server();
    StuckListener stuck(AF_INET, 0);
    ASSERT_TRUE(stuck.ok());
    // localhost is ::1 first, then 127.0.0.1: where ::1 is stuck at the kept-alive
    // server's port, the IPv6 attempt loses to the IPv4 one.
    const auto dual_port = static_cast<std::uint16_t>(std::stoi(dual.url().substr(17)));
    StuckListener stuck6(AF_INET6, dual_port);

    const std::string stuck_url = "http://127.0.0.1:" + std::to_string(stuck.port()) + "/in";
    const std::string tls_url = "https://127.0.0.1:" + silent.url().substr(17);
    struct Row {
        const char* name;
        std::function<Request()> request;
        // How the request is given up: after this long, or after the server
        // took the connection; none: it ends by itself.
        std::optional<std::chrono::milliseconds> cancel_after{};
        bool cancel_once_accepted = false;
        bool succeeds = false;
        // It ends by itself as soon as the socket tells, not at a timer.
        bool prompt = false;
    };
    auto to = [](std::string url, std::optional<std::chrono::milliseconds> limit = {}) {
        return [url, limit] {
            Request r;
            r.url = url;
            r.total_timeout = limit;
            return r;
        };
    };
    std::vector<Row> rows = {
        {.name = "cancelled while connecting", .request = to(stuck_url), .cancel_after = 300ms},
        {.name = "connect timed out", .request = to(stuck_url)},
        {.name = "connect given up at the request's time limit", .request = to(stuck_url, 300ms)},
        {.name = "TLS handshake cancelled", .request = to(tls_url), .cancel_once_accepted = true},
        {.name = "response cut off mid-body", .request = to(cut.url("/half")), .prompt = true},
        {.name = "connection reset", .request = to(cut.url("/reset")), .prompt = true},
    };
    if (stuck6.ok()) {
        rows.push_back({.name = "IPv6 attempt lost to IPv4",
                        .request = to("http://localhost:" + std::to_string(dual_port) + "/dual"),
                        .succeeds = true,
                        .prompt = true});
    }

    // After each row, the first new socket is a connection that stays open
    // for the next requests: one server of its own for each row.
    std::vector<std::unique_ptr<TinyServer>> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) kept.push_back(std::make_unique<TinyServer>(kept_alive));

    auto opt = plain();
    opt.roots_pem = test_roots();
    opt.connect_timeout = 10s;
    // The row and how long its slowest follower took, by row.
    std::vector<std::pair<std::string, Clock::duration>> slowest;
    std::vector<std::string> wrong;
    with_client(opt, [&](Transport& c) -> asio::awaitable<void> {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const auto& row = rows[k];
            const int accepted = silent.connections();
            auto giving_up = [&]() -> asio::awaitable<void> {
                if (row.cancel_after) {
                    co_await rt::sleep_for(*row.cancel_after);
                } else if (row.cancel_once_accepted) {
                    while (silent.connections() == accepted) co_await rt::sleep_for(5ms);
                    co_await rt::sleep_for(100ms);  // the client hello is out
                } else {
                    co_await rt::sleep_for(60s);
                }
            };
            auto sending = c.send(row.request());
            auto given_up = giving_up();
            const auto sent = Clock::now();
            auto raced = co_await (std::move(sending) || std::move(given_up));
            const bool answered = raced.index() == 0 && std::get<0>(raced).ok();
            if (answered != row.succeeds) wrong.push_back(std::string(row.name) + ": answered " + (answered ? "yes" : "no"));
            if (row.prompt && Clock::now() - sent >= 5s) wrong.push_back(std::string(row.name) + ": ended at a timer");

            Clock::duration longest{};
            for (int i = 0; i < 12; ++i) {
                Request r;
                r.url = (i % 2 == 0 ? *kept[k] : fresh).url("/after");
                const auto began = Clock::now();
                auto a = co_await c.send(std::move(r));
                longest = std::max(longest, Clock::now() - began);
                if (!a || a->body != "ok") wrong.push_back(std::string(row.name) + ": a later request failed");
                if (Clock::now() - began >= 5s) break;  // the fault shows; the next rows would only repeat it
            }
            slowest.emplace_back(row.name, longest);
        }
    });
    for (const auto& w : wrong) ADD_FAILURE() << w;
    for (const auto& [name, longest] : slowest) {
        EXPECT_LT(longest, 5s) << "after \"" << name << "\" a request waited "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    }
    if (!stuck6.ok()) RecordProperty("dual_stack_row", "not run: no IPv6 loopback");
}

// The agent's client is made without an executor and tied to the runtime by
// its first request. A task that then blocks its thread (as a slow helper
// program's answer does) must hold up no transfer of another task.
TEST(Http, ATaskThatBlocksItsThreadHoldsUpNoTransfer) {
    TinyServer server([](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, answer(200, "ok"));
        return true;
    });
    rt::Runtime rt(4, 1);  // outlives the client, whose timers it runs
    auto made = make_client(plain());
    ASSERT_TRUE(made) << made.error().text;
    const std::shared_ptr<Transport> client = *made;
    std::atomic<bool> first_answered{false};
    std::promise<void> second_answered;
    std::shared_future<void> second_done = second_answered.get_future().share();
    // Sends the client's first request, then blocks its thread until the
    // other task's transfer completed: 0 when it did.
    const auto blocker = [](std::shared_ptr<Transport> c, std::string url, std::atomic<bool>& answered,
                            std::shared_future<void> done) -> asio::awaitable<int> {
        Request r;
        r.url = url;
        auto a = co_await c->send(r);
        answered = true;
        if (!a) co_return 1;
        co_return done.wait_for(60s) == std::future_status::ready ? 0 : 2;
    };
    const auto other = [](std::shared_ptr<Transport> c, std::string url, std::atomic<bool>& first,
                          std::promise<void>& answered) -> asio::awaitable<int> {
        while (!first.load()) co_await rt::sleep_for(5ms);
        Request r;
        r.url = url;
        auto a = co_await c->send(r);
        answered.set_value();
        co_return a && a->body == "ok" ? 0 : 1;
    };
    auto both = [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto first = rt::spawn(ex, blocker(client, server.url("/first"), first_answered, second_done),
                               asio::use_awaitable);
        auto second = rt::spawn(ex, other(client, server.url("/second"), first_answered, second_answered),
                                asio::use_awaitable);
        auto [a, b] = co_await (std::move(first) && std::move(second));
        co_return a * 10 + b;
    };
    EXPECT_EQ(rt.run(both()), std::optional<int>(0)) << "the second transfer waited for the blocked task";
}

// Short requests to url, answered "ok", one after the other and `pause`
// apart while more(i) says so: the longest goes to worst (an hour when one
// failed); then flag is set and n notified.
asio::awaitable<void> short_requests(Transport& t, std::string url, std::function<bool(int)> more,
                                     std::chrono::milliseconds pause, std::chrono::steady_clock::duration& worst,
                                     std::atomic<bool>& flag, rt::Notify& n) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; more(i); ++i) {
        Request r;
        r.url = url;
        const auto began = Clock::now();
        auto a = co_await t.send(std::move(r));
        worst = std::max(worst, Clock::now() - began);
        if (!a || a->body != "ok") worst = std::max<Clock::duration>(worst, 1h);
        co_await rt::sleep_for(pause);
    }
    flag = true;
    n.notify_waiters();
}

// A body sink that writes to a slow or stopped disk: its own transfer waits
// for it, and no other. Beside the sink, short requests keep their latency
// and a request's own 1 s limit fires on time; the held transfer still gets
// its whole body, in order, and its stall rule does not count the wait for
// the sink as the server's silence. The sink is held until the requests
// beside it are done, and longer than the stall rule (or 20 s at the most),
// so nothing here races a clock but the limits under test.
TEST(Http, ASlowSinkHoldsUpOnlyItsOwnTransfer) {
    using Clock = std::chrono::steady_clock;
    std::string big(8u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    TinyServer bulk([&](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, answer(200, big));
        return true;
    });
    TinyServer quick([](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, answer(200, "ok"));
        return true;
    });
    auto silent = silent_server();

    struct Row {
        const char* name;
        // How long one call of the sink takes while it is held: the first
        // call blocks until released, or every call takes this long.
        std::optional<std::chrono::milliseconds> per_call;
        // The held transfer's stall rule, and how long its sink is held at
        // the least: longer than the rule, which the wait must not trip.
        std::optional<std::chrono::milliseconds> stall{};
        std::chrono::milliseconds hold{};
    };
    const Row rows[] = {
        {"a sink that blocks once", std::nullopt, 3s, 4s},
        {"a sink that drains slowly", 100ms},
    };
    for (const auto& row : rows) {
        std::atomic<bool> entered{false};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::string got;
        Request held;
        held.url = bulk.url("/bulk");
        held.stall_timeout = row.stall;
        held.sink = [&, per_call = row.per_call](std::span<const std::byte> chunk) {
            const bool first = !entered.exchange(true);
            if (per_call) {
                released.wait_for(*per_call);
            } else if (first) {
                released.wait_for(20s);
            }
            got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return true;
        };
        Clock::duration slowest{};
        std::optional<Outcome> limited;
        Clock::duration limited_took{};
        std::optional<Outcome> whole;
        rt::Notify ended;  // outlives the tasks that notify it
        with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::atomic<bool> held_ended{false};
            const auto send_held = [](Transport& t, Request r, std::optional<Outcome>& out, std::atomic<bool>& flag,
                                      rt::Notify& n) -> asio::awaitable<void> {
                out = co_await t.send(std::move(r));
                flag = true;
                n.notify_waiters();
            };
            rt::spawn(ex, send_held(c, held, whole, held_ended, ended), asio::detached);
            for (int i = 0; i < 4000 && !entered.load(); ++i) co_await rt::sleep_for(5ms);
            const auto entered_at = Clock::now();
            // Ten short requests one after the other, beside the limited one.
            std::atomic<bool> smalls_ended{false};
            std::function<bool(int)> ten = [](int i) { return i < 10; };
            rt::spawn(ex, short_requests(c, quick.url("/small"), ten, 0ms, slowest, smalls_ended, ended),
                      asio::detached);
            Request hang;
            hang.url = silent.url("/hang");
            hang.total_timeout = 1s;
            const auto began = Clock::now();
            limited = co_await c.send(std::move(hang));
            limited_took = Clock::now() - began;
            const auto smalls_done = [&] { return smalls_ended.load(); };
            co_await ended.wait_until(smalls_done);
            if (const auto held_for = Clock::now() - entered_at; held_for < row.hold)
                co_await rt::sleep_for(row.hold - held_for);
            release.set_value();
            const auto finished = [&] { return held_ended.load(); };
            co_await ended.wait_until(finished);
        });
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        EXPECT_TRUE(entered.load()) << row.name;
        EXPECT_LT(slowest, 3s) << row.name << ": a short request beside it took " << ms(slowest) << " ms";
        ASSERT_TRUE(limited.has_value());
        EXPECT_FALSE(*limited) << row.name;
        if (!*limited) { EXPECT_EQ(limited->error().kind, ErrorKind::timeout) << limited->error().text; }
        EXPECT_LT(limited_took, 4s) << row.name << ": the 1 s limit fired after " << ms(limited_took) << " ms";
        ASSERT_TRUE(whole.has_value());
        EXPECT_TRUE(*whole) << row.name << ": " << (*whole ? "" : whole->error().text);
        if (*whole) { EXPECT_EQ((*whole)->body_bytes, big.size()) << row.name; }
        EXPECT_TRUE(got == big) << row.name << ": " << got.size() << " bytes reached the sink";
    }
}

// The threads of this process named like the client's thread (libcurl's
// name lookup threads take the name of the thread that starts them), each
// with its blocked-signal mask.
std::vector<std::uint64_t> http_thread_masks() {
    std::vector<std::uint64_t> masks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "quor-http") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigBlk:")) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
        }
    }
    return masks;
}

// A name server that takes queries and never answers, on 127.0.0.1:53 of
// this network namespace.
class DeafNameServer {
public:
    DeafNameServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(53);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~DeafNameServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    DeafNameServer(const DeafNameServer&) = delete;
    DeafNameServer& operator=(const DeafNameServer&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// A request given up while its host name is still being looked up, every
// way that can happen: its outcome comes at the cause, and requests to a
// live server sent meanwhile and right after are answered at once. The
// lookups themselves take about 6 s (the resolver file's timeout); the
// threads left with them block every signal and end with them.
// The case runs itself again in a user, mount and network namespace of its
// own, where /etc/resolv.conf names a name server that never answers.
TEST(Http, ARequestGivenUpDuringItsNameLookupHoldsUpNoOtherRequest) {
    using Clock = std::chrono::steady_clock;
    const char* test = "Http.ARequestGivenUpDuringItsNameLookupHoldsUpNoOtherRequest";
    if (std::getenv("QUOR_HTTP_DEAF_RESOLVER") == nullptr) {
        if (std::system("unshare -rmn true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
        const auto dir = std::filesystem::temp_directory_path() / ("quor-http-resolv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:6 attempts:1\n";
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string cmd = "unshare -rmn sh -c 'ip link set lo up && mount --bind \"$1\" /etc/resolv.conf && "
                                "QUOR_HTTP_DEAF_RESOLVER=1 exec \"$0\" --gtest_filter=" + std::string(test) + "' '" +
                                self + "' '" + (dir / "resolv.conf").string() + "'";
        const int status = std::system(cmd.c_str());
        std::filesystem::remove_all(dir);
        EXPECT_EQ(status, 0) << "the case inside its own namespaces failed (its output is above)";
        return;
    }
    DeafNameServer deaf;
    ASSERT_TRUE(deaf.ok());
    TinyServer live([](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, answer(200, "ok"));
        return true;
    });
    struct Row {
        const char* name;
        std::chrono::milliseconds cause;  // when the request is given up
        bool cancelled = false;           // by its task, at cause
        std::optional<ErrorKind> kind{};  // otherwise it fails with this kind
        std::optional<std::chrono::milliseconds> total{};
        std::optional<std::chrono::milliseconds> stall{};
    };
    const Row rows[] = {
        {.name = "cancelled", .cause = 50ms, .cancelled = true},
        {.name = "connect timeout", .cause = 600ms, .kind = ErrorKind::connect},
        {.name = "the request's own limit", .cause = 300ms, .kind = ErrorKind::connect, .total = 300ms},
        {.name = "the stall rule", .cause = 300ms, .kind = ErrorKind::stalled, .stall = 300ms},
    };
    auto opt = plain();
    opt.connect_timeout = 600ms;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::vector<std::string> wrong;
    const auto threads_before = http_thread_masks().size();
    std::size_t left_behind = 0;
    rt::Notify ended;  // outlives the tasks that notify it
    with_client(opt, [&](Transport& c) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto with_client_thread = http_thread_masks().size();
        for (std::size_t k = 0; k < std::size(rows); ++k) {
            const auto& row = rows[k];
            // Beside the row, requests to the live server back to back until
            // the row has ended, then one more: the slowest of them.
            std::atomic<bool> row_ended{false};
            std::atomic<bool> beside_ended{false};
            Clock::duration slowest{};
            std::function<bool(int)> until_row_ended = [&row_ended, last = false](int) mutable {
                const bool more = !last;
                last = row_ended.load();
                return more;
            };
            rt::spawn(ex, short_requests(c, live.url("/beside"), until_row_ended, 10ms, slowest, beside_ended, ended),
                      asio::detached);

            Request r;
            r.url = "http://row" + std::to_string(k) + ".deaf.test:8080/in";
            r.total_timeout = row.total;
            r.stall_timeout = row.stall;
            auto sending = c.send(std::move(r));
            auto giving_up = rt::sleep_for(row.cancelled ? row.cause : 60s);
            const auto sent = Clock::now();
            auto raced = co_await (std::move(sending) || std::move(giving_up));
            const auto took = Clock::now() - sent;
            row_ended = true;
            const auto both = [&] { return beside_ended.load(); };
            co_await ended.wait_until(both);

            if (row.cancelled && raced.index() != 1) wrong.push_back(std::string(row.name) + ": not cancelled");
            if (!row.cancelled) {
                const auto* out = raced.index() == 0 ? &std::get<0>(raced) : nullptr;
                if (out == nullptr || out->ok() || out->error().kind != *row.kind) {
                    wrong.push_back(std::string(row.name) + ": " + (out == nullptr || out->ok() ? "no failure"
                                                                                              : out->error().text));
                }
            }
            if (took >= row.cause + 2500ms)
                wrong.push_back(std::string(row.name) + ": ended after " + std::to_string(ms(took)) + " ms");
            if (slowest >= 2500ms)
                wrong.push_back(std::string(row.name) + ": a request beside it took " + std::to_string(ms(slowest)) +
                                " ms");
        }
        // The lookups given up still run on threads of their own.
        const auto masks = http_thread_masks();
        left_behind = masks.size() - std::min(masks.size(), with_client_thread);
        for (const auto mask : masks) {
            for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
                if ((mask & (1ull << (sig - 1))) == 0) wrong.push_back("a lookup thread takes signal " + std::to_string(sig));
            }
        }
    });
    for (const auto& w : wrong) ADD_FAILURE() << w;
    EXPECT_GE(left_behind, 1u) << "no lookup was left running";
    EXPECT_TRUE(TinyServer::eventually([&] { return http_thread_masks().size() <= threads_before; }))
        << http_thread_masks().size() - threads_before << " lookup threads still running 20 s after the rows";
}

// Whoever waits on a request when the client goes learns it: the request
// ends as cancelled instead of leaving its task suspended for good.
TEST(Http, ADroppedClientEndsItsRequestsInFlight) {
    auto server = silent_server();
    rt::Runtime rt(4, 1);
    auto made = make_client(plain());
    ASSERT_TRUE(made) << made.error().text;
    std::shared_ptr<Transport> client = std::move(*made);
    const auto sender = [](Transport* c, std::string url) -> asio::awaitable<int> {
        Request r;
        r.url = std::move(url);
        auto a = co_await c->send(std::move(r));
        co_return !a && a.error().kind == ErrorKind::cancelled ? 0 : 1;
    };
    const auto dropper = [](std::shared_ptr<Transport>& c, TinyServer& s) -> asio::awaitable<int> {
        while (s.heads().empty()) co_await rt::sleep_for(5ms);
        c.reset();  // the last handle: the client closes here
        co_return 0;
    };
    auto both = [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto sending = rt::spawn(ex, sender(client.get(), server.url("/held")), asio::use_awaitable);
        auto dropping = rt::spawn(ex, dropper(client, server), asio::use_awaitable);
        auto [a, b] = co_await (std::move(sending) && std::move(dropping));
        co_return a * 10 + b;
    };
    EXPECT_EQ(rt.run(both()), std::optional<int>(0));
}

// A transfer's sink and its cancellation at the same moment, many times: the
// race ends once, with the whole body or as cancelled, and never while the
// sink still runs, for the sink writes into the racing task's own frame.
// Every third sink stops its transfer at the last chunk.
TEST(Http, ACancellationMeetsASinkAtWork) {
    constexpr std::size_t size = 256u << 10;
    TinyServer server([](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, answer(200, std::string(size, 'b')));
        return true;
    });
    struct Tally {
        std::atomic<int> whole{0}, cancelled{0}, stopped{0}, wrong{0};
    } tally;
    const auto round = [](Transport& c, std::string url, int n, Tally& t) -> asio::awaitable<void> {
        std::string got;
        const bool refuses = n % 3 == 0;
        Request r;
        r.url = url;
        r.sink = [&got, refuses](std::span<const std::byte> b) {
            got.append(reinterpret_cast<const char*>(b.data()), b.size());
            return !(refuses && got.size() == size);
        };
        auto sending = c.send(std::move(r));
        auto cancelling = rt::sleep_for(std::chrono::microseconds(200 * (n % 40)));
        auto raced = co_await (std::move(sending) || std::move(cancelling));
        if (raced.index() == 1) {
            ++t.cancelled;
        } else if (auto& out = std::get<0>(raced); out && got.size() == size && !refuses) {
            ++t.whole;
        } else if (!out && out.error().kind == ErrorKind::aborted && refuses) {
            ++t.stopped;
        } else {
            ++t.wrong;
        }
    };
    rt::Notify ended;  // outlives the tasks that notify it
    std::atomic<int> rounds{0};
    with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto done = [&](std::exception_ptr) {
            ++rounds;
            ended.notify_waiters();
        };
        for (int n = 0; n < 400; ++n) {
            rt::spawn(ex, round(c, server.url("/b"), n, tally), done);
            if (n % 8 == 7) {  // eight at a time
                const auto these = [&, target = n + 1] { return rounds.load() >= target; };
                co_await ended.wait_until(these);
            }
        }
    });
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_EQ(tally.whole + tally.cancelled + tally.stopped, 400);
    RecordProperty("whole", tally.whole.load());
    RecordProperty("cancelled", tally.cancelled.load());
    RecordProperty("stopped", tally.stopped.load());
}

// A sink that drops the last handle of the client: the client closes while
// the sink runs, and nothing waits for itself. The request ends as
// cancelled, or whole where the body had all arrived before the close.
TEST(Http, ASinkDropsTheLastHandleOfTheClient) {
    TinyServer server([](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, answer(200, std::string(1u << 20, 'd')));
        return true;
    });
    rt::Runtime rt(4, 1);
    auto made = make_client(plain());
    ASSERT_TRUE(made) << made.error().text;
    std::shared_ptr<Transport> client = std::move(*made);
    std::mutex mu;
    const auto sender = [](Transport* c, std::string url, std::shared_ptr<Transport>& last,
                           std::mutex& m) -> asio::awaitable<int> {
        Request r;
        r.url = std::move(url);
        r.sink = [&last, &m](std::span<const std::byte>) {
            std::shared_ptr<Transport> dropped;
            {
                std::lock_guard lock(m);
                dropped.swap(last);
            }
            dropped.reset();  // the client closes here, on the sink's thread
            return true;
        };
        auto a = co_await c->send(std::move(r));
        if (a) co_return a->body_bytes == 1u << 20 ? 0 : 1;
        co_return a.error().kind == ErrorKind::cancelled ? 0 : 2;
    };
    EXPECT_EQ(rt.run(sender(client.get(), server.url("/d"), client, mu)), std::optional<int>(0));
    EXPECT_EQ(client, nullptr);
}

// A body that trickles in, a small piece at a time, each piece sent only
// once the sink has seen the one before: every piece reaches the sink by the
// end of the client's pass that brought it, however far below a batch it is.
// Should a piece never reach the sink, the server sends the rest after 20 s,
// so the case still ends.
TEST(Http, ABodyThatTricklesReachesTheSinkPieceByPiece) {
    const std::vector<std::string> pieces = {"first piece;", "2nd;", "3;", "the fourth piece;", "last"};
    std::string whole;
    for (const auto& p : pieces) whole += p;
    std::mutex mu;
    std::condition_variable grew;
    std::string got;                  // what the sink has seen
    std::vector<std::string> missed;  // pieces the server waited for in vain
    TinyServer server([&](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n");
        std::size_t sent = 0;
        for (const auto& p : pieces) {
            TinyServer::write_all(fd, p);
            sent += p.size();
            std::unique_lock lock(mu);
            if (missed.empty() && !grew.wait_for(lock, 20s, [&] { return got.size() >= sent; })) missed.push_back(p);
        }
        return true;
    });
    with_client(plain(), [&](Transport& c) -> asio::awaitable<void> {
        Request r;
        r.url = server.url("/trickle");
        r.sink = [&](std::span<const std::byte> b) {
            {
                std::lock_guard lock(mu);
                got.append(reinterpret_cast<const char*>(b.data()), b.size());
            }
            grew.notify_all();
            return true;
        };
        auto out = co_await c.send(std::move(r));
        EXPECT_TRUE(out) << (out ? "" : out.error().text);
    });
    std::lock_guard lock(mu);
    for (const auto& m : missed) ADD_FAILURE() << "the sink had not seen \"" << m << "\" 20 s after it was sent";
    EXPECT_EQ(got, whole);
}

// A pump's thread is handed what is queued in batches: chunks that gather
// below a batch wait for flush (the end of the client's pass) and then come
// in one call; a whole batch is handed over without one; close hands over
// the rest.
TEST(Http, APumpHandsOverBatchesRatherThanChunks) {
    std::mutex mu;
    std::condition_variable called;
    std::vector<std::size_t> calls;  // the size of each call of the sink
    BodySink sink = [&](std::span<const std::byte> b) {
        {
            std::lock_guard lock(mu);
            calls.push_back(b.size());
        }
        called.notify_all();
        return true;
    };
    // The calls so far, once there are n of them (or 20 s have passed).
    const auto calls_once = [&](std::size_t n) {
        std::unique_lock lock(mu);
        called.wait_for(lock, 20s, [&] { return calls.size() >= n; });
        return calls;
    };
    std::promise<void> closed;
    {
        auto spares = std::make_shared<SpareBuffers>(64u << 10, 2);
        auto started = BodyPump::start(sink, [] {}, {.queue_limit = 64u << 10, .batch_bytes = 4096, .spares = spares});
        ASSERT_TRUE(started) << started.error().text;
        auto& pump = **started;
        const std::vector<std::byte> kib(1024);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(pump.offer(kib), BodyPump::Offer::taken);
        pump.flush();
        EXPECT_EQ(calls_once(1), (std::vector<std::size_t>{3072})) << "three chunks below a batch, after a flush";
        for (int i = 0; i < 4; ++i) ASSERT_EQ(pump.offer(kib), BodyPump::Offer::taken);
        EXPECT_EQ(calls_once(2), (std::vector<std::size_t>{3072, 4096})) << "a whole batch, without a flush";
        ASSERT_EQ(pump.offer(kib), BodyPump::Offer::taken);
        pump.close([&closed](std::optional<Error>) { closed.set_value(); });
        EXPECT_EQ(closed.get_future().wait_for(20s), std::future_status::ready);
    }
    EXPECT_EQ(calls, (std::vector<std::size_t>{3072, 4096, 1024})) << "the rest, at the close";
}

TEST(Http, IdleConnectionsAreClosed) {
    const auto ok = [](int fd, const std::string&, const std::string&) {
        TinyServer::write_all(fd, answer(200, "ok"));
        return true;
    };
    // Reuse, under an idle limit no pause between the two requests reaches.
    TinyServer reused(ok);
    auto keep = plain();
    keep.idle_close = 60s;
    with_client(keep, [&](Transport& c) -> asio::awaitable<void> {
        Request r;
        r.url = reused.url("/keep");
        auto first = co_await c.send(r);
        auto second = co_await c.send(r);
        EXPECT_TRUE(first && second);
        EXPECT_EQ(reused.connections(), 1) << "the connection was reused";
        EXPECT_EQ(reused.closed_by_client(), 0);
    });
    // The close, while the client lives on.
    TinyServer idle(ok);
    auto o = plain();
    o.idle_close = 100ms;
    with_client(o, [&](Transport& c) -> asio::awaitable<void> {
        Request r;
        r.url = idle.url("/keep");
        auto answered = co_await c.send(r);
        EXPECT_TRUE(answered);
        EXPECT_TRUE(TinyServer::eventually([&] { return idle.closed_by_client() == 1; }));
        EXPECT_EQ(idle.connections(), 1);
    });
}

TEST(Http, StatusTextsAndEscaping) {
    const std::pair<std::uint16_t, const char*> texts[] = {
        {200, "200 OK"}, {404, "404 Not Found"}, {500, "500 Internal Server Error"},
        {409, "409 Conflict"}, {599, "599 <unknown status code>"}, {0, "0 <unknown status code>"},
    };
    for (const auto& [status, text] : texts) EXPECT_EQ(status_text(status), text);
    EXPECT_EQ(escape("0aZ-._~"), "0aZ-._~");
    EXPECT_EQ(escape("a/b?c=d&e f"), "a%2Fb%3Fc%3Dd%26e%20f");
    EXPECT_EQ(escape("../x"), "..%2Fx");
    EXPECT_EQ(escape("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(header({{"content-type", "a"}, {"Content-Type", "b"}}, "CONTENT-TYPE"), "a");
    EXPECT_EQ(header({}, "x"), std::nullopt);
}

}  // namespace
}  // namespace quor_core::http
