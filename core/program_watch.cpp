#include "core/program_watch.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "proto/sys.h"

namespace quor_core::program_watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* log_module = "quor_core::program_watch";
// An installer that writes the file in place rather than renaming a finished
// one over it sends several notices; the file is looked at once they stop.
constexpr std::chrono::seconds settle{1};
constexpr std::uint32_t folder_events = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t cmdline_limit_bytes = 1 << 20;

// Whether a batch of notices concerns the file `name` in the watched folder
// (or the folder itself, or notices were lost).
bool concerns(const char* buf, std::size_t len, const std::string& name) {
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= len) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) return true;
        if (ev.len > 0 && at + sizeof ev + ev.len <= len) {
            const char* file = buf + at + sizeof ev;
            if (name == std::string_view(file, ::strnlen(file, ev.len))) return true;
        }
        at += sizeof ev + ev.len;
    }
    return false;
}

// Reads notices until one concerns `name`: true; false when the watch can no
// longer report anything (a read error).
asio::awaitable<bool> next_notice(asio::posix::stream_descriptor& notices, const std::string& name) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        auto [ec, n] = co_await notices.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        if (ec) co_return false;
        if (concerns(buf, n, name)) co_return true;
    }
}

// An inotify descriptor watching folder's entries.
quor::Result<quor::UniqueFd, quor::IoError> watch_folder(const fs::path& folder) {
    quor::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) return quor::Err(quor::io_error("inotify", errno));
    if (::inotify_add_watch(fd.get(), folder.c_str(), folder_events) < 0)
        return quor::Err(quor::io_error(folder.string(), errno));
    return fd;
}

// Waits for ever (until cancelled).
asio::awaitable<void> forever() {
    rt::Notify never;
    co_await never.wait();
}

asio::awaitable<void> until_idle(const std::function<bool()>& busy, std::chrono::milliseconds recheck) {
    while (busy()) co_await rt::sleep_for(recheck);
}

}  // namespace

quor::Result<Program, std::string> running() {
    Program p;
    std::error_code ec;
    p.path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return quor::Err("/proc/self/exe: " + ec.message());
    struct stat st {};
    // The running image, even when its name is already gone.
    if (::stat("/proc/self/exe", &st) != 0) return quor::Err(quor::io_error("/proc/self/exe", errno).text());
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    // Replaced or removed since the start: the kernel names the file it
    // runs "<path> (deleted)"; what stands at the path now is compared later.
    constexpr std::string_view gone = " (deleted)";
    if (st.st_nlink == 0 && p.path.native().ends_with(gone))
        p.path = p.path.native().substr(0, p.path.native().size() - gone.size());
    auto cmdline = quor::read_file("/proc/self/cmdline", cmdline_limit_bytes);
    if (!cmdline) return quor::Err(cmdline.error().text());
    std::string arg;
    for (const auto byte : *cmdline) {
        if (byte != 0) {
            arg.push_back(static_cast<char>(byte));
            continue;
        }
        p.argv.push_back(std::move(arg));
        arg.clear();
    }
    if (p.argv.empty()) return quor::Err("/proc/self/cmdline: empty");
    return p;
}

std::optional<Change> compare(const Program& program) {
    struct stat st {};
    if (::stat(program.path.c_str(), &st) != 0) return Change::removed;
    if (st.st_dev == program.dev && st.st_ino == program.ino) return std::nullopt;
    return Change::replaced;
}

asio::awaitable<Change> changed_and_idle(Program program, std::function<bool()> busy,
                                         std::chrono::milliseconds recheck) {
    const auto lg = log::get(log_module);
    const std::string name = program.path.filename().string();
    auto watch = watch_folder(program.path.parent_path());
    if (!watch) {
        lg->warn("not following the program file {}: {}", program.path.string(), watch.error().text());
        co_await forever();
    }
    asio::posix::stream_descriptor notices(co_await asio::this_coro::executor, watch->release());
    for (;;) {
        // A change made between the start and the watch counts too.
        auto change = compare(program);
        if (!change) {
            if (!co_await next_notice(notices, name)) co_await forever();
            for (;;) {
                auto more = co_await (next_notice(notices, name) || rt::sleep_for(settle));
                if (more.index() == 1 || !std::get<0>(more)) break;
            }
            change = compare(program);
            if (!change) continue;
        }
        lg->info("program file {} was {}; ending once no job runs", program.path.string(),
                 *change == Change::replaced ? "replaced" : "removed");
        co_await until_idle(busy, recheck);
        // What stands there now decides (a removal may have been followed by
        // a new install meanwhile).
        if (auto now = compare(program)) co_return *now;
    }
}

std::string restart(const Program& program) {
    std::vector<char*> argv;
    for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The new image starts with no signal blocked, as from the desktop program.
    sigset_t none;
    ::sigemptyset(&none);
    std::ignore = ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Libraries open some files without close-on-exec (the log file); each
    // restart would leave one more behind. Failing (an old kernel) only
    // leaves them open.
    std::ignore = ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(program.path.c_str(), argv.data());
    return quor::io_error(program.path.string(), errno).text();
}

}  // namespace quor_core::program_watch
