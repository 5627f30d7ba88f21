// A library the confined probe loads (--load-dll): its constructor runs inside
// the confined process and tries every way of starting a process, then starts
// a thread. Each attempt prints "name errno" on standard error, 0 for a
// success; a process that does start ends at once, so that none outlives the
// probe. The standard output stays the probe's report.
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// Reports a call that starts a process; its child (pid 0) ends here.
void report_start(const char* name, long pid) {
    if (pid == 0) _exit(0);
    const int err = pid < 0 ? errno : 0;
    if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    std::fprintf(stderr, "%s %d\n", name, err);
}

void* nothing(void*) { return nullptr; }

__attribute__((constructor)) void start_processes() {
    report_start("fork", ::fork());
    report_start("fork syscall", ::syscall(SYS_fork));
    const pid_t vforked = ::vfork();  // the child may only end
    if (vforked == 0) _exit(0);
    report_start("vfork", vforked);
    report_start("clone", ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    clone_args args{};
    args.exit_signal = SIGCHLD;
    report_start("clone3", ::syscall(SYS_clone3, &args, sizeof args));
    pthread_t thread;
    const int rc = ::pthread_create(&thread, nullptr, nothing, nullptr);
    if (rc == 0) ::pthread_join(thread, nullptr);
    std::fprintf(stderr, "thread %d\n", rc);
}

}  // namespace
