#include "core/program_watch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/command.h"
#include "core/log.h"
#include "core/runtime.h"
#include "proto/sys.h"

extern char** environ;

namespace quor_core::program_watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* log_module = "quor_core::program_watch";
// Written by the desktop program's update before it puts the first new
// program in place and removed once the set is whole or undone: while it
// lies in the folder, the programs there may not belong together.
constexpr std::string_view update_journal = ".update-journal";
// Writes count: an installer that writes the file in place and pauses is
// not done.
constexpr std::uint32_t folder_events = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                        IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t cmdline_limit_bytes = 1 << 20;
constexpr std::size_t version_output_bytes = 4096;
constexpr std::string_view version_prefix = "quor-core ";

// Whether a batch of notices concerns one of the files `names` in the
// watched folder (or the folder itself, or notices were lost).
bool concerns(const char* buf, std::size_t len, const std::vector<std::string>& names) {
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= len) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) return true;
        if (ev.len > 0 && at + sizeof ev + ev.len <= len) {
            const char* file = buf + at + sizeof ev;
            const std::string_view name(file, ::strnlen(file, ev.len));
            for (const auto& n : names)
                if (n == name) return true;
        }
        at += sizeof ev + ev.len;
    }
    return false;
}

// Reads notices until one concerns `names`: true; false when the watch can
// no longer report anything (a read error).
asio::awaitable<bool> next_notice(asio::posix::stream_descriptor& notices, const std::vector<std::string>& names) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        auto [ec, n] = co_await notices.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        if (ec) co_return false;
        if (concerns(buf, n, names)) co_return true;
    }
}

// Waits until no notice concerning `names` came for `quiet`; false when the
// watch can no longer report anything.
asio::awaitable<bool> quiet_for(asio::posix::stream_descriptor& notices, const std::vector<std::string>& names,
                                std::chrono::milliseconds quiet) {
    for (;;) {
        auto more = co_await (next_notice(notices, names) || rt::sleep_for(quiet));
        if (more.index() == 1) co_return true;
        if (!std::get<0>(more)) co_return false;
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

bool update_unfinished(const fs::path& folder) {
    struct stat st {};
    return ::lstat((folder / update_journal).c_str(), &st) == 0;
}

// check_runs on a thread of its own: a file that hangs until the time
// limit holds no worker of the agent. Cancelling the wait (the agent
// stops) ends the program being asked at once and throws operation_aborted.
asio::awaitable<quor::Result<void, std::string>> check_aside(std::shared_ptr<const ProgramFile> file,
                                                             std::chrono::milliseconds limit) {
    using Outcome = quor::Result<void, std::string>;
    auto stop = std::make_shared<quor::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop->valid()) co_return Outcome(quor::Err(quor::io_error("eventfd", errno).text()));
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto init = [file = std::move(file), limit, stop, stopped](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([stop, stopped](asio::cancellation_type) {
                *stopped = true;
                const std::uint64_t one = 1;
                std::ignore = ::write(stop->get(), &one, sizeof one);  // a full counter has woken the check already
            });
        }
        auto work = [h = std::move(handler), file, limit, stop]() mutable {
            Outcome out = check_runs(*file, limit, stop->get());
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), o = std::move(out)]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(std::move(o));
            });
        };
        auto job = std::make_shared<decltype(work)>(std::move(work));
        try {
            std::thread([job] { (*job)(); }).detach();
        } catch (const std::exception&) {
            (*job)();  // no thread to be had: check here rather than not at all
        }
    };
    auto out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(init, asio::use_awaitable);
    if (*stopped) throw boost::system::system_error(asio::error::operation_aborted);
    co_return out;
}

// Whether the file begins with "#!". Read through a descriptor of its own:
// the file's path descriptor cannot read, and a file that may only be run
// is no script that an interpreter could read.
bool is_script(const ProgramFile& file) {
    const std::string through = "/proc/self/fd/" + std::to_string(file.fd.get());
    auto readable = quor::open_fd(through, O_RDONLY | O_NONBLOCK);
    if (!readable) return false;
    char magic[2] = {};
    return ::pread(readable->get(), magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

// The reason a run of the check failed, without the program's name that
// command::run puts first.
std::string failure_reason(const quor::command::Failure& f, const fs::path& path) {
    const std::string label = path.filename().string() + ": ";
    std::string what = f.text.starts_with(label) ? f.text.substr(label.size()) : f.text;
    switch (f.kind) {
        case quor::command::Failure::Kind::start: return "cannot be started: " + what;
        case quor::command::Failure::Kind::timed_out: return "did not tell its version in time";
        case quor::command::Failure::Kind::signalled: return "asked its version, " + what;
        case quor::command::Failure::Kind::stopped: return "its check was stopped";
        case quor::command::Failure::Kind::io: break;
    }
    return what;
}

// The start itself, once may_start() allowed it. The new image starts with
// no signal blocked, as from the desktop program; a stop signal that came
// since may_start() then ends this process by its default action, never
// lost in between.
NotStarted start_in_place(const Program& program, const ProgramFile& file, std::vector<char*>& argv,
                          const std::function<bool()>& may_start) {
    if (!may_start()) return NotStarted{false, "quor-core is stopping", true};
    sigset_t none, kept;
    ::sigemptyset(&none);
    std::ignore = ::pthread_sigmask(SIG_SETMASK, &none, &kept);
    ::fexecve(file.fd.get(), argv.data(), environ);
    NotStarted out{false, quor::io_error(program.path.string(), errno).text()};
    std::ignore = ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return out;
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
    // runs "<path> (deleted)", also while the file keeps another name (an
    // update keeps the old program as ".<name>.old"); what stands at the
    // path now is compared later.
    constexpr std::string_view gone = " (deleted)";
    struct stat named {};
    const bool is_its_name = ::stat(p.path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (!is_its_name && p.path.native().ends_with(gone))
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

quor::Result<ProgramFile, std::string> open_program(const fs::path& path) {
    ProgramFile file;
    file.path = path;
    // A path descriptor opens nothing of what stands there: a FIFO that
    // nobody writes or a device cannot hold the agent up, and a program file
    // that may be run but not read is followed too.
    auto fd = quor::open_fd(path, O_PATH);
    if (!fd) return quor::Err(fd.error().text());
    file.fd = std::move(*fd);
    if (::fstat(file.fd.get(), &file.opened) != 0) return quor::Err(quor::io_error(path.string(), errno).text());
    if (!S_ISREG(file.opened.st_mode)) return quor::Err(path.string() + ": not a regular file");
    return file;
}

bool still_at_path(const ProgramFile& file) {
    struct stat now {}, named {};
    if (::fstat(file.fd.get(), &now) != 0 || ::stat(file.path.c_str(), &named) != 0) return false;
    const auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    const struct stat& was = file.opened;
    // Written to in place since it was opened: no longer what was checked.
    const bool unchanged = now.st_size == was.st_size && now.st_mode == was.st_mode &&
                           same_time(now.st_mtim, was.st_mtim) && same_time(now.st_ctim, was.st_ctim);
    return unchanged && named.st_dev == was.st_dev && named.st_ino == was.st_ino;
}

quor::Result<void, std::string> check_runs(const ProgramFile& file, std::chrono::milliseconds limit, int stop) {
    const std::string name = file.path.string();
    if (!S_ISREG(file.opened.st_mode)) return quor::Err(name + ": not a regular file");
    // Through the descriptor: the permission of the file opened, whatever
    // the path names now.
    const std::string through = "/proc/self/fd/" + std::to_string(file.fd.get());
    if (::access(through.c_str(), X_OK) != 0) return quor::Err(quor::io_error(name, errno).text());
    auto ran = quor::command::run_file(file.fd.get(), file.path, {name, "version"}, limit, version_output_bytes, stop);
    if (!ran) return quor::Err(name + ": " + failure_reason(ran.error(), file.path));
    if (ran->exit_status != 0)
        return quor::Err(name + ": asked its version, ended with status " + std::to_string(ran->exit_status));
    if (!ran->out.starts_with(version_prefix)) return quor::Err(name + ": asked its version, did not tell it");
    return {};
}

namespace {

// How judging a changed program file ended, when it did not start it.
enum class Judged {
    passed_over,  // unchanged after all, an update began, or not started (logged)
    removed,      // no file stands at the path
    changed,      // the file changed during its check: to be judged again
};

// Gives the agent its work back as it leaves scope, also by an exception
// from the start.
class GiveBack {
public:
    explicit GiveBack(const std::function<void()>& take_back) : take_back_(take_back) {}
    ~GiveBack() { take_back_(); }
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;

private:
    const std::function<void()>& take_back_;
};

// Opens what stands at the path and checks that it runs: the file, or
// passed_over (logged at WARN) or changed (during its check).
using Checked = std::variant<std::shared_ptr<const ProgramFile>, Judged>;
asio::awaitable<Checked> open_and_check(const Program& program, const Follow& how) {
    const auto lg = log::get(log_module);
    auto opened = open_program(program.path);
    if (!opened) {
        lg->warn("not starting the new program file: {}; going on with this one", opened.error());
        co_return Judged::passed_over;
    }
    auto file = std::make_shared<const ProgramFile>(std::move(*opened));
    if (auto runs = co_await check_aside(file, how.check_limit); !runs) {
        lg->warn("not starting the new program file: {}; going on with this one", runs.error());
        co_return Judged::passed_over;
    }
    if (!still_at_path(*file)) {
        lg->info("program file {} changed while it was checked; judging it again", program.path.string());
        co_return Judged::changed;
    }
    co_return file;
}

// Once busy() no longer holds, judges what stands at the path then and
// starts it when it passes; work that began meanwhile is waited for first.
// A file that passed its check is not asked again while it stands at the
// path unchanged: each postponed round goes straight to the hand-over.
asio::awaitable<Judged> judge_when_idle(const Program& program, const Follow& how) {
    const auto lg = log::get(log_module);
    const fs::path folder = program.path.parent_path();
    std::shared_ptr<const ProgramFile> checked;
    for (;;) {
        co_await until_idle(how.busy, how.recheck);
        // What stands there now decides (a removal may have been followed by
        // a new install meanwhile, or an update may have begun).
        const auto change = compare(program);
        if (!change || update_unfinished(folder)) co_return Judged::passed_over;
        if (*change == Change::removed) co_return Judged::removed;
        if (!checked || !still_at_path(*checked)) {
            auto judged = co_await open_and_check(program, how);
            if (const auto* not_to_start = std::get_if<Judged>(&judged)) co_return *not_to_start;
            checked = std::get<0>(std::move(judged));
        }
        // An offer accepted during the check holds the start as any work
        // does; from here on no work begins until the start has failed.
        if (!how.hand_over()) {
            lg->info("work began while the new program file was checked; starting it once no job runs");
            continue;
        }
        lg->info("starting the new program file {}", program.path.string());
        NotStarted failed;
        {
            const GiveBack give_back(how.take_back);
            failed = how.start(*checked);
        }
        if (failed.stopping) {
            lg->info("not starting the new program file {}: quor-core is stopping", program.path.string());
            co_await forever();
        }
        if (failed.changed) {
            lg->info("program file {} changed as it was started; judging it again", program.path.string());
            co_return Judged::changed;
        }
        lg->warn("starting {} failed: {}; going on with this program", program.path.string(), failed.reason);
        co_return Judged::passed_over;
    }
}

}  // namespace

asio::awaitable<void> follow(Program program, Follow how) {
    const auto lg = log::get(log_module);
    const fs::path folder = program.path.parent_path();
    const std::vector<std::string> names{program.path.filename().string(), std::string(update_journal)};
    auto watch = watch_folder(folder);
    if (!watch) {
        lg->warn("not following the program file {}: {}", program.path.string(), watch.error().text());
        co_await forever();
    }
    asio::posix::stream_descriptor notices(co_await asio::this_coro::executor, watch->release());
    // A change made between the start and the watch counts too: the file is
    // looked at once without waiting for a notice.
    bool look_now = true;
    for (;;) {
        if (look_now) {
            look_now = false;
            if (!compare(program)) continue;
        } else if (!co_await next_notice(notices, names)) {
            co_await forever();
        }
        if (!co_await quiet_for(notices, names, how.quiet)) co_await forever();
        auto change = compare(program);
        if (!change) continue;
        if (update_unfinished(folder)) {
            lg->info("program file {} changed while an update is unfinished; waiting for the update",
                     program.path.string());
            continue;
        }
        lg->info("program file {} was {}; ending once no job runs", program.path.string(),
                 *change == Change::replaced ? "replaced" : "removed");
        switch (co_await judge_when_idle(program, how)) {
            case Judged::removed: co_return;
            case Judged::changed: look_now = true; break;
            case Judged::passed_over: break;
        }
    }
}

NotStarted restart(const Program& program, const ProgramFile& file, const std::function<bool()>& may_start) {
    std::vector<char*> argv;
    for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Libraries open some files without close-on-exec (the log file); each
    // restart would leave one more behind. Failing (an old kernel) only
    // leaves them open; when the start fails, the marks change nothing for
    // this process (its children get only what they are handed).
    std::ignore = ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // A script's interpreter reads it through the descriptor's name after the
    // start, so its descriptor stays open; a compiled program needs none.
    const bool script = is_script(file);
    if (script) std::ignore = ::fcntl(file.fd.get(), F_SETFD, 0);  // failing, the start fails and says so
    // Saving the state and flushing the log came before: the file starts
    // only as it was checked, however late a write in place came, and only
    // when no stop came first.
    NotStarted out{true, program.path.string() + ": changed since its check"};
    if (still_at_path(file)) out = start_in_place(program, file, argv, may_start);
    if (script) std::ignore = ::fcntl(file.fd.get(), F_SETFD, FD_CLOEXEC);  // closed with the file anyway
    return out;
}

}  // namespace quor_core::program_watch
