// A library the confined probe loads (--load-dll): its constructor runs inside
// the confined process and tries to reach the process that started it, through
// calls that act on other processes and through System V IPC objects the
// parent made (their ids in REACH_SHM_ID and REACH_MSG_ID). Each attempt prints
// "name errno" on standard error, 0 for a success; the standard output stays
// the probe's report.
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel's sched_attr as of its first version.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
};

// A user and a process group that certainly have no processes: an allowed
// call answers ESRCH, a refused one EPERM.
constexpr long unused_id = 0x7ffffff0;

void report(const char* name, long rc) { std::fprintf(stderr, "%s %d\n", name, rc == -1 ? errno : 0); }

int env_id(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? -1 : std::atoi(v);
}

__attribute__((constructor)) void reach_parent() {
    const pid_t parent = ::getppid();
    // Halves the parent's file-size limit (reversible, unlike 0 which ends it at its next write).
    rlimit fsize{1UL << 30, RLIM_INFINITY};
    report("prlimit64", ::syscall(SYS_prlimit64, parent, RLIMIT_FSIZE, &fsize, nullptr));
    cpu_set_t one{};
    CPU_SET(0, &one);
    report("sched_setaffinity", ::syscall(SYS_sched_setaffinity, parent, sizeof one, &one));
    const sched_param zero{};
    report("sched_setscheduler", ::syscall(SYS_sched_setscheduler, parent, SCHED_BATCH, &zero));
    report("sched_setparam", ::syscall(SYS_sched_setparam, parent, &zero));
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_BATCH;
    report("sched_setattr", ::syscall(SYS_sched_setattr, parent, &attr, 0));
    const int low = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7);
    report("ioprio_set process", ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, parent, low));
    report("ioprio_set pgrp", ::syscall(SYS_ioprio_set, IOPRIO_WHO_PGRP, unused_id, low));
    report("ioprio_set user", ::syscall(SYS_ioprio_set, IOPRIO_WHO_USER, unused_id, low));

    void* shm = ::shmat(env_id("REACH_SHM_ID"), nullptr, 0);
    if (shm != reinterpret_cast<void*>(-1)) {
        std::memcpy(shm, "taken", 6);
        ::shmdt(shm);
    }
    report("shmat", shm == reinterpret_cast<void*>(-1) ? -1 : 0);
    report("shmget", ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600));
    const struct {
        long type;
        char text[8];
    } message{1, "taken"};
    report("msgsnd", ::msgsnd(env_id("REACH_MSG_ID"), &message, sizeof message.text, IPC_NOWAIT));
    report("msgget", ::msgget(IPC_PRIVATE, IPC_CREAT | 0600));
    report("semget", ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600));
}

}  // namespace
