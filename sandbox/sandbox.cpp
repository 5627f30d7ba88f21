#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "proto/cbor.h"

extern char** environ;

namespace quor_sandbox {

std::string_view level_name(SandboxLevel level) {
    switch (level) {
        case SandboxLevel::WindowsLpac: return "WindowsLpac";
        case SandboxLevel::WindowsAppcontainer: return "WindowsAppcontainer";
        case SandboxLevel::LinuxUserns: return "LinuxUserns";
        case SandboxLevel::LinuxSeccompLandlock: return "LinuxSeccompLandlock";
        case SandboxLevel::MacosSandboxExec: return "MacosSandboxExec";
        case SandboxLevel::None: return "None";
    }
    return "None";
}

namespace unix {
namespace {

namespace fs = std::filesystem;

// A user namespace to hold the others; no network; System V IPC objects of
// its own, so that no other program's shared memory or queues are in reach.
constexpr int namespace_flags = CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWIPC;
// With it, the child is the first process of a PID namespace: when it ends,
// every process it left behind is killed.
constexpr int pid_namespace_flag = CLONE_NEWPID;
constexpr int nice_value = 10;

bool is_utf8(std::string_view s) {
    return quor_proto::cbor::is_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The first value of name in env, as getenv would find it.
std::optional<std::string_view> lookup(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return std::string_view(entry).substr(name.size() + 1);
    }
    return std::nullopt;
}

void set_var(std::vector<std::string>& envp, std::string_view name, std::string_view value) {
    std::string line;
    line.reserve(name.size() + 1 + value.size());
    line.append(name).append(1, '=').append(value);
    for (auto& entry : envp) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            entry = std::move(line);
            return;
        }
    }
    envp.push_back(std::move(line));
}

// A bare program name is looked up on the PATH the child gets; anything with a
// folder part is made absolute, so the change of directory cannot change
// which file runs.
std::string resolve_program(const std::string& program, const std::vector<std::string>& envp) {
    if (program.find('/') != std::string::npos) return fs::absolute(program).lexically_normal().string();
    const auto path = lookup(envp, "PATH");
    std::string_view dirs = path ? *path : std::string_view("/usr/bin:/bin");
    for (;;) {
        const auto colon = dirs.find(':');
        const fs::path dir(dirs.substr(0, colon));
        const auto candidate = fs::absolute(dir.empty() ? fs::path(".") : dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return fs::absolute(program).string();  // not found: the start fails with ENOENT
}

// Steps of the child, reported with their errno through the error pipe.
enum class Step : int { signals = 1, stdio, descriptors, chdir, exec };

struct ChildFailure {
    int step;
    int err;
};

quor::IoError step_error(Step step, int err, const LaunchPlan& plan) {
    switch (step) {
        case Step::signals: return quor::io_error("signal reset", err);
        case Step::stdio: return quor::io_error("standard streams", err);
        case Step::descriptors: return quor::io_error("closing descriptors", err);
        case Step::chdir: return quor::io_error(plan.cwd, err);
        case Step::exec: return quor::io_error(plan.program, err);
    }
    return quor::io_error("start", err);
}

[[noreturn]] void child_fail(int report_fd, Step step, int err) {
    const ChildFailure f{static_cast<int>(step), err};
    std::ignore = ::write(report_fd, &f, sizeof f);  // the parent sees a cut report as a plain start
    ::_exit(127);
}

// Moves a pipe end onto a standard descriptor, without close-on-exec.
bool put_stdio(int from, int to) {
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) == to;
}

// Marks every descriptor from 3 up close-on-exec, so only 0-2 survive the exec
// while the error pipe still works until then.
bool close_others_on_exec(int report_fd) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    const int top = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 1048576 ? 1048576 : static_cast<int>(lim.rlim_cur);
    for (int fd = 3; fd < top; ++fd)
        if (fd != report_fd) ::close(fd);
    return true;
}

// The process id and the parent's id of the calling process as /proc lists
// them (fields 1 and 4 of /proc/self/stat), or -1 each when unreadable. In a
// PID namespace of its own a process's getppid() is 0 whoever its parent is;
// the list still names it. Async-signal-safe: no allocation.
struct ListedIds {
    pid_t self = -1;
    pid_t parent = -1;
};

ListedIds listed_ids() {
    char buf[512];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return {};
    const char* const end = buf + n;
    auto number = [end](const char*& p) -> pid_t {
        pid_t v = 0;
        const char* start = p;
        while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
        return p == start ? -1 : v;
    };
    ListedIds ids;
    const char* p = buf;
    ids.self = number(p);
    // "pid (name) state ppid ...": the name may hold anything, so read on after its last ')'.
    const char* close = nullptr;
    for (const char* q = buf; q < end; ++q)
        if (*q == ')') close = q;
    if (close == nullptr || end - close < 5) return {ids.self, -1};
    p = close + 4;  // past ") S "
    ids.parent = number(p);
    return ids;
}

// The child between its start and exec: only async-signal-safe calls,
// everything it needs was prepared by the parent. Failures of the limits, the
// parent-death signal, no-new-privileges and the priority are ignored (the
// runner confines itself again); the others end the child with a report.
// parent is the parent's id as getpid() or, in a PID namespace, /proc gives it.
[[noreturn]] void run_child(const LaunchPlan& plan, char* const argv[], char* const envp[], int in, int out, int err,
                            int report_fd, pid_t parent) {
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(report_fd, Step::signals, errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // an ignored SIGPIPE would survive exec
    if (!put_stdio(in, 0) || !put_stdio(out, 1) || !put_stdio(err, 2)) child_fail(report_fd, Step::stdio, errno);
    if (!close_others_on_exec(report_fd)) child_fail(report_fd, Step::descriptors, errno);
    if (::chdir(plan.cwd.c_str()) != 0) child_fail(report_fd, Step::chdir, errno);
    if (plan.confine) {
        const rlimit core{0, 0};
        const rlimit data{plan.data_limit, plan.data_limit};
        std::ignore = ::setrlimit(RLIMIT_CORE, &core);
        std::ignore = ::setrlimit(RLIMIT_DATA, &data);
        std::ignore = ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // The parent may have died before the signal was armed: then nobody
        // would send it, so end here. An unreadable list cannot tell.
        const pid_t now_parent = plan.new_pids ? listed_ids().parent : ::getppid();
        if (parent >= 0 && now_parent >= 0 && now_parent != parent) ::_exit(127);
        std::ignore = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        std::ignore = ::setpriority(PRIO_PROCESS, 0, nice_value);
    }
    ::execve(plan.program.c_str(), argv, envp);
    child_fail(report_fd, Step::exec, errno);
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

struct Pipe {
    quor::UniqueFd read, write;
};

quor::Result<Pipe, quor::IoError> make_pipe(const char* what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return quor::Err(quor::io_error(what, errno));
    return Pipe{quor::UniqueFd(fds[0]), quor::UniqueFd(fds[1])};
}

// Starts a child like fork() does, in new namespaces when flags has any: the
// system call itself, since the C library's fork takes no flags. The child
// then runs only async-signal-safe code, as after fork in a threaded process.
pid_t start_child(int flags) {
    if (flags == 0) return ::fork();
    return static_cast<pid_t>(::syscall(SYS_clone, static_cast<unsigned long>(flags) | SIGCHLD, nullptr, nullptr,
                                        nullptr, 0UL));
}

// The namespace flags of a plan's start.
int plan_flags(const LaunchPlan& plan) {
    if (!plan.new_namespaces) return 0;
    return namespace_flags | (plan.new_pids ? pid_namespace_flag : 0);
}

// Reaps pid, retrying interruptions; the status.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The child's state shared by its process handle and its kill handles. The
// mutex makes "not reaped yet" and the signal one step, so a kill can never
// reach a process that reused the id.
struct ChildState {
    std::mutex mu;
    pid_t pid = -1;
    quor::UniqueFd pidfd;
    bool reaped = false;

    void kill() {
        std::lock_guard lock(mu);
        if (reaped) return;
        if (pidfd.valid()) {
            std::ignore = ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);  // it may have ended already
        } else {
            std::ignore = ::kill(pid, SIGKILL);  // still our unreaped child, so the id is its own
        }
    }
};

class UnixProcess final : public SandboxProcess {
public:
    explicit UnixProcess(std::shared_ptr<ChildState> s) : s_(std::move(s)) {}
    ~UnixProcess() override;

    quor::Result<int, quor::IoError> wait() override;
    KillHandle kill_handle() override {
        auto s = s_;
        return [s] { s->kill(); };
    }

private:
    // One non-blocking status query under the lock: the exit code, or none
    // while the child runs.
    quor::Result<std::optional<int>, quor::IoError> try_wait();
    std::shared_ptr<ChildState> s_;
};

UnixProcess::~UnixProcess() = default;

quor::Result<std::optional<int>, quor::IoError> UnixProcess::try_wait() {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return quor::Err(quor::io_error("wait", ECHILD));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(s_->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return quor::Err(quor::io_error("wait", errno));
    if (r == 0) return std::optional<int>();
    s_->reaped = true;
    return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

quor::Result<int, quor::IoError> UnixProcess::wait() {
    for (;;) {
        const auto done = QUOR_TRY(try_wait());
        if (done) return *done;
        // Sleep up to 20 ms, waking early when the child ends; the lock is not held.
        pollfd p{s_->pidfd.get(), POLLIN, 0};
        std::ignore = ::poll(&p, s_->pidfd.valid() ? 1 : 0, 20);
    }
}

}  // namespace

LaunchPlan make_plan(const std::string& program, const std::vector<std::string>& args, const SandboxSpec& spec,
                     bool confine, bool userns, bool pidns, const std::vector<std::string>& parent_env) {
    LaunchPlan plan;
    for (const auto name : allowed_env) {
        const auto value = lookup(parent_env, name);
        if (value && is_utf8(*value)) set_var(plan.envp, name, *value);
    }
    for (const auto& [name, value] : spec.extra_env) set_var(plan.envp, name, value);
    plan.program = resolve_program(program, plan.envp);
    const fs::path folder = fs::path(plan.program).parent_path();
    plan.cwd = folder.empty() ? fs::path("/").string() : folder.string();
    plan.argv.push_back(plan.program);
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.confine = confine;
    plan.new_namespaces = confine && userns;
    plan.new_pids = plan.new_namespaces && pidns;
    plan.data_limit = spec.data_limit;
    plan.level = !confine ? SandboxLevel::None : userns ? SandboxLevel::LinuxUserns : SandboxLevel::LinuxSeccompLandlock;
    return plan;
}

quor::Result<Spawned, quor::IoError> spawn(const std::string& program, const std::vector<std::string>& args,
                                           const SandboxSpec& spec, bool confine) {
    std::vector<std::string> parent_env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) parent_env.emplace_back(*e);
    const bool userns = confine && userns_available();
    const LaunchPlan plan = make_plan(program, args, spec, confine, userns, userns && pidns_available(), parent_env);
    auto argv = c_strings(plan.argv);
    auto envp = c_strings(plan.envp);

    auto in = QUOR_TRY(make_pipe("stdin pipe"));
    auto out = QUOR_TRY(make_pipe("stdout pipe"));
    auto err = QUOR_TRY(make_pipe("stderr pipe"));
    auto report = QUOR_TRY(make_pipe("start report pipe"));
    const pid_t parent = plan.new_pids ? listed_ids().self : ::getpid();
    const int flags = plan_flags(plan);
    const pid_t pid = start_child(flags);
    if (pid < 0) return quor::Err(quor::io_error(flags != 0 ? "new namespaces" : "fork", errno));
    if (pid == 0) run_child(plan, argv.data(), envp.data(), in.read.get(), out.write.get(), err.write.get(),
                            report.write.get(), parent);

    in.read.reset();
    out.write.reset();
    err.write.reset();
    report.write.reset();
    // The report pipe closes at the exec; a report before that is a failed start.
    ChildFailure f{};
    ssize_t n;
    do {
        n = ::read(report.read.get(), &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof f)) {
        std::ignore = reap(pid);
        return quor::Err(step_error(static_cast<Step>(f.step), f.err, plan));
    }

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    state->pidfd = quor::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // without it the kill falls back to the id
    Spawned s;
    s.in = std::move(in.write);
    s.out = std::move(out.read);
    s.err = std::move(err.read);
    s.process = std::make_unique<UnixProcess>(std::move(state));
    s.level = plan.level;
    s.own_pids = plan.new_pids;
    return s;
}

namespace {
std::atomic<int> probes{0};

struct NamespaceProbe {
    bool user = false;
    bool pid = false;
};

// Whether a child can be started in the namespaces of flags: one that ends at once.
bool can_start_in(int flags) {
    const pid_t pid = start_child(flags);
    if (pid < 0) return false;
    if (pid == 0) ::_exit(0);
    std::ignore = reap(pid);
    return true;
}

NamespaceProbe probe_namespaces() {
    probes.fetch_add(1);
    if (can_start_in(namespace_flags | pid_namespace_flag)) return {true, true};
    return {can_start_in(namespace_flags), false};
}

// Once per process, also under concurrent first calls.
const NamespaceProbe& namespace_probe() {
    static const NamespaceProbe probe = probe_namespaces();
    return probe;
}
}  // namespace

bool userns_available() { return namespace_probe().user; }

bool pidns_available() { return namespace_probe().pid; }

int probe_runs() { return probes.load(); }

}  // namespace unix
}  // namespace quor_sandbox
