#include "runner/harden.h"

#include <fcntl.h>
#include <sched.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>

#include "proto/check.h"
#include "proto/sys.h"

namespace harden {
namespace {

// The 14 file-system rights of Landlock ABI version 2 (bits 0 to 13).
constexpr std::uint64_t abi2_rights = (1ULL << 14) - 1;
// The older system headers stop at bit 13; truncation came with ABI version 3.
constexpr std::uint64_t access_fs_truncate = 1ULL << 14;

constexpr std::uint64_t read_rights_dir =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// A rule on a file may not carry directory rights (the kernel refuses it).
constexpr std::uint64_t read_rights_file = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;

constexpr const char* system_paths[] = {
    "/usr/lib", "/usr/lib64", "/lib", "/lib64", "/etc/ld.so.cache", "/proc/self", "/sys/devices/system/cpu",
    "/sys/fs/cgroup",
};

// Networking, I/O rings, starting programs, other processes, kernel programs
// and counters, the kernel key store, namespaces, mounts, file handles and
// kernel modules: nothing a job needs, all of it useful to an escape.
const int denied_calls[] = {
    SCMP_SYS(socket),          SCMP_SYS(socketpair),        SCMP_SYS(connect),
    SCMP_SYS(bind),            SCMP_SYS(listen),            SCMP_SYS(accept4),
    SCMP_SYS(io_uring_setup),  SCMP_SYS(io_uring_enter),    SCMP_SYS(io_uring_register),
    SCMP_SYS(execve),          SCMP_SYS(execveat),          SCMP_SYS(ptrace),
    SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(bpf),
    SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd),       SCMP_SYS(keyctl),
    SCMP_SYS(add_key),         SCMP_SYS(request_key),       SCMP_SYS(unshare),
    SCMP_SYS(setns),           SCMP_SYS(mount),             SCMP_SYS(umount2),
    SCMP_SYS(pivot_root),      SCMP_SYS(chroot),            SCMP_SYS(open_by_handle_at),
    SCMP_SYS(name_to_handle_at), SCMP_SYS(init_module),     SCMP_SYS(finit_module),
    SCMP_SYS(delete_module),   SCMP_SYS(kexec_load),
};
static_assert(std::size(denied_calls) == 32);

// Newer calls that the system headers may not name yet (x86-64 numbers).
constexpr int sys_fchmodat2 = 452;
constexpr int sys_setxattrat = 463;
constexpr int sys_removexattrat = 466;

// Changing the mode, owner, times or extended attributes of files, and
// watching folders: Landlock leaves these to the file's owner, and the job's
// user owns the device key, the sealed token and the rest of its files.
const int metadata_calls[] = {
    SCMP_SYS(chmod),        SCMP_SYS(fchmod),         SCMP_SYS(fchmodat),     sys_fchmodat2,
    SCMP_SYS(chown),        SCMP_SYS(fchown),         SCMP_SYS(lchown),       SCMP_SYS(fchownat),
    SCMP_SYS(utime),        SCMP_SYS(utimes),         SCMP_SYS(utimensat),    SCMP_SYS(futimesat),
    SCMP_SYS(setxattr),     SCMP_SYS(lsetxattr),      SCMP_SYS(fsetxattr),    sys_setxattrat,
    SCMP_SYS(removexattr),  SCMP_SYS(lremovexattr),   SCMP_SYS(fremovexattr), sys_removexattrat,
    SCMP_SYS(inotify_init), SCMP_SYS(inotify_init1),  SCMP_SYS(inotify_add_watch), SCMP_SYS(fanotify_init),
    SCMP_SYS(fanotify_mark),
};

// System V shared memory, message queues and semaphores: a job uses none, and
// they are reachable by key or id from every process of the user.
const int sysv_ipc_calls[] = {
    SCMP_SYS(shmget), SCMP_SYS(shmat),  SCMP_SYS(shmdt),  SCMP_SYS(shmctl), SCMP_SYS(msgget),     SCMP_SYS(msgsnd),
    SCMP_SYS(msgrcv), SCMP_SYS(msgctl), SCMP_SYS(semget), SCMP_SYS(semop),  SCMP_SYS(semtimedop), SCMP_SYS(semctl),
};

// Calls that change the limits, CPU set or scheduling of the process (or
// thread) whose id is their first argument; 0 names the caller.
const int own_process_calls[] = {
    SCMP_SYS(prlimit64),     SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_setscheduler),
    SCMP_SYS(sched_setparam), SCMP_SYS(sched_setattr),
};

// The calls that start a process whatever their arguments; clone starts one
// unless CLONE_THREAD is among its flags.
const int process_calls[] = {SCMP_SYS(fork), SCMP_SYS(vfork)};

// The namespace flags of clone(); CLONE_NEWTIME shares its bit with the exit
// signal there and exists only for clone3 and unshare.
constexpr std::uint64_t clone_namespace_flags[] = {
    CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET,
};

// ioprio_set's "which" for a single process or thread (linux/ioprio.h).
constexpr int ioprio_who_process = 1;

// Landlock's scopes (ABI version 6): no signals to, and no connections to
// abstract sockets of, processes outside the domain.
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;
constexpr std::uint64_t scope_signal = 1ULL << 1;

// The ruleset attribute as of ABI version 6; older kernels get the prefix they know.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

// Threads of the process, from /proc/self/status; 0 when it cannot be read.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

bool is_dir(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int landlock_abi() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

std::string sys_text(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

// Creates the ruleset, adds one read rule per openable path and restricts the
// process. Returns the status text for the report.
std::string apply_landlock(const std::filesystem::path& model_dir) {
    const auto paths = read_only_paths(model_dir, std::getenv("QUOR_ORT_PACK_DIR"));
    const int abi = landlock_abi();
    if (abi <= 0) return landlock_status(abi);  // not built in, or disabled at boot

    RulesetAttr attr{};
    attr.handled_access_fs = handled_rights(abi);
    std::size_t attr_size = sizeof attr.handled_access_fs;
    if (abi >= 6) {
        attr.scoped = scope_abstract_unix_socket | scope_signal;
        attr_size = sizeof attr;
    }
    long rs = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0U);
    if (rs < 0) return "error: " + sys_text("create ruleset", errno);
    quor::UniqueFd ruleset(static_cast<int>(rs));

    for (const auto& p : paths) {
        auto fd = quor::open_fd(p, O_PATH);
        if (!fd) continue;  // a path that cannot be opened gets no rule
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) continue;
        landlock_path_beneath_attr rule{};
        rule.allowed_access = (S_ISDIR(st.st_mode) ? read_rights_dir : read_rights_file) & attr.handled_access_fs;
        rule.parent_fd = fd->get();
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0) {
            return "error: " + sys_text("add rule", errno);
        }
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0) {
        return "error: " + sys_text("restrict self", errno);
    }
    return landlock_status(abi);
}

// Installs the filter; an empty result means success, otherwise the reason.
std::string apply_seccomp() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) return "seccomp_init failed";
    std::string failure;
    // A call under a foreign architecture (and an x32 call, which libseccomp
    // guards for an x86-64 filter) kills the process: the list is of x86-64
    // numbers only.
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    // No-new-privileges is set explicitly just below, right before loading.
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0);
    if (rc != 0) failure = sys_text("seccomp_attr_set", -rc);
    auto add = [&](std::uint32_t action, int nr, unsigned count, const scmp_arg_cmp* cmp) {
        if (!failure.empty()) return;
        rc = seccomp_rule_add_array(ctx, action, nr, count, cmp);
        if (rc != 0) failure = sys_text("seccomp_rule_add", -rc);
    };
    for (int nr : denied_calls) add(SCMP_ACT_ERRNO(EPERM), nr, 0, nullptr);
    for (int nr : metadata_calls) add(SCMP_ACT_ERRNO(EPERM), nr, 0, nullptr);
    for (int nr : sysv_ipc_calls) add(SCMP_ACT_ERRNO(EPERM), nr, 0, nullptr);
    // Threads may be started; processes and new namespaces not. A process
    // started here would outlive the job, its kill and quor-core.
    for (int nr : process_calls) add(SCMP_ACT_ERRNO(EPERM), nr, 0, nullptr);
    const scmp_arg_cmp not_a_thread = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0);
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, &not_a_thread);
    for (std::uint64_t flag : clone_namespace_flags) {
        const scmp_arg_cmp has_flag = SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag);
        add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, &has_flag);
    }
    // clone3 passes its flags in memory, where a filter cannot look: "not
    // implemented" makes the C library fall back to clone, for threads too.
    add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0, nullptr);
    // The priority of the calling thread only: not of other processes,
    // process groups or the user's other programs.
    const scmp_arg_cmp other_kind = SCMP_A0(SCMP_CMP_NE, PRIO_PROCESS);
    const scmp_arg_cmp other_process = SCMP_A1(SCMP_CMP_NE, 0);
    const scmp_arg_cmp other_process_first = SCMP_A0(SCMP_CMP_NE, 0);
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setpriority), 1, &other_kind);
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setpriority), 1, &other_process);
    // Likewise limits, CPU sets, scheduling and I/O priority: the caller's own only.
    for (int nr : own_process_calls) add(SCMP_ACT_ERRNO(EPERM), nr, 1, &other_process_first);
    const scmp_arg_cmp other_io_kind = SCMP_A0(SCMP_CMP_NE, ioprio_who_process);
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioprio_set), 1, &other_io_kind);
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioprio_set), 1, &other_process);
    // Loading a filter without privileges requires no-new-privileges.
    if (failure.empty() && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failure = sys_text("no_new_privs", errno);
    if (failure.empty()) {
        rc = seccomp_load(ctx);
        if (rc != 0) failure = sys_text("seccomp_load", -rc);
    }
    seccomp_release(ctx);
    return failure;
}

}  // namespace

std::uint64_t handled_rights(int abi) {
    if (abi <= 0) return 0;
    std::uint64_t rights = abi2_rights;
    if (abi < 2) rights &= ~static_cast<std::uint64_t>(LANDLOCK_ACCESS_FS_REFER);
    if (abi >= 3) rights |= access_fs_truncate;
    return rights;
}

std::string landlock_status(int abi) {
    const std::uint64_t enforced = handled_rights(abi) & abi2_rights;
    if (enforced == abi2_rights) return "FullyEnforced";
    if (enforced == 0) return "NotEnforced";
    return "PartiallyEnforced";
}

std::vector<std::filesystem::path> read_only_paths(const std::filesystem::path& model_dir, const char* pack_dir) {
    std::vector<std::filesystem::path> out{model_dir};
    if (pack_dir != nullptr && pack_dir[0] == '/' && is_dir(pack_dir)) out.emplace_back(pack_dir);
    for (const char* p : system_paths) {
        struct stat st {};
        if (::stat(p, &st) == 0) out.emplace_back(p);
    }
    return out;
}

HardenReport apply(const std::filesystem::path& model_dir) {
    // Landlock and the filter bind the calling thread and its later children
    // only: a thread started before this point would stay unconfined.
    const int threads = thread_count();
    QUOR_CHECK(threads <= 1);

    HardenReport report;
    const rlimit zero{0, 0};
    report.core_dumps_disabled = ::setrlimit(RLIMIT_CORE, &zero) == 0;
    // Not checked: a process that stays dumpable still has no core files.
    std::ignore = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Before Landlock and the filter, which both require it without privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) report.notes.emplace_back("no_new_privs failed");
    report.landlock = apply_landlock(model_dir);
    // The filter goes last so that none of the steps above needs a denied call.
    const std::string seccomp_failure = apply_seccomp();
    report.seccomp = seccomp_failure.empty();
    if (!report.seccomp) report.notes.push_back("seccomp: " + seccomp_failure);
    return report;
}

}  // namespace harden
