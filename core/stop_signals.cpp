#include "core/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/runtime.h"
#include "proto/sys.h"

namespace quor_core {

struct StopSignals::State {
    quor::UniqueFd fd;  // the signalfd of both signals
    std::mutex mu;
    std::condition_variable start_ended;
    bool starting = false;         // a start began (mu)
    std::optional<std::string> taken;  // the first signal taken (mu)
    std::atomic<bool> stopped{false};  // taken has a value
    rt::Notify woken;
};

namespace {

sigset_t stop_set() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    return set;
}

const char* signal_name(std::uint32_t signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

// Takes the signals as they come, never while a start is under way. Runs
// until the process ends.
void take_signals(std::shared_ptr<StopSignals::State> s) {
    for (;;) {
        pollfd p{s->fd.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // cannot happen with a valid descriptor; the signals then stay pending
        }
        std::unique_lock lock(s->mu);
        s->start_ended.wait(lock, [&] { return !s->starting; });
        signalfd_siginfo info{};
        if (::read(s->fd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        if (s->taken) continue;  // a later signal changes nothing
        s->taken = signal_name(info.ssi_signo);
        s->stopped = true;
        lock.unlock();
        s->woken.notify_waiters();
    }
}

}  // namespace

quor::Result<std::shared_ptr<StopSignals>, std::string> StopSignals::install() {
    const sigset_t set = stop_set();
    sigset_t before;
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &before); rc != 0)
        return quor::Err(std::string("blocking the stop signals: ") + std::strerror(rc));
    const auto undo = [&before](std::string what) {
        std::ignore = ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return quor::Err(std::move(what));
    };
    auto s = std::make_shared<State>();
    s->fd = quor::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!s->fd.valid()) return undo(quor::io_error("signalfd", errno).text());
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    // Blocked already, so the default action cannot end the process here.
    if (::sigaction(SIGINT, &dfl, nullptr) != 0 || ::sigaction(SIGTERM, &dfl, nullptr) != 0)
        return undo(quor::io_error("sigaction", errno).text());
    try {
        std::thread(take_signals, s).detach();
    } catch (const std::system_error& e) {
        return undo(std::string("starting the signal thread: ") + e.what());
    }
    return std::make_shared<StopSignals>(std::move(s));
}

boost::asio::awaitable<std::string> StopSignals::wait() {
    auto s = s_;
    const State& st = *s;
    const auto stopped = [&st] { return st.stopped.load(); };
    co_await s->woken.wait_until(stopped);
    std::lock_guard lock(s->mu);
    co_return *s->taken;
}

bool StopSignals::begin_start() {
    std::lock_guard lock(s_->mu);
    if (s_->taken) return false;
    // Sent but not yet taken: the stop comes first.
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    if (::sigismember(&pending, SIGINT) == 1 || ::sigismember(&pending, SIGTERM) == 1) return false;
    s_->starting = true;
    return true;
}

void StopSignals::start_over() {
    {
        std::lock_guard lock(s_->mu);
        if (!s_->starting) return;
        s_->starting = false;
    }
    s_->start_ended.notify_all();
}

}  // namespace quor_core
