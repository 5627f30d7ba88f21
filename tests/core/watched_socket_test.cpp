// The watched socket on one end of a socket pair, on an I/O context that the
// test runs by hand: nothing runs until the test says so, so the order of a
// drop, a new ask and the handlers of the dropped waits is the test's.
#include "core/watched_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proto/check.h"

namespace quor_core {
namespace {

using namespace std::chrono_literals;

struct Pair {
    Pair() { QUOR_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()) == 0); }
    ~Pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int watched() const { return fds[0]; }
    int peer() const { return fds[1]; }
    std::array<int, 2> fds{};
};

void nothing(Pair&) {}
void peer_writes(Pair& p) { QUOR_CHECK(::send(p.peer(), "x", 1, MSG_NOSIGNAL) == 1); }
// The watched end's send buffer full: it is no longer writable.
void watched_fills(Pair& p) {
    const std::array<char, 4096> chunk{};
    while (::send(p.watched(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
}
// The peer reads everything: the watched end is writable again.
void peer_drains(Pair& p) {
    std::array<char, 4096> chunk{};
    while (::recv(p.peer(), chunk.data(), chunk.size(), 0) > 0) {
    }
}

// A poller drops every wait on its socket (a finished request leaves the
// connection idle) and asks for it again before the dropped waits' handlers
// have run (the next request takes the connection up at once). A readiness
// that comes only then must still be reported: there is no later edge.
TEST(WatchedSocket, AskedForAgainRightAfterADropItReportsTheNextReadiness) {
    struct Case {
        const char* name;
        void (*before)(Pair&);  // the socket's state before the first ask
        int events;             // asked for, dropped, then asked for again at once
        bool ask_again;
        void (*after)(Pair&);   // what happens once the handlers may run
        std::vector<int> reports;
    };
    const Case cases[] = {
        {"readable afterwards", nothing, WatchedSocket::readable, true, peer_writes, {WatchedSocket::readable}},
        {"writable afterwards", watched_fills, WatchedSocket::writable, true, peer_drains, {WatchedSocket::writable}},
        {"dropped and not asked for again", nothing, WatchedSocket::readable, false, peer_writes, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        boost::asio::io_context io;
        std::vector<int> reports;
        // Like the poller, which acts on a readiness at once: the first
        // report ends the run.
        const auto report = [&](int ready) {
            reports.push_back(ready);
            io.stop();
        };
        auto started = WatchedSocket::start(io.get_executor(), pair.watched(), report);
        ASSERT_TRUE(started);
        std::optional<WatchedSocket> watch(std::move(*started));
        c.before(pair);
        watch->want(c.events);
        watch->want(0);
        if (c.ask_again) watch->want(c.events);
        c.after(pair);
        // Returns at the first report, or once nothing is left to wait for;
        // the limit only keeps a broken watch from hanging the suite.
        io.run_for(30s);
        EXPECT_EQ(reports, c.reports);
        watch.reset();
        EXPECT_NE(::fcntl(pair.watched(), F_GETFD), -1) << "the poller's socket stays open";
    }
}

}  // namespace
}  // namespace quor_core
