#include "core/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "proto/sys.h"

extern char** environ;

namespace quor::command {

namespace {

using Clock = std::chrono::steady_clock;

Failure failure(Failure::Kind kind, const std::string& label, const std::string& what) {
    return Failure{kind, label + ": " + what};
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        QUOR_CHECK(posix_spawn_file_actions_init(&actions) == 0);
        QUOR_CHECK(posix_spawnattr_init(&attr) == 0);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's descriptor of a program file started through its descriptor.
constexpr int file_slot = 3;
constexpr const char* file_slot_path = "/proc/self/fd/3";

// Builds the child's start: 0 and 2 on the null device, 1 on the pipe, the
// program file (when one is given, file_fd >= 0) on descriptor 3, every
// other descriptor closed, no blocked signals, SIGPIPE back at its default
// (an ignored disposition would otherwise survive exec).
int prepare(SpawnSetup& s, int null_fd, int out_fd, int file_fd) {
    int rc = posix_spawn_file_actions_adddup2(&s.actions, null_fd, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, null_fd, 2);
    // Last, so that it cannot overwrite a descriptor the steps above still read.
    if (rc == 0 && file_fd >= 0) rc = posix_spawn_file_actions_adddup2(&s.actions, file_fd, file_slot);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, file_fd >= 0 ? file_slot + 1 : 3);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &pipe_only);
    if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void kill_child(pid_t pid) {
    std::ignore = ::kill(pid, SIGKILL);  // it may have exited just now; the reap below settles it
    std::ignore = wait_child(pid);
}

enum class ReadState { data, end, later, failed };

// Appends what one read gives, keeping at most limit bytes in out.
ReadState read_some(int fd, std::string& out, std::size_t limit, int& err) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return ReadState::later;
        err = errno;
        return ReadState::failed;
    }
    if (n == 0) return ReadState::end;
    out.append(buf, std::min(static_cast<std::size_t>(n), limit - std::min(limit, out.size())));
    return ReadState::data;
}

Result<int, Failure> collect(pid_t pid, int out_fd, int stop_fd, Clock::time_point deadline, std::size_t limit,
                             std::string& out, const std::string& label) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
        const int err = errno;
        kill_child(pid);
        return Err(failure(Failure::Kind::io, label, std::string("pidfd_open: ") + std::strerror(err)));
    }
    bool out_open = true;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill_child(pid);
            return Err(failure(Failure::Kind::timed_out, label, "timed out"));
        }
        // The output last, so that a closed one is simply left out.
        pollfd fds[3] = {{pidfd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
        const int n = ::poll(fds, out_open ? 3 : 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n < 0 && errno != EINTR) {
            const int err = errno;
            kill_child(pid);
            return Err(failure(Failure::Kind::io, label, std::string("poll: ") + std::strerror(err)));
        }
        if (n <= 0) continue;
        if (fds[1].revents != 0) {
            kill_child(pid);
            return Err(failure(Failure::Kind::stopped, label, "stopped"));
        }
        int err = 0;
        if (out_open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const auto state = read_some(out_fd, out, limit, err);
            out_open = state != ReadState::end;
        }
        if (err != 0) {
            kill_child(pid);
            return Err(failure(Failure::Kind::io, label, std::string("read: ") + std::strerror(err)));
        }
        if (fds[0].revents & POLLIN) {
            const int status = wait_child(pid);
            // Everything the program wrote before exiting is in the pipe now.
            if (out_open && ::fcntl(out_fd, F_SETFL, O_NONBLOCK) == 0)
                while (read_some(out_fd, out, limit, err) == ReadState::data) {
                }
            return status;
        }
    }
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_env) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
    std::string_view dirs = path_env ? *path_env : "/bin:/usr/bin";
    for (;;) {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        const auto candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

namespace {

// run and run_file: starts `exe` (or the file at descriptor file_fd, then
// exe is only its name) and collects what it writes.
Result<Output, Failure> spawn_and_collect(const std::filesystem::path& exe, int file_fd,
                                          const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                          std::size_t out_limit, int stop_fd) {
    const auto deadline = Clock::now() + limit;
    const std::string label = exe.filename().string();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return Err(failure(Failure::Kind::start, label, std::string("pipe: ") + std::strerror(errno)));
    UniqueFd out_read(pipe_fds[0]), out_write(pipe_fds[1]);
    auto null_fd = open_fd("/dev/null", O_RDWR);
    if (!null_fd) return Err(failure(Failure::Kind::start, label, null_fd.error().text()));

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    SpawnSetup setup;
    int rc = prepare(setup, null_fd->get(), out_write.get(), file_fd);
    // The child's own descriptor names the file: it is resolved after the
    // descriptors are in place, and a script's interpreter reads it there.
    const char* path = file_fd >= 0 ? file_slot_path : exe.c_str();
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, path, &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return Err(failure(Failure::Kind::start, label, std::strerror(rc)));
    out_write.reset();  // the child holds the only write end now, so its exit ends the output

    Output result;
    const int status = QUOR_TRY(collect(pid, out_read.get(), stop_fd, deadline, out_limit, result.out, label));
    if (WIFSIGNALED(status))
        return Err(failure(Failure::Kind::signalled, label, "ended by signal " + std::to_string(WTERMSIG(status))));
    result.exit_status = WEXITSTATUS(status);
    return result;
}

}  // namespace

Result<Output, Failure> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, std::size_t out_limit) {
    return spawn_and_collect(program, -1, args, limit, out_limit, -1);
}

Result<Output, Failure> run_file(int file, const std::filesystem::path& name, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, std::size_t out_limit, int stop) {
    return spawn_and_collect(name, file, args, limit, out_limit, stop);
}

}  // namespace quor::command
