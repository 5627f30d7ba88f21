// core_client::ensure_running: probe, start quor-core detached, probe again.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/core_client.h"
#include "app/i18n.h"

extern char** environ;

namespace core_client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// STARTING: an asynchronous lock that guards no data, made on first use. A
// channel of capacity one is the lock: sending takes it (waiting, in order,
// while it is held) and receiving gives it back.
using Lock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
Lock& starting() {
    static Lock lock(asio::system_executor(), 1);
    return lock;
}

// Gives the lock back however the holder leaves.
struct Held {
    ~Held() { std::ignore = starting().try_receive([](boost::system::error_code) {}); }
};

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// After fork: only async-signal-safe calls. Reports a failed step's errno on
// the close-on-exec pipe and leaves with _exit.
[[noreturn]] void exec_child(const char* path, char* const argv[], int report_fd) {
    const auto fail = [report_fd](int err) {
        std::ignore = ::write(report_fd, &err, sizeof err);
        ::_exit(127);
    };
    // Its own session: a terminal's Ctrl-C aimed at quor-app never reaches it.
    if (::setsid() < 0) fail(errno);
    sigset_t none;
    ::sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL/SIGSTOP refuse; harmless
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(null, fd) < 0) fail(errno);
    }
    // Only descriptors 0-2 and the report pipe (closed by exec) survive.
    if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
    ::execve(path, argv, environ);
    fail(errno);
    ::_exit(127);
}

// Starts path with no arguments and does not wait for it: an intermediate
// child starts it and ends at once, so the agent is adopted by init and never
// left as a zombie of quor-app. Returns the errno of a failed start.
int spawn_detached(const fs::path& program) {
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
    const pid_t mid = ::fork();
    if (mid < 0) {
        const int err = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return err;
    }
    if (mid == 0) {
        ::close(pipefd[0]);
        const pid_t agent = ::fork();
        if (agent < 0) {
            const int err = errno;
            std::ignore = ::write(pipefd[1], &err, sizeof err);
            ::_exit(127);
        }
        if (agent == 0) exec_child(path.c_str(), argv, pipefd[1]);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    int status = 0;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes when the agent's exec succeeds (close-on-exec) or
    // after it reported why it failed.
    int err = 0;
    ssize_t got = 0;
    do {
        got = ::read(pipefd[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(pipefd[0]);
    return got == static_cast<ssize_t>(sizeof err) ? err : 0;
}

quor::Result<fs::path, std::string> proc_self_exe() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return quor::Err(ec.message());
    return p;
}

using StartResult = quor::Result<void, std::string>;

// One "status" request given limit to answer. Its outcome ends the start
// when the agent answered (success) or stayed silent (the time-out text);
// nullopt when it could not be reached or refused.
asio::awaitable<std::optional<StartResult>> probe(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (call("status", nullptr) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return StartResult(quor::Err(i18n::t("error.agentTimeout")));
    if (std::get<0>(first).ok()) co_return StartResult{};
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<StartResult> ensure_running(StartOptions options) {
    co_await starting().async_send(boost::system::error_code{}, asio::use_awaitable);
    Held held;
    if (auto settled = co_await probe(options.probe_limit)) co_return std::move(*settled);
    auto exe = options.own_exe ? options.own_exe() : proc_self_exe();
    if (!exe) co_return quor::Err(exe.error());
    if (!exe->has_parent_path()) co_return quor::Err(i18n::t("error.noAppFolder"));
    const fs::path program = exe->parent_path() / "quor-core";
    if (const int err = spawn_detached(program); err != 0)
        co_return quor::Err(i18n::tv("error.agentStartFailed", {{"path", program.string()}, {"detail", os_text(err)}}));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < options.probes; ++i) {
        timer.expires_after(options.probe_interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (auto settled = co_await probe(options.probe_limit)) co_return std::move(*settled);
    }
    co_return quor::Err(i18n::t("error.agentDidNotStart"));
}

}  // namespace core_client
