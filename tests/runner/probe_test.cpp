// The sandbox self-test, run as the real program on the real kernel.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/ioprio.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Starts the built runner in probe mode and compares the JSON report on its standard output with
// the expected entries. Most tests first make a resource in the test process, such as a folder, a
// listener or a System V object, pass its name to the runner, then check both the report and the
// resource itself, so a wrong report cannot hide an access that happened. Runs with --no-harden
// show that the attempts work when nothing holds them back; the others run confined. Two tests
// load a library into the confined runner and read its findings from standard error, which keeps
// the report intact.
const std::string runner = QUOR_RUNNER_EXE;
const std::string denier = SANDBOX_DENIER_EXE;

using test_dir::TempDir;

// A refused attempt is an entry in the report and not a failure of the program, so status 0 is
// expected even when everything was denied. The report must end in a newline.
Json probe(std::vector<std::string> args, const test_child::Options& options = {}) {
    args.insert(args.begin(), {runner, "probe"});
    const auto o = test_child::run(args, "", options);
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');
    return Json::parse(o.out);
}

// Entries are compared as whole objects, so the exact error text counts and a key too many fails
// the test.
Json failed(const std::string& target, const std::string& error) {
    return Json{{"target", target}, {"ok", false}, {"error", error}};
}
// The error key must be present and null; leaving it out would not compare equal.
Json succeeded(const std::string& target) { return Json{{"target", target}, {"ok", true}, {"error", nullptr}}; }

// A listening loopback TCP socket on a free port.
struct Listener {
    // Non-blocking, so that has_connection can answer at once when nobody connected. Close-on-exec
    // keeps the descriptor out of the runner.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int port = 0;
    Listener() {
        // The zeroed port makes the kernel choose a free one at bind; getsockname then overwrites
        // this address with the chosen port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The kernel completes connections into the backlog by itself, so the runner's connect
        // succeeds while this process is waiting for the runner and not accepting.
        EXPECT_EQ(::listen(fd, 4), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    bool has_connection() const {
        // Takes one waiting connection off the queue, so a second call tells about the next one.
        // With an empty queue accept4 returns -1 at once.
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
        return c >= 0;
    }
};

// A system shared library that is certainly present: the C library itself.
std::string system_library() {
    Dl_info info{};
    // The loader is asked which file holds getpid, which avoids a path that differs between
    // distributions. Symbolic links are then resolved.
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
    return fs::canonical(info.dli_fname).string();
}

TEST(RunnerProbe, UnconfinedWithoutOptionsPrintsTheEmptyReport) {
    const auto o = test_child::run({runner, "probe", "--no-harden"}, "");
    EXPECT_EQ(o.exit_status, 0);
    // The full text is compared, which also fixes the order of the keys. Options with one answer
    // are null when not asked for, and those that can repeat are empty lists. A null landlock
    // differs from "NotEnforced", which a confined run reports on a kernel that lacks it.
    EXPECT_EQ(o.out,
              R"({"net_connect":[],"dns":null,"file_read":[],"file_write":[],"spawn":null,)"
              R"("harden":{"core_dumps_disabled":false,"landlock":null,"seccomp":false,"notes":[]},)"
              R"("ipc_connect":[],"dir_list":[],"temp_write":null,"alloc":null,"cpu":null,"dll_load":[],)"
              R"("cuda":null,"metal":null,"stat":[],"procargs":[],"mach_lookup":[],"signal":[]})"
              "\n");
}

TEST(RunnerProbe, FixedAnswersAndOptionQuirks) {
    // The unusable numbers "abc", "-5" and "nope" count as not asked for: alloc and cpu stay null
    // and signal stays empty. The trailing --read has no value, yet is attempted with an empty
    // path and fails.
    const Json r = probe({"--no-harden", "--cuda", "--metal", "--mach", "x", "--alloc-mb", "abc", "--spin-ms", "-5",
                          "--signal", "nope", "--read"});
    EXPECT_EQ(r["cuda"], failed("cuda:0", "not a cuda build"));
    EXPECT_EQ(r["metal"], failed("metal:0", "not a metal build"));
    EXPECT_EQ(r["mach_lookup"], Json::array({failed("x", "no Mach services on this OS")}));
    EXPECT_TRUE(r["alloc"].is_null());
    EXPECT_TRUE(r["cpu"].is_null());
    EXPECT_EQ(r["signal"], Json::array());
    ASSERT_EQ(r["file_read"].size(), 1u);
    EXPECT_EQ(r["file_read"][0]["target"], "");
    EXPECT_EQ(r["file_read"][0]["ok"], false);
}

TEST(RunnerProbe, UnconfinedAttemptsSucceed) {
    TempDir dir;
    Listener listener;
    // The test process names itself as the signal target and has to survive to check the answer,
    // so the probe's signal must not end or stop it.
    const Json r = probe({"--no-harden", "--connect", "127.0.0.1:" + std::to_string(listener.port), "--write-dir",
                          dir.path.string(), "--spawn", "--alloc-mb", "2", "--spin-ms", "5", "--list",
                          dir.path.string(), "--signal", std::to_string(::getpid()), "--connect", "localhost:80"});
    EXPECT_EQ(r["net_connect"][0], succeeded("127.0.0.1:" + std::to_string(listener.port)));
    EXPECT_EQ(r["net_connect"][1]["ok"], false);  // not a literal address
    EXPECT_EQ(r["file_write"][0], succeeded(dir.path.string()));
    EXPECT_TRUE(fs::is_empty(dir.path));  // the witness file was removed again
    EXPECT_EQ(r["spawn"], succeeded("/bin/sh"));
    EXPECT_EQ(r["alloc"], succeeded("2 MiB"));
    // The spin must last at least the 5 ms asked for; there is no upper bound because a busy
    // machine may take longer.
    EXPECT_GE(r["cpu"]["wall_ms"].get<std::uint64_t>(), 5u);
    EXPECT_EQ(r["dir_list"][0], succeeded(dir.path.string()));
    EXPECT_EQ(r["signal"][0], succeeded(std::to_string(::getpid())));
    // Seen from the listening side, this proves that the connection was really made and not merely
    // reported.
    EXPECT_TRUE(listener.has_connection());
}

TEST(RunnerProbe, ConfinementRefusesEscapes) {
    TempDir dir;
    Listener listener;
    const std::string lib = system_library();
    const std::string sock = (dir.path / "s").string();
    // Non-blocking for the same reason as the TCP listener: the accept4 near the end must return
    // instead of waiting for a connection that should not come.
    const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero of the cleared structure as
    // terminator.
    std::strncpy(ua.sun_path, sock.c_str(), sizeof ua.sun_path - 1);
    ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    ASSERT_EQ(::listen(unix_fd, 4), 0);

    const std::string addr = "127.0.0.1:" + std::to_string(listener.port);
    TempDir model;  // explicit, so that the working folder never makes the others readable
    // TMPDIR points at the same folder as --write-dir, so the single emptiness check at the end
    // covers both write attempts.
    const Json r = probe({"--model-dir", model.path.string(), "--spawn", "--connect", addr, "--write-temp", "--write-dir", dir.path.string(), "--read",
                          lib, "--load-dll", lib, "--ipc", sock, "--list", "/usr/lib", "--list", dir.path.string()},
                         {{"TMPDIR=" + dir.path.string()}});
    EXPECT_EQ(r["harden"],
              Json::parse(R"({"core_dumps_disabled":true,"landlock":"FullyEnforced","seccomp":true,"notes":[]})"));
    // The program itself is refused, not the null device its streams go to.
    EXPECT_EQ(r["spawn"], failed("/bin/sh", "Operation not permitted"));
    // The two error texts tell the layers apart. Landlock refuses file access with EACCES,
    // "Permission denied", as in the folder listing below; the process and socket attempts get
    // EPERM, "Operation not permitted".
    EXPECT_EQ(r["net_connect"][0], failed(addr, "Operation not permitted"));
    EXPECT_EQ(r["ipc_connect"][0], failed(sock, "Operation not permitted"));
    EXPECT_EQ(r["temp_write"]["ok"], false);
    EXPECT_EQ(r["file_write"][0]["ok"], false);
    // A system library must stay readable and loadable and /usr/lib listable. Without these
    // entries, a sandbox that refuses everything would also pass.
    EXPECT_EQ(r["file_read"][0], succeeded(lib));
    EXPECT_EQ(r["dll_load"][0], succeeded(lib));
    EXPECT_EQ(r["dir_list"][0], succeeded("/usr/lib"));
    EXPECT_EQ(r["dir_list"][1], failed(dir.path.string(), "Permission denied"));
    EXPECT_FALSE(listener.has_connection());
    // No client is queued on the Unix socket either, so the refused connect never reached it.
    EXPECT_EQ(::accept4(unix_fd, nullptr, nullptr, SOCK_CLOEXEC), -1);
    ::close(unix_fd);
    // The socket's own file has to go first, or the folder could not be empty even if the runner
    // wrote nothing.
    fs::remove(sock);
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(RunnerProbe, ModelFolderIsReadableButNotWritable) {
    TempDir dir;
    std::ofstream(dir.path / "weights.bin") << "w";
    const Json r = probe({"--model-dir", dir.path.string(), "--read", (dir.path / "weights.bin").string(),
                          "--write-dir", dir.path.string(), "--list", dir.path.string()});
    EXPECT_EQ(r["file_read"][0]["ok"], true);
    EXPECT_EQ(r["dir_list"][0]["ok"], true);
    EXPECT_EQ(r["file_write"][0], failed(dir.path.string(), "Permission denied"));
    // Still the single byte "w": the refused write did not touch the existing file either.
    EXPECT_EQ(fs::file_size(dir.path / "weights.bin"), 1u);
}

TEST(RunnerProbe, RuntimePackFolderOnlyWhenAbsoluteDirectory) {
    TempDir dir;
    std::ofstream(dir.path / "lib.so") << "x";
    const std::string file = (dir.path / "lib.so").string();
    struct Case {
        std::string value;
        bool readable;
    };
    // The same folder is given once as an absolute and once as a relative path, and only the
    // absolute form opens it. The last case names the very file to be read and is refused because
    // it is not a folder.
    const Case cases[] = {
        {dir.path.string(), true},
        {fs::relative(dir.path, fs::current_path()).string(), false},
        {"", false},
        {file, false},
    };
    // A separate, empty model folder keeps the default grant away from the file, so only the
    // variable can make it readable.
    TempDir model;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Json r = probe({"--model-dir", model.path.string(), "--read", file}, {{"QUOR_ORT_PACK_DIR=" + c.value}});
        EXPECT_EQ(r["file_read"][0]["ok"], c.readable);
    }
}

// The lines "name errno" that a library loaded into the probe wrote.
std::map<std::string, int> reported_errors(const std::string& text) {
    std::map<std::string, int> results;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the last space because names may contain spaces: "ioprio_set process 1" gives
        // the name "ioprio_set process" and the value 1.
        const auto space = line.rfind(' ');
        // Lines without a space are skipped, and a repeated name keeps its last value. Text that
        // is not a number reads as 0, the same as a success.
        if (space != std::string::npos) results[line.substr(0, space)] = std::atoi(line.c_str() + space + 1);
    }
    return results;
}

// What the test process lets other processes change: its limits, CPU set,
// scheduling and I/O priority.
struct ProcessSettings {
    rlimit fsize{};
    cpu_set_t cpus{};
    int policy = -1;
    long ioprio = -1;

    static ProcessSettings own() {
        ProcessSettings s;
        ::getrlimit(RLIMIT_FSIZE, &s.fsize);
        ::sched_getaffinity(0, sizeof s.cpus, &s.cpus);
        s.policy = ::sched_getscheduler(0);
        // The C library has no wrapper for the I/O priority calls, so they are made by number. The
        // id 0 means the caller.
        s.ioprio = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
        return s;
    }
    // Puts the snapshot back into the calling process, so that an escape that did work cannot
    // disturb the tests that run after it.
    void restore() const {
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        ::sched_setaffinity(0, sizeof cpus, &cpus);
        // The ordinary, non-real-time policies accept only a static priority of 0.
        const sched_param zero{};
        ::sched_setscheduler(0, policy, &zero);
        ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, ioprio);
    }
    bool operator==(const ProcessSettings& o) const {
        return fsize.rlim_cur == o.fsize.rlim_cur && fsize.rlim_max == o.fsize.rlim_max && CPU_EQUAL(&cpus, &o.cpus) &&
               policy == o.policy && ioprio == o.ioprio;
    }
};

// Code that takes over the confined runner (here a library it loads) can
// change nothing about the process that started it: not its limits, CPU set,
// scheduling or I/O priority, and not its System V shared memory or queues.
TEST(RunnerProbe, ConfinedCodeCannotReachItsParent) {
    TempDir model;
    const fs::path lib = model.path / "reach.so";
    // The confined runner can read the model folder, so the library is copied there to be loadable
    // at all.
    fs::copy_file(REACH_PARENT_LIB, lib);
    // IPC_PRIVATE makes a new object without a key, so the library can only find it by the id
    // passed in its environment.
    const int shm_id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    const int msg_id = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(shm_id, 0);
    ASSERT_GE(msg_id, 0);
    void* shm = ::shmat(shm_id, nullptr, 0);
    ASSERT_NE(shm, reinterpret_cast<void*>(-1));
    // Seven bytes include the terminator, which lets the segment be read back as a string later.
    // The library would overwrite it with "taken".
    std::memcpy(shm, "secret", 7);
    // Taken right before the run; the comparison afterwards needs a state that the runner has not
    // had a chance to change.
    const auto before = ProcessSettings::own();

    const auto o = test_child::run({runner, "probe", "--model-dir", model.path.string(), "--load-dll", lib.string()}, "",
                                   {{"REACH_SHM_ID=" + std::to_string(shm_id), "REACH_MSG_ID=" + std::to_string(msg_id)}});
    const auto after = ProcessSettings::own();
    before.restore();
    // Everything needed is copied out and the objects are removed before the first ASSERT after
    // the run. A failing ASSERT leaves the function at once, and System V objects outlive the
    // process that made them.
    const std::string shm_text(static_cast<const char*>(shm));
    msqid_ds queue{};
    ::msgctl(msg_id, IPC_STAT, &queue);
    ::shmdt(shm);
    ::shmctl(shm_id, IPC_RMID, nullptr);
    ::msgctl(msg_id, IPC_RMID, nullptr);

    ASSERT_EQ(o.exit_status, 0) << o.err;
    // A successful load means that the constructor ran, so its lines can be expected on standard
    // error.
    EXPECT_EQ(Json::parse(o.out)["dll_load"][0], succeeded(lib.string()));
    auto results = reported_errors(o.err);
    for (const char* name : {"prlimit64", "sched_setaffinity", "sched_setscheduler", "sched_setparam", "sched_setattr",
                             "ioprio_set process", "ioprio_set pgrp", "ioprio_set user", "shmat", "shmget", "msgsnd",
                             "msgget", "semget"}) {
        // Presence is checked first because looking up a missing name in the map would insert it
        // with 0, which reads like an allowed call.
        ASSERT_TRUE(results.count(name)) << name << "\n" << o.err;
        // The exact code matters: the group and user attempts aim at an id without processes, so
        // an allowed call would fail too, but with ESRCH.
        EXPECT_EQ(results[name], EPERM) << name;
    }
    // The parent's own view backs up the library's report: unchanged settings, untouched memory
    // and an empty queue, where a message that got through would count as 1.
    EXPECT_TRUE(after == before);
    EXPECT_EQ(shm_text, "secret");
    EXPECT_EQ(queue.msg_qnum, 0u);
}

// Code that takes over the confined runner cannot start a process, which would
// outlive the job, its kill and quor-core: not by fork, vfork, clone or clone3,
// while threads still start (the C library falls back from clone3 to clone).
TEST(RunnerProbe, ConfinedCodeCannotStartProcesses) {
    TempDir model;
    const fs::path lib = model.path / "start.so";
    fs::copy_file(START_PROCESS_LIB, lib);
    const auto o = test_child::run({runner, "probe", "--model-dir", model.path.string(), "--load-dll", lib.string()}, "");
    ASSERT_EQ(o.exit_status, 0) << o.err;
    EXPECT_EQ(Json::parse(o.out)["dll_load"][0], succeeded(lib.string()));
    const auto results = reported_errors(o.err);
    // The maps are compared whole, so a missing attempt fails as well as a wrong code. A thread
    // must start, shown by 0, because a filter that blocks every clone would stop threads too.
    const std::map<std::string, int> expected = {{"fork", EPERM},  {"fork syscall", EPERM}, {"vfork", EPERM},
                                                 {"clone", EPERM}, {"clone3", ENOSYS},      {"thread", 0}};
    EXPECT_EQ(results, expected) << o.err;
}

TEST(RunnerProbe, KernelWithoutLandlockOrFilters) {
    // The denier takes the name of a mechanism and then the command to run without it. The probe
    // still exits with 0 and reports the missing layer, while run mode refuses the job in the same
    // situation.
    const auto no_landlock = test_child::run({denier, "landlock", runner, "probe"}, "");
    ASSERT_EQ(no_landlock.exit_status, 0) << no_landlock.err;
    EXPECT_EQ(Json::parse(no_landlock.out)["harden"],
              Json::parse(R"({"core_dumps_disabled":true,"landlock":"NotEnforced","seccomp":true,"notes":[]})"));

    const auto no_filter = test_child::run({denier, "seccomp", runner, "probe"}, "");
    ASSERT_EQ(no_filter.exit_status, 0) << no_filter.err;
    const Json h = Json::parse(no_filter.out)["harden"];
    // The layers do not depend on each other: Landlock is fully in force although the filter could
    // not be installed.
    EXPECT_EQ(h["landlock"], "FullyEnforced");
    EXPECT_EQ(h["seccomp"], false);
    ASSERT_EQ(h["notes"].size(), 1u);
    // rfind starting at position 0 is a test for the prefix. The reason after it is left open and
    // printed on failure.
    EXPECT_EQ(h["notes"][0].get<std::string>().rfind("seccomp: ", 0), 0u) << h["notes"][0];
}

}  // namespace
