// Loaded with LD_PRELOAD into a program under test: a disk that waits.
//
// While the file named by QUOR_TEST_SLOW_DISK_FLAG exists, each of these
// calls waits QUOR_TEST_SLOW_DISK_MS milliseconds (8000 if unset) before it
// runs:
//   - every change under the folder QUOR_TEST_SLOW_DISK_DIR (an absolute path
//     without symbolic links): opening a file there for writing, creating or
//     truncating, setting its times (also through a descriptor), renaming,
//     linking or removing an entry there, making a folder there, truncating a
//     file there, and flushing a file there;
//   - with QUOR_TEST_SLOW_DISK_FSYNC=1, every fsync and fdatasync.
// With QUOR_TEST_SLOW_DISK_LOG, each wait is recorded in that file, one line
// as it begins and one as it ends:
//   "<monotonic ms> <pid> <thread id> begin|end <call> <path>".
// With QUOR_TEST_SLOW_DISK_CALLS, a comma-separated list of call names
// ("rename,unlink" say), only the calls whose name begins with one of them
// wait ("rename" takes renameat and renameat2 too).
// With QUOR_TEST_SLOW_DISK_CPUS=N (N >= 1), the program sees N processors
// (get_nprocs, which is what sizes its thread pools), as on a small laptop.
//
// The hooks may run in a child between fork and exec, and on any thread:
// they allocate nothing, take no lock and call only async-signal-safe
// functions once the library is loaded. errno is what the real call leaves.
// Without QUOR_TEST_SLOW_DISK_FLAG every call goes straight through.

// The hooks replace the C library's entry points themselves, not its
// fortified wrappers.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t path_max = 4096;

struct Config {
    char flag[path_max] = {};
    char dir[path_max] = {};
    std::size_t dir_len = 0;
    char log[path_max] = {};
    char calls[path_max] = {};  // empty: every call
    bool fsync_all = false;
    long wait_ms = 8000;
    int cpus = 0;  // 0: the real count
};

Config config;

// The real functions, resolved when the library is loaded (or at a first
// call that comes before that).
template <class F>
struct Next {
    const char* name;
    F fn = nullptr;
    F get() {
        if (fn == nullptr) fn = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
        return fn;
    }
};

#define QUOR_NEXT(fn_name, type) Next<type> next_##fn_name{#fn_name};
QUOR_NEXT(open, int (*)(const char*, int, ...))
QUOR_NEXT(open64, int (*)(const char*, int, ...))
QUOR_NEXT(openat, int (*)(int, const char*, int, ...))
QUOR_NEXT(openat64, int (*)(int, const char*, int, ...))
QUOR_NEXT(__open_2, int (*)(const char*, int))
QUOR_NEXT(__open64_2, int (*)(const char*, int))
QUOR_NEXT(__openat_2, int (*)(int, const char*, int))
QUOR_NEXT(__openat64_2, int (*)(int, const char*, int))
QUOR_NEXT(creat, int (*)(const char*, mode_t))
QUOR_NEXT(creat64, int (*)(const char*, mode_t))
QUOR_NEXT(fopen, FILE* (*)(const char*, const char*))
QUOR_NEXT(fopen64, FILE* (*)(const char*, const char*))
QUOR_NEXT(futimens, int (*)(int, const struct timespec*))
QUOR_NEXT(utimensat, int (*)(int, const char*, const struct timespec*, int))
QUOR_NEXT(futimes, int (*)(int, const struct timeval*))
QUOR_NEXT(utimes, int (*)(const char*, const struct timeval*))
QUOR_NEXT(lutimes, int (*)(const char*, const struct timeval*))
QUOR_NEXT(utime, int (*)(const char*, const struct utimbuf*))
QUOR_NEXT(rename, int (*)(const char*, const char*))
QUOR_NEXT(renameat, int (*)(int, const char*, int, const char*))
QUOR_NEXT(renameat2, int (*)(int, const char*, int, const char*, unsigned))
QUOR_NEXT(link, int (*)(const char*, const char*))
QUOR_NEXT(linkat, int (*)(int, const char*, int, const char*, int))
QUOR_NEXT(unlink, int (*)(const char*))
QUOR_NEXT(unlinkat, int (*)(int, const char*, int))
QUOR_NEXT(remove, int (*)(const char*))
QUOR_NEXT(rmdir, int (*)(const char*))
QUOR_NEXT(mkdir, int (*)(const char*, mode_t))
QUOR_NEXT(mkdirat, int (*)(int, const char*, mode_t))
QUOR_NEXT(truncate, int (*)(const char*, off_t))
QUOR_NEXT(ftruncate, int (*)(int, off_t))
QUOR_NEXT(fsync, int (*)(int))
QUOR_NEXT(fdatasync, int (*)(int))
QUOR_NEXT(get_nprocs, int (*)())
#undef QUOR_NEXT

// Copies text into out (always terminated); false when it did not fit.
bool copy_text(char* out, std::size_t size, const char* text) {
    const std::size_t n = std::strlen(text);
    if (n >= size) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text, n + 1);
    return true;
}

// Appends text at out + *len within size; false when it did not fit.
bool append(char* out, std::size_t size, std::size_t* len, const char* text) {
    const std::size_t n = std::strlen(text);
    if (*len + n >= size) return false;
    std::memcpy(out + *len, text, n + 1);
    *len += n;
    return true;
}

// Decimal digits of v, written backwards from the end of a 24-byte buffer.
const char* decimal(unsigned long long v, char (&buf)[24]) {
    char* p = buf + sizeof buf - 1;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

// The file a descriptor refers to, from /proc/self/fd; false when unknown.
bool fd_path(int fd, char (&out)[path_max]) {
    if (fd < 0) return false;
    char link[64] = "/proc/self/fd/";
    std::size_t len = std::strlen(link);
    char digits[24];
    if (!append(link, sizeof link, &len, decimal(static_cast<unsigned>(fd), digits))) return false;
    const ssize_t n = ::readlink(link, out, sizeof out - 1);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// The path that name, taken relative to dirfd, names (lexically).
bool full_path(int dirfd, const char* name, char (&out)[path_max]) {
    if (name == nullptr) return false;
    if (name[0] == '/') return copy_text(out, sizeof out, name);
    if (dirfd == AT_FDCWD) {
        if (::getcwd(out, sizeof out) == nullptr) return false;
    } else if (!fd_path(dirfd, out)) {
        return false;
    }
    std::size_t len = std::strlen(out);
    return append(out, sizeof out, &len, "/") && append(out, sizeof out, &len, name);
}

bool under_dir(const char* path) {
    if (config.dir_len == 0) return false;
    return std::strncmp(path, config.dir, config.dir_len) == 0 &&
           (path[config.dir_len] == '/' || path[config.dir_len] == '\0');
}

bool flag_set() {
    if (config.flag[0] == '\0') return false;
    struct stat st {};
    return ::stat(config.flag, &st) == 0;
}

unsigned long long monotonic_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000 + static_cast<unsigned long long>(now.tv_nsec) / 1000000;
}

void record(const char* what, const char* call, const char* path) {
    if (config.log[0] == '\0') return;
    char line[path_max + 128] = {};
    std::size_t len = 0;
    char digits[24];
    char pid_digits[24];
    char tid_digits[24];
    const char* parts[] = {decimal(monotonic_ms(), digits),
                           " ",
                           decimal(static_cast<unsigned>(::getpid()), pid_digits),
                           " ",
                           decimal(static_cast<unsigned>(::gettid()), tid_digits),
                           " ",
                           what,
                           " ",
                           call,
                           " ",
                           path,
                           "\n"};
    for (const char* part : parts)
        if (!append(line, sizeof line, &len, part)) return;
    const int fd = next_open.get()(config.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write of the whole line: lines of several threads never mix.
    [[maybe_unused]] const ssize_t written = ::write(fd, line, len);
    ::close(fd);
}

// Whether the call's name begins with one of the listed names.
bool listed(const char* call) {
    if (config.calls[0] == '\0') return true;
    const char* item = config.calls;
    while (*item != '\0') {
        const char* end = std::strchr(item, ',');
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - item) : std::strlen(item);
        if (n > 0 && std::strncmp(call, item, n) == 0) return true;
        if (end == nullptr) break;
        item = end + 1;
    }
    return false;
}

// Waits the configured time, as a disk that holds the call would.
void hold(const char* call, const char* path) {
    if (!listed(call)) return;
    const int saved = errno;
    record("begin", call, path);
    struct timespec until {};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += config.wait_ms / 1000;
    until.tv_nsec += (config.wait_ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    record("end", call, path);
    errno = saved;
}

// A change to name (relative to dirfd) waits when it lies under the folder.
void change_at(const char* call, int dirfd, const char* name) {
    if (!flag_set()) return;
    char path[path_max];
    if (full_path(dirfd, name, path) && under_dir(path)) hold(call, path);
}

void change(const char* call, const char* name) { change_at(call, AT_FDCWD, name); }

void change_fd(const char* call, int fd) {
    if (!flag_set()) return;
    char path[path_max];
    if (fd_path(fd, path) && under_dir(path)) hold(call, path);
}

void change_pair(const char* call, int olddirfd, const char* oldname, int newdirfd, const char* newname) {
    if (!flag_set()) return;
    char path[path_max];
    if (full_path(olddirfd, oldname, path) && under_dir(path)) return hold(call, path);
    if (full_path(newdirfd, newname, path) && under_dir(path)) hold(call, path);
}

void flush(const char* call, int fd) {
    if (!flag_set()) return;
    char path[path_max];
    const bool known = fd_path(fd, path);
    if (config.fsync_all || (known && under_dir(path))) hold(call, known ? path : "?");
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool fopen_writes(const char* mode) {
    return mode != nullptr && (std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+'));
}

__attribute__((constructor)) void load_config() {
    const char* flag = std::getenv("QUOR_TEST_SLOW_DISK_FLAG");
    if (flag != nullptr) copy_text(config.flag, sizeof config.flag, flag);
    const char* dir = std::getenv("QUOR_TEST_SLOW_DISK_DIR");
    if (dir != nullptr && copy_text(config.dir, sizeof config.dir, dir)) {
        config.dir_len = std::strlen(config.dir);
        while (config.dir_len > 1 && config.dir[config.dir_len - 1] == '/') config.dir[--config.dir_len] = '\0';
    }
    const char* log = std::getenv("QUOR_TEST_SLOW_DISK_LOG");
    if (log != nullptr) copy_text(config.log, sizeof config.log, log);
    const char* calls = std::getenv("QUOR_TEST_SLOW_DISK_CALLS");
    if (calls != nullptr) copy_text(config.calls, sizeof config.calls, calls);
    const char* all = std::getenv("QUOR_TEST_SLOW_DISK_FSYNC");
    config.fsync_all = all != nullptr && std::strcmp(all, "1") == 0;
    const char* ms = std::getenv("QUOR_TEST_SLOW_DISK_MS");
    if (ms != nullptr) config.wait_ms = std::strtol(ms, nullptr, 10);
    if (config.wait_ms < 0) config.wait_ms = 0;
    const char* cpus = std::getenv("QUOR_TEST_SLOW_DISK_CPUS");
    if (cpus != nullptr) config.cpus = static_cast<int>(std::strtol(cpus, nullptr, 10));
    if (config.cpus < 0) config.cpus = 0;
    // Resolved now, so that no hook calls dlsym (which may allocate) later,
    // in a child after fork for instance.
    next_open.get(), next_open64.get(), next_openat.get(), next_openat64.get();
    next___open_2.get(), next___open64_2.get(), next___openat_2.get(), next___openat64_2.get();
    next_creat.get(), next_creat64.get(), next_fopen.get(), next_fopen64.get();
    next_futimens.get(), next_utimensat.get(), next_futimes.get(), next_utimes.get(), next_lutimes.get();
    next_utime.get(), next_rename.get(), next_renameat.get(), next_renameat2.get(), next_link.get();
    next_linkat.get(), next_unlink.get(), next_unlinkat.get(), next_remove.get(), next_rmdir.get();
    next_mkdir.get(), next_mkdirat.get(), next_truncate.get(), next_ftruncate.get(), next_fsync.get();
    next_fdatasync.get(), next_get_nprocs.get();
}

}  // namespace

extern "C" {

int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

#define QUOR_OPEN_MODE(flags)                   \
    mode_t mode = 0;                            \
    if (needs_mode(flags)) {                    \
        va_list ap;                             \
        va_start(ap, flags);                    \
        mode = static_cast<mode_t>(va_arg(ap, unsigned)); \
        va_end(ap);                             \
    }

int open(const char* path, int flags, ...) {
    QUOR_OPEN_MODE(flags)
    if (writes(flags)) change("open", path);
    return next_open.get()(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    QUOR_OPEN_MODE(flags)
    if (writes(flags)) change("open64", path);
    return next_open64.get()(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    QUOR_OPEN_MODE(flags)
    if (writes(flags)) change_at("openat", dirfd, path);
    return next_openat.get()(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    QUOR_OPEN_MODE(flags)
    if (writes(flags)) change_at("openat64", dirfd, path);
    return next_openat64.get()(dirfd, path, flags, mode);
}
#undef QUOR_OPEN_MODE

int __open_2(const char* path, int flags) {
    if (writes(flags)) change("__open_2", path);
    return next___open_2.get()(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (writes(flags)) change("__open64_2", path);
    return next___open64_2.get()(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
    if (writes(flags)) change_at("__openat_2", dirfd, path);
    return next___openat_2.get()(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
    if (writes(flags)) change_at("__openat64_2", dirfd, path);
    return next___openat64_2.get()(dirfd, path, flags);
}

int creat(const char* path, mode_t mode) {
    change("creat", path);
    return next_creat.get()(path, mode);
}

int creat64(const char* path, mode_t mode) {
    change("creat64", path);
    return next_creat64.get()(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    if (fopen_writes(mode)) change("fopen", path);
    return next_fopen.get()(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (fopen_writes(mode)) change("fopen64", path);
    return next_fopen64.get()(path, mode);
}

int futimens(int fd, const struct timespec times[2]) noexcept {
    change_fd("futimens", fd);
    return next_futimens.get()(fd, times);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) noexcept {
    // Without a path the call sets the times of dirfd itself. The C library
    // declares the path non-null, so the compiler must not see the test.
    const char* name = path;
    asm("" : "+r"(name));
    if (name == nullptr) {
        change_fd("utimensat", dirfd);
    } else {
        change_at("utimensat", dirfd, path);
    }
    return next_utimensat.get()(dirfd, path, times, flags);
}

int futimes(int fd, const struct timeval tv[2]) noexcept {
    change_fd("futimes", fd);
    return next_futimes.get()(fd, tv);
}

int utimes(const char* path, const struct timeval tv[2]) noexcept {
    change("utimes", path);
    return next_utimes.get()(path, tv);
}

int lutimes(const char* path, const struct timeval tv[2]) noexcept {
    change("lutimes", path);
    return next_lutimes.get()(path, tv);
}

int utime(const char* path, const struct utimbuf* times) noexcept {
    change("utime", path);
    return next_utime.get()(path, times);
}

int rename(const char* from, const char* to) noexcept {
    change_pair("rename", AT_FDCWD, from, AT_FDCWD, to);
    return next_rename.get()(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) noexcept {
    change_pair("renameat", fromfd, from, tofd, to);
    return next_renameat.get()(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) noexcept {
    change_pair("renameat2", fromfd, from, tofd, to);
    return next_renameat2.get()(fromfd, from, tofd, to, flags);
}

int link(const char* from, const char* to) noexcept {
    change("link", to);
    return next_link.get()(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) noexcept {
    change_at("linkat", tofd, to);
    return next_linkat.get()(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) noexcept {
    change("unlink", path);
    return next_unlink.get()(path);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
    change_at("unlinkat", dirfd, path);
    return next_unlinkat.get()(dirfd, path, flags);
}

int remove(const char* path) noexcept {
    change("remove", path);
    return next_remove.get()(path);
}

int rmdir(const char* path) noexcept {
    change("rmdir", path);
    return next_rmdir.get()(path);
}

int mkdir(const char* path, mode_t mode) noexcept {
    change("mkdir", path);
    return next_mkdir.get()(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
    change_at("mkdirat", dirfd, path);
    return next_mkdirat.get()(dirfd, path, mode);
}

int truncate(const char* path, off_t length) noexcept {
    change("truncate", path);
    return next_truncate.get()(path, length);
}

int ftruncate(int fd, off_t length) noexcept {
    change_fd("ftruncate", fd);
    return next_ftruncate.get()(fd, length);
}

int fsync(int fd) {
    flush("fsync", fd);
    return next_fsync.get()(fd);
}

int fdatasync(int fd) {
    flush("fdatasync", fd);
    return next_fdatasync.get()(fd);
}

int get_nprocs() noexcept {
    return config.cpus > 0 ? config.cpus : next_get_nprocs.get()();
}

}  // extern "C"
