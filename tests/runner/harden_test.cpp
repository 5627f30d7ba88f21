// Confinement on the real kernel. Each confining test runs in a forked child
// of the test process (a death test), since confinement cannot be undone; the
// child shares the parent's fixture folder, which the parent checks after.
#include "runner/harden.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

using test_dir::TempDir;

class Harden : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST(HardenPure, StatusIsJudgedOverTheFourteenRights) {
    struct Case {
        int abi;
        const char* status;
    };
    const Case cases[] = {{-1, "NotEnforced"},     {0, "NotEnforced"},   {1, "PartiallyEnforced"},
                          {2, "FullyEnforced"},    {3, "FullyEnforced"}, {7, "FullyEnforced"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.abi);
        EXPECT_EQ(harden::landlock_status(c.abi), c.status);
    }
    EXPECT_EQ(harden::handled_rights(0), 0u);
    EXPECT_EQ(harden::handled_rights(1), (1u << 13) - 1);
    EXPECT_EQ(harden::handled_rights(2), (1u << 14) - 1);
    // Truncation is handled as well wherever the kernel knows it.
    EXPECT_EQ(harden::handled_rights(3), (1u << 15) - 1);
    EXPECT_EQ(harden::handled_rights(7), (1u << 15) - 1);
}

TEST(HardenPure, ReadOnlyPathList) {
    TempDir dir;
    std::ofstream(dir.path / "f") << "x";
    const auto without = harden::read_only_paths("model", nullptr);
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(without[0], "model");
    EXPECT_EQ(without[1], "/usr/lib");
    for (const auto& p : without) EXPECT_TRUE(p == "model" || fs::exists(p)) << p;
    for (const std::string& bad : {std::string(""), std::string("relative/dir"), (dir.path / "f").string(),
                                  (dir.path / "missing").string()}) {
        EXPECT_EQ(harden::read_only_paths("model", bad.c_str()), without) << bad;
    }
    const auto with = harden::read_only_paths("model", dir.path.c_str());
    ASSERT_EQ(with.size(), without.size() + 1);
    EXPECT_EQ(with[1], dir.path);
}

// Confines the process with dir as the model folder and checks that its
// file can be read but not written, truncated or removed, and that nothing
// can be created there. Exits 0 when all held, else with the step's number.
[[noreturn]] void confine_and_try_writes(const fs::path& dir) {
    const fs::path file = dir / "weights.bin";
    const auto report = harden::apply(dir);
    if (!report.seccomp || report.landlock != "FullyEnforced" || !report.notes.empty()) _exit(10);
    if (!report.core_dumps_disabled) _exit(11);
    std::ifstream in(file);
    std::string content;
    in >> content;
    if (content != "weights") _exit(12);  // reading beneath the model folder works
    if (::truncate(file.c_str(), 0) == 0 || errno != EACCES) _exit(13);
    if (::open(file.c_str(), O_WRONLY | O_CLOEXEC) >= 0 || errno != EACCES) _exit(14);
    if (::open((dir / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) >= 0 || errno != EACCES) _exit(15);
    if (::mkdir((dir / "sub").c_str(), 0755) == 0 || errno != EACCES) _exit(16);
    if (::unlink(file.c_str()) == 0 || errno != EACCES) _exit(17);
    _exit(0);
}

TEST_F(Harden, ConfinedProcessCannotWriteTruncateOrCreate) {
    TempDir dir;
    std::ofstream(dir.path / "weights.bin") << "weights";
    EXPECT_EXIT(confine_and_try_writes(dir.path), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(fs::file_size(dir.path / "weights.bin"), 7u);
}

// Confines the process, then tries every denied call with harmless bad
// arguments: an allowed call would fail with another error. Exits 0 when all
// gave EPERM, else with the failing row's number.
[[noreturn]] void confine_and_try_denied_calls() {
    std::ignore = harden::apply("/nonexistent");
    const long calls[][4] = {
        {SYS_socket, -1, -1, -1},          {SYS_socketpair, -1, -1, -1},      {SYS_connect, -1, 0, 0},
        {SYS_bind, -1, 0, 0},              {SYS_listen, -1, 0, 0},            {SYS_accept4, -1, 0, 0},
        {SYS_io_uring_setup, 0, 0, 0},     {SYS_io_uring_enter, -1, 0, 0},    {SYS_io_uring_register, -1, 0, 0},
        {SYS_execve, 0, 0, 0},             {SYS_execveat, -1, 0, 0},          {SYS_ptrace, -1, 0, 0},
        {SYS_process_vm_readv, -1, 0, 0},  {SYS_process_vm_writev, -1, 0, 0}, {SYS_bpf, -1, 0, 0},
        {SYS_perf_event_open, 0, 0, 0},    {SYS_userfaultfd, -1, 0, 0},       {SYS_keyctl, -1, 0, 0},
        {SYS_add_key, 0, 0, 0},            {SYS_request_key, 0, 0, 0},        {SYS_unshare, -1, 0, 0},
        {SYS_setns, -1, 0, 0},             {SYS_mount, 0, 0, 0},              {SYS_umount2, 0, 0, 0},
        {SYS_pivot_root, 0, 0, 0},         {SYS_chroot, 0, 0, 0},             {SYS_open_by_handle_at, -1, 0, 0},
        {SYS_name_to_handle_at, -1, 0, 0}, {SYS_init_module, 0, 0, 0},        {SYS_finit_module, -1, 0, 0},
        {SYS_delete_module, 0, 0, 0},      {SYS_kexec_load, 0, 0, -1},
    };
    static_assert(std::size(calls) == 32);
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        const long* c = calls[i];
        if (::syscall(c[0], c[1], c[2], c[3], 0, 0, 0) != -1 || errno != EPERM) _exit(static_cast<int>(i + 1));
    }
    if (::syscall(SYS_getpid) != ::getpid()) _exit(100);  // anything else is allowed
    _exit(0);
}

TEST_F(Harden, DeniedCallsFailWithPermissionError) {
    EXPECT_EXIT(confine_and_try_denied_calls(), ::testing::ExitedWithCode(0), "");
}

// Confines the process, then tries what Landlock leaves to a file's owner on
// a file outside every allowed path, new namespaces, new processes, and
// reaching the parent process. Exits 0 when all were refused and threads still
// start, else with the failing step's number.
// The result of a call that starts a process: in the child, the end.
long started(pid_t pid) {
    if (pid == 0) _exit(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return pid;
}

[[noreturn]] void confine_and_try_owner_calls(const fs::path& file) {
    const auto report = harden::apply("/nonexistent");
    if (!report.seccomp) _exit(99);
    const pid_t parent = ::getppid();
    const char* f = file.c_str();
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    const bool scoped = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* version */) >= 6;
    struct Step {
        std::function<long()> call;
        int err;
    };
    const Step steps[] = {
        {[&] { return ::chmod(f, 0666); }, EPERM},
        {[&] { return ::syscall(SYS_fchmodat, AT_FDCWD, f, 0666, 0); }, EPERM},
        {[&] { return ::syscall(452 /* fchmodat2 */, AT_FDCWD, f, 0666, 0); }, EPERM},
        {[&] { return ::chown(f, uid, gid); }, EPERM},
        {[&] { return ::utimensat(AT_FDCWD, f, nullptr, 0); }, EPERM},
        {[&] { return ::syscall(SYS_setxattr, f, "user.x", "1", 1, 0); }, EPERM},
        {[&] { return ::syscall(SYS_removexattr, f, "user.x"); }, EPERM},
        {[&] { return ::syscall(SYS_inotify_init1, 0); }, EPERM},
        {[&] { return ::syscall(SYS_inotify_add_watch, -1, "/", 0xfff); }, EPERM},
        {[&] { return ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0); }, EPERM},
        {[&] { return ::syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, 0, 0, 0, 0); }, EPERM},
        {[&] { return ::syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
        // A process started despite the filter ends at once.
        {[&] { return started(::fork()); }, EPERM},
        {[&] {
             const pid_t pid = ::vfork();  // the child may only end
             if (pid == 0) _exit(0);
             return started(pid);
         },
         EPERM},
        {[&] { return started(static_cast<pid_t>(::syscall(SYS_fork))); }, EPERM},
        {[&] { return started(static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0))); }, EPERM},
        {[&] { return started(static_cast<pid_t>(::syscall(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0, 0, 0, 0))); },
         EPERM},
        // Landlock's signal scope, where the kernel has it (ABI version 6).
        {[&] { return scoped ? ::kill(parent, 0) : (errno = EPERM, -1); }, EPERM},
        {[&] { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(parent), 19); }, EPERM},
        {[&] { return ::setpriority(PRIO_USER, 0, 19); }, EPERM},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        errno = 0;
        if (steps[i].call() != -1 || errno != steps[i].err) _exit(static_cast<int>(i + 1));
    }
    // The calling thread's own priority, limits, CPU set, scheduling and I/O
    // priority (the C library's getrlimit and setrlimit name the caller as
    // pid 0) and threads stay allowed; the C library starts a thread with
    // clone once clone3 answers "not implemented".
    if (::setpriority(PRIO_PROCESS, 0, 1) != 0) _exit(40);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || ::setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(43);
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(44);
    const sched_param none{};
    if (::sched_setscheduler(0, SCHED_BATCH, &none) != 0) _exit(45);
    const long ioprio = ::syscall(SYS_ioprio_get, 1 /* a process */, 0);
    if (ioprio < 0 || ::syscall(SYS_ioprio_set, 1 /* a process */, 0, ioprio) != 0) _exit(46);
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    if (!ran) _exit(41);
    _exit(0);
}

TEST_F(Harden, OwnerCallsNamespacesAndOtherProcessesAreRefused) {
    TempDir dir;
    const fs::path file = dir.path / "device.key";
    std::ofstream(file) << "secret";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EXIT(confine_and_try_owner_calls(file), ::testing::ExitedWithCode(0), "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Harden, CallUnderAnotherSystemCallTableKillsTheProcess) {
    constexpr long x32_bit = 0x40000000;
    EXPECT_EXIT(
        {
            std::ignore = harden::apply("/nonexistent");
            ::syscall(x32_bit | SYS_getpid);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSYS), "");
}

TEST_F(Harden, RefusesToConfineAProcessWithSeveralThreads) {
    EXPECT_DEATH(
        {
            std::thread t([] { ::pause(); });
            t.detach();
            std::ignore = harden::apply("/nonexistent");
        },
        "threads");
}

}  // namespace
