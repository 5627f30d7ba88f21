#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quor_sandbox {
namespace {

namespace fs = std::filesystem;
using unix::LaunchPlan;

constexpr std::uint64_t eight_gib = 8589934592ULL;
const std::string helper = SANDBOX_HELPER_EXE;

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The helper's report: every line "key=value", values of a key in order.
std::multimap<std::string, std::string> parse_report(const std::string& text) {
    std::multimap<std::string, std::string> r;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const auto line = text.substr(pos, nl - pos);
        const auto eq = line.find('=');
        r.emplace(line.substr(0, eq), line.substr(eq + 1));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return r;
}

std::vector<std::string> all(const std::multimap<std::string, std::string>& r, const std::string& key) {
    std::vector<std::string> v;
    for (auto [it, end] = r.equal_range(key); it != end; ++it) v.push_back(it->second);
    return v;
}

std::string one(const std::multimap<std::string, std::string>& r, const std::string& key) {
    const auto v = all(r, key);
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " values>";
}

std::string own_ns(const char* kind) { return fs::read_symlink(std::string("/proc/self/ns/") + kind).string(); }

// Runs the helper in report mode and returns its report; the exit code must be 0.
std::multimap<std::string, std::string> run_report(const SandboxSpec& spec, bool confine, SandboxLevel* level) {
    auto s = unix::spawn(helper, {"run"}, spec, confine);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    if (!s.ok()) return {};
    s->in.reset();
    const auto text = read_all(s->out.get());
    const auto code = s->process->wait();
    EXPECT_TRUE(code.ok() && *code == 0);
    *level = s->level;
    return parse_report(text);
}

TEST(SandboxPlan, EnvironmentArgumentsAndLevels) {
    const std::vector<std::string> parent = {"FOO=1", "PATH=/usr/bin", "TZ=\xff\xfe", "LANG=C.UTF-8", "QUOR_LOG=debug",
                                             "PATH=/second", "QUOR_BACKTRACE=1", "HOME=/root", "TMP="};
    struct Case {
        const char* name;
        std::vector<std::string> parent_env;
        std::vector<std::pair<std::string, std::string>> extra;
        bool confine, userns, pidns;
        std::vector<std::string> envp;
        SandboxLevel level;
        bool namespaces, pids;
    };
    const Case cases[] = {
        {"allow-list in order, first value, UTF-8 only, empty value kept", parent, {}, true, true, true,
         {"PATH=/usr/bin", "LANG=C.UTF-8", "TMP=", "QUOR_LOG=debug", "QUOR_BACKTRACE=1"}, SandboxLevel::LinuxUserns, true,
         true},
        {"extras after, a later pair replaces in place", parent, {{"QUOR_ORT_PACK_DIR", "/p"}, {"LANG", "de_AT.UTF-8"}},
         true, false, true,
         {"PATH=/usr/bin", "LANG=de_AT.UTF-8", "TMP=", "QUOR_LOG=debug", "QUOR_BACKTRACE=1", "QUOR_ORT_PACK_DIR=/p"},
         SandboxLevel::LinuxSeccompLandlock, false, false},
        {"nothing allowed set: only the extras", {"FOO=1", "HOME=/x"}, {{"QUOR_ORT_PACK_DIR", "/p"}}, true, true, false,
         {"QUOR_ORT_PACK_DIR=/p"}, SandboxLevel::LinuxUserns, true, false},
        {"unconfined never unshares", {}, {}, false, true, true, {}, SandboxLevel::None, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LaunchPlan p = unix::make_plan("/opt/brelo/bin/quor-runner", {"run"}, {c.extra, eight_gib}, c.confine,
                                             c.userns, c.pidns, c.parent_env);
        EXPECT_EQ(p.envp, c.envp);
        EXPECT_EQ(p.level, c.level);
        EXPECT_EQ(p.new_namespaces, c.namespaces);
        EXPECT_EQ(p.new_pids, c.pids);
        EXPECT_EQ(p.confine, c.confine);
        EXPECT_EQ(p.program, "/opt/brelo/bin/quor-runner");
        EXPECT_EQ(p.cwd, "/opt/brelo/bin");
        EXPECT_EQ(p.argv, (std::vector<std::string>{"/opt/brelo/bin/quor-runner", "run"}));
        EXPECT_EQ(p.data_limit, eight_gib);
    }
    // A relative path is fixed before the change of directory; a bare name is
    // found on the PATH the child gets.
    const auto rel = unix::make_plan("bin/quor-runner", {"run"}, {}, true, false, false, {});
    EXPECT_EQ(rel.program, (fs::current_path() / "bin/quor-runner").string());
    EXPECT_EQ(rel.cwd, (fs::current_path() / "bin").string());
    const auto bare = unix::make_plan("sh", {}, {}, true, false, false, {"PATH=/nonexistent:/bin"});
    EXPECT_EQ(bare.program, "/bin/sh");
    EXPECT_EQ(bare.cwd, "/bin");
    EXPECT_EQ(level_name(SandboxLevel::LinuxSeccompLandlock), "LinuxSeccompLandlock");
}

// The confined child sees exactly what the start put in place, whatever the
// parent has open or set.
TEST(SandboxSpawn, ConfinedChildReportsItsSetup) {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("FOO", "secret", 1);
    ::setenv("TZ", "\xff", 1);
    ::unsetenv("QUOR_LOG");
    // Descriptors without close-on-exec, as libraries leave them.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    const int file = ::open("/proc/self/status", O_RDONLY);
    ASSERT_GE(sock, 3);
    ASSERT_GE(file, 3);

    SandboxLevel level{};
    const auto r = run_report({{{"QUOR_ORT_PACK_DIR", "/packs/ort"}}, eight_gib}, true, &level);
    const bool userns = unix::userns_available();
    EXPECT_EQ(level, userns ? SandboxLevel::LinuxUserns : SandboxLevel::LinuxSeccompLandlock);
    EXPECT_EQ(all(r, "arg"), std::vector<std::string>{"run"});
    EXPECT_EQ(one(r, "cwd"), fs::path(helper).parent_path().string());
    EXPECT_EQ(all(r, "env"),
              (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "QUOR_ORT_PACK_DIR=/packs/ort"}));
    EXPECT_EQ(all(r, "fd"), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(one(r, "nice"), "10");
    EXPECT_EQ(one(r, "no_new_privs"), "1");
    EXPECT_EQ(one(r, "pdeathsig"), std::to_string(SIGKILL));
    EXPECT_EQ(one(r, "core"), "0/0");
    EXPECT_EQ(one(r, "data"), "8589934592/8589934592");
    if (userns) {
        EXPECT_NE(one(r, "ns_user"), own_ns("user"));
        EXPECT_NE(one(r, "ns_net"), own_ns("net"));
        EXPECT_NE(one(r, "ns_ipc"), own_ns("ipc"));
        EXPECT_EQ(all(r, "netif"), std::vector<std::string>{"lo"});
    } else {
        EXPECT_EQ(one(r, "ns_user"), own_ns("user"));
        EXPECT_EQ(one(r, "ns_net"), own_ns("net"));
        EXPECT_EQ(one(r, "ns_ipc"), own_ns("ipc"));
    }
    // The first process of its own PID namespace, where the system allows one.
    if (unix::pidns_available()) {
        EXPECT_TRUE(userns);
        EXPECT_NE(one(r, "ns_pid"), own_ns("pid"));
        EXPECT_EQ(one(r, "pid"), "1");
    } else {
        EXPECT_EQ(one(r, "ns_pid"), own_ns("pid"));
    }
    ::close(sock);
    ::close(file);
}

// Without confinement the environment and descriptors are still cleaned, but
// nothing else changes.
TEST(SandboxSpawn, UnconfinedChildKeepsLimitsAndNamespaces) {
    ::setenv("QUOR_LOG", "warn", 1);
    ::setenv("FOO", "secret", 1);
    ::unsetenv("PATH");
    ::unsetenv("LANG");
    const int file = ::open("/proc/self/status", O_RDONLY);
    SandboxLevel level{};
    const auto r = run_report({{}, eight_gib}, false, &level);
    EXPECT_EQ(level, SandboxLevel::None);
    EXPECT_EQ(all(r, "fd"), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(one(r, "no_new_privs"), std::to_string(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)));
    EXPECT_EQ(one(r, "pdeathsig"), "0");
    EXPECT_EQ(one(r, "ns_user"), own_ns("user"));
    EXPECT_EQ(one(r, "ns_net"), own_ns("net"));
    EXPECT_EQ(one(r, "ns_ipc"), own_ns("ipc"));
    EXPECT_EQ(one(r, "ns_pid"), own_ns("pid"));
    EXPECT_EQ(one(r, "env"), "QUOR_LOG=warn");
    ::close(file);
}

TEST(SandboxSpawn, WaitAndKill) {
    auto exited = unix::spawn(helper, {"run"}, {{{"HELPER_MODE", "exit3"}}, eight_gib}, true);
    ASSERT_TRUE(exited.ok());
    auto code = exited->process->wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 3);

    auto slept = unix::spawn(helper, {"run"}, {{{"HELPER_MODE", "sleep"}}, eight_gib}, true);
    ASSERT_TRUE(slept.ok());
    const KillHandle kill = slept->process->kill_handle();
    kill();
    kill();  // twice while it runs: harmless
    code = slept->process->wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, -1);

    // After the reap the handle does nothing: a process living on is not
    // signalled, and a second wait reports that the child is gone.
    const pid_t bystander = ::fork();
    if (bystander == 0) {
        ::pause();
        ::_exit(0);
    }
    kill();
    const KillHandle copy = slept->process->kill_handle();
    copy();
    int status = 0;
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0);
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &status, 0);
    EXPECT_FALSE(slept->process->wait().ok());
}

TEST(SandboxSpawn, FailedStartsLeaveNoChild) {
    char tmpl[] = "/tmp/quor-sandbox-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    struct Case {
        std::string program;
        std::string error;
    };
    const Case cases[] = {
        {(dir / "missing").string(), (dir / "missing").string() + ": No such file or directory"},
        {(dir / "not-executable").string(), (dir / "not-executable").string() + ": Permission denied"},
        {(dir / "no-folder" / "quor-runner").string(), (dir / "no-folder").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto s = unix::spawn(c.program, {"run"}, {{}, eight_gib}, true);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), c.error);
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    fs::remove_all(dir);
}

// The child dies with the process that started it, even when that process
// is killed outright.
TEST(SandboxSpawn, ChildDiesWithItsParent) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);  // the orphan comes back to us
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        auto s = unix::spawn(helper, {"run"}, {{{"HELPER_MODE", "sleep"}}, eight_gib}, true);
        if (!s.ok()) ::_exit(1);
        // The child's id, as the kernel lists this process's only child.
        pid_t grandchild = -1;
        for (const auto& e : fs::directory_iterator("/proc/self/task")) {
            std::ifstream in(e.path() / "children");
            if (in >> grandchild) break;
        }
        std::ignore = ::write(report[1], &grandchild, sizeof grandchild);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ASSERT_GT(grandchild, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(pidfd, 0);
    ::kill(middle, SIGKILL);
    int status = 0;
    ::waitpid(middle, &status, 0);
    // The child sleeps for good: only its parent's death ends it. The kernel's
    // kill still needs the child scheduled, which a loaded machine may delay.
    pollfd p{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the child outlived its parent by a minute";
    ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::close(pidfd);
}

// Concurrent first starts share one probe.
TEST(SandboxSpawn, NamespaceProbeRunsOnce) {
    std::vector<std::thread> threads;
    std::vector<int> codes(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &codes] {
            auto s = unix::spawn(helper, {"run"}, {{{"HELPER_MODE", "exit3"}}, eight_gib}, true);
            codes[i] = s.ok() ? s->process->wait().value_or(-2) : -3;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(codes, std::vector<int>(8, 3));
    EXPECT_EQ(unix::probe_runs(), 1);
}

// Runs this test program's case `test` again in a system that forbids one kind
// of namespace: a user namespace of our own whose limit `limit` (a file of
// /proc/sys/user) is 0. The inner run sees SANDBOX_FALLBACK_INNER set.
int run_forbidding(const std::string& limit, const std::string& test) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "SANDBOX_FALLBACK_INNER=1 unshare -rm sh -c "
                            "'echo 0 > /proc/sys/user/" + limit + " && exec \"$0\" --gtest_filter=" + test + "' '" +
                            self + "' >/dev/null";
    return std::system(cmd.c_str());
}

// Where user namespaces are forbidden the probe says no once and every start
// takes the fallback level. The outer case builds such a system: a user
// namespace of our own whose namespace limit is 0.
TEST(SandboxFallback, ForbiddenNamespacesGiveTheFallbackLevel) {
    if (std::getenv("SANDBOX_FALLBACK_INNER") != nullptr) {
        EXPECT_FALSE(unix::userns_available());
        for (int i = 0; i < 2; ++i) {
            SandboxLevel level{};
            const auto r = run_report({{}, eight_gib}, true, &level);
            EXPECT_EQ(level, SandboxLevel::LinuxSeccompLandlock);
            EXPECT_EQ(one(r, "ns_user"), own_ns("user"));
            EXPECT_EQ(one(r, "ns_net"), own_ns("net"));
            EXPECT_EQ(one(r, "no_new_privs"), "1");
        }
        EXPECT_EQ(unix::probe_runs(), 1);
        return;
    }
    if (!unix::userns_available()) GTEST_SKIP() << "no user namespaces here to forbid";
    EXPECT_EQ(run_forbidding("max_user_namespaces", "SandboxFallback.ForbiddenNamespacesGiveTheFallbackLevel"), 0);
}

// Where only PID namespaces are forbidden the child still gets the others and
// the same level; it shares the PID namespace and still dies with its parent.
TEST(SandboxFallback, ForbiddenPidNamespacesLeaveTheOthers) {
    if (std::getenv("SANDBOX_FALLBACK_INNER") != nullptr) {
        EXPECT_TRUE(unix::userns_available());
        EXPECT_FALSE(unix::pidns_available());
        SandboxLevel level{};
        const auto r = run_report({{}, eight_gib}, true, &level);
        EXPECT_EQ(level, SandboxLevel::LinuxUserns);
        EXPECT_NE(one(r, "ns_user"), own_ns("user"));
        EXPECT_NE(one(r, "ns_net"), own_ns("net"));
        EXPECT_EQ(one(r, "ns_pid"), own_ns("pid"));
        EXPECT_EQ(one(r, "pdeathsig"), std::to_string(SIGKILL));
        EXPECT_EQ(unix::probe_runs(), 1);
        return;
    }
    if (!unix::pidns_available()) GTEST_SKIP() << "no PID namespaces here to forbid";
    EXPECT_EQ(run_forbidding("max_pid_namespaces", "SandboxFallback.ForbiddenPidNamespacesLeaveTheOthers"), 0);
}

}  // namespace
}  // namespace quor_sandbox
