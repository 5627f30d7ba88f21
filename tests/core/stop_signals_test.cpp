// The stop signals, each case in a child process of its own: they change
// the process's signal mask and must be set up before any other thread.
#include "core/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;

// Runs body in a forked child; its exit status (0 when body returned 0).
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool pending(int signo) {
    sigset_t set;
    return ::sigpending(&set) == 0 && ::sigismember(&set, signo) == 1;
}

// The name of the stop signal taken, waited for on a small runtime.
std::optional<std::string> taken(StopSignals& stop) {
    rt::Runtime runtime(2, 1);
    std::string name;
    const auto got = runtime.run([](StopSignals& s, std::string& out) -> asio::awaitable<int> {
        out = co_await s.wait();
        co_return 0;
    }(stop, name));
    if (!got) return std::nullopt;
    return name;
}

TEST(StopSignals, EachIsTakenAndNoneEndsTheProcess) {
    for (const int first : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(first == SIGTERM ? "SIGTERM first" : "SIGINT first");
        const int second = first == SIGTERM ? SIGINT : SIGTERM;
        const int status = in_child([first, second] {
            ::signal(SIGINT, SIG_IGN);  // as a shell starts a background program
            auto stop = StopSignals::install();
            if (!stop) return 2;
            ::kill(::getpid(), first);
            const auto name = taken(**stop);
            if (name != (first == SIGTERM ? "SIGTERM" : "SIGINT")) return 3;
            ::kill(::getpid(), second);
            ::usleep(100'000);  // time enough for a default action to end this child
            if (taken(**stop) != name) return 4;
            if ((*stop)->begin_start()) return 5;  // never a start after a stop
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// A start under way leaves a stop signal pending for whatever comes next,
// and a start is refused while one is pending; once the start is given up,
// the signal is taken.
TEST(StopSignals, AStartAndAStopAreDecidedOneAgainstTheOther) {
    const int status = in_child([] {
        auto stop = StopSignals::install();
        if (!stop) return 2;
        if (!(*stop)->begin_start()) return 3;
        ::kill(::getpid(), SIGTERM);
        // Not taken while the start is under way: still pending a while later.
        ::usleep(200'000);
        if (!pending(SIGTERM)) return 4;
        if ((*stop)->begin_start()) return 5;
        (*stop)->start_over();
        if (taken(**stop) != "SIGTERM") return 6;
        if (pending(SIGTERM)) return 7;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quor_core
