// A child for the sandbox and runner-client tests. HELPER_MODE, or else a
// program file name "stub-MODE" (a link to this program), picks what it does:
// "report" (the default) prints its own facts one per line, the other modes
// stand in for quor-runner answering its pipe protocol well or badly.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string link_target(const char* path) {
    char buf[256];
    const ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

void limit_line(const char* name, int resource) {
    rlimit r{};
    ::getrlimit(resource, &r);
    std::printf("%s=%llu/%llu\n", name, static_cast<unsigned long long>(r.rlim_cur),
                static_cast<unsigned long long>(r.rlim_max));
}

int report(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
    char cwd[4096];
    std::printf("cwd=%s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (char** e = environ; *e; ++e) std::printf("env=%s\n", *e);
    DIR* d = ::opendir("/proc/self/fd");
    const int own = d ? ::dirfd(d) : -1;
    while (d) {
        const dirent* ent = ::readdir(d);
        if (!ent) break;
        if (ent->d_name[0] != '.' && std::atoi(ent->d_name) != own) std::printf("fd=%s\n", ent->d_name);
    }
    if (d) ::closedir(d);
    errno = 0;
    std::printf("nice=%d\n", ::getpriority(PRIO_PROCESS, 0));
    std::printf("no_new_privs=%d\n", ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    int sig = 0;
    ::prctl(PR_GET_PDEATHSIG, &sig, 0, 0, 0);
    std::printf("pdeathsig=%d\n", sig);
    limit_line("core", RLIMIT_CORE);
    limit_line("data", RLIMIT_DATA);
    std::printf("ns_user=%s\n", link_target("/proc/self/ns/user").c_str());
    std::printf("ns_net=%s\n", link_target("/proc/self/ns/net").c_str());
    std::printf("ns_ipc=%s\n", link_target("/proc/self/ns/ipc").c_str());
    std::printf("ns_pid=%s\n", link_target("/proc/self/ns/pid").c_str());
    std::printf("pid=%d\n", static_cast<int>(::getpid()));
    if (struct if_nameindex* ifs = ::if_nameindex()) {
        for (auto* i = ifs; i->if_index != 0; ++i) std::printf("netif=%s\n", i->if_name);
        ::if_freenameindex(ifs);
    }
    return 0;
}

bool read_exact(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = ::read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void write_all(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t r = ::write(fd, b, n);
        if (r <= 0) std::_Exit(9);
        b += r;
        n -= static_cast<std::size_t>(r);
    }
}

std::vector<char> read_frame() {
    std::uint32_t len = 0;
    if (!read_exact(0, &len, 4)) std::_Exit(8);
    std::vector<char> body(len);
    if (!read_exact(0, body.data(), len)) std::_Exit(8);
    return body;
}

void write_head(std::uint32_t len) { write_all(1, &len, 4); }

void write_frame(const std::string& body) {
    write_head(static_cast<std::uint32_t>(body.size()));
    write_all(1, body.data(), body.size());
}

// Tells the test through the FIFO named in HELPER_FIFO that the child got this far.
void signal_fifo() {
    const int fd = ::open(std::getenv("HELPER_FIFO"), O_WRONLY);
    write_all(fd, "x", 1);
    ::close(fd);
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

// Starts a process that sleeps for good, its standard streams on the null
// device except the standard error when keep_stderr is set, and writes its id
// as /proc lists it (also from inside a PID namespace) to the file named in
// HELPER_PID_FILE. The id is returned as text.
std::string leave_process_behind(bool keep_stderr) {
    const pid_t child = ::fork();
    if (child < 0) std::_Exit(10);
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (!keep_stderr) ::dup2(null, 2);
        hang();
    }
    char listed[32] = {};
    const int fd = ::open("/proc/thread-self/children", O_RDONLY);
    if (fd < 0 || ::read(fd, listed, sizeof listed - 1) <= 0) std::_Exit(11);
    ::close(fd);
    const std::string id = std::to_string(std::atoi(listed));
    const int out = ::open(std::getenv("HELPER_PID_FILE"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write_all(out, id.data(), id.size());
    ::close(out);
    return id;
}

const char* const ok_answer =
    R"({"ok":true,"error_code":null,"message":null,"output_format":"text/plain","units_device_milli":1234,"backend":"stub-cpu"})";

int stub(const std::string& mode) {
    if (mode == "exit3") return 3;
    if (mode == "sleep") hang();
    const auto request = read_frame();
    if (mode == "close_stdin") {
        ::close(0);
        return 0;
    }
    const auto input = read_frame();
    if (mode == "no_answer") {
        std::fputs("  stub: no model here\n", stderr);
        return 5;
    }
    if (mode == "big_stderr_fail") {
        std::string chunk(65536, 'e');
        chunk[0] = 'S';
        for (int i = 0; i < 16; ++i) write_all(2, chunk.data(), chunk.size());
        return 6;
    }
    // A runner that leaves a process behind and answers; the output is its id.
    if (mode == "fork_linger" || mode == "fork_hold_stderr") {
        const std::string id = leave_process_behind(mode == "fork_hold_stderr");
        write_frame(ok_answer);
        write_frame(id);
        return 0;
    }
    if (mode == "ok") {
        // The output is the request document itself, so tests see what was sent.
        write_frame(ok_answer);
        write_frame(std::string(request.begin(), request.end()));
        return 0;
    }
    if (mode == "big_stderr") {
        std::string chunk(65536, 'e');
        chunk[0] = 'S';
        for (int i = 0; i < 16; ++i) write_all(2, chunk.data(), chunk.size());
        write_frame(ok_answer);
        write_frame(std::string(input.begin(), input.end()));
        return 0;
    }
    if (mode == "input_rejected") {
        write_frame(R"({"ok":false,"error_code":"input_rejected","message":"too short","output_format":null,"units_device_milli":null,"backend":null})");
        write_frame("");
        return 3;
    }
    if (mode == "bundle_invalid") {
        write_frame(R"({"ok":false,"error_code":"bundle_invalid","message":null,"output_format":null,"units_device_milli":null,"backend":null})");
        write_frame("");
        return 3;
    }
    if (mode == "sandbox_error") {
        write_frame(R"({"ok":false,"error_code":"sandbox_error","message":"landlock unavailable","output_format":null,"units_device_milli":null,"backend":null})");
        write_frame("");
        return 3;
    }
    if (mode == "big_answer") write_head(1048577);
    if (mode == "big_output") {
        write_frame(ok_answer);
        write_head(67108865);
    }
    if (mode == "garbage") write_frame("ok, done");
    if (mode == "repeated_key") write_frame(R"({"ok":false,"ok":true})");
    if (mode == "hang_after_answer") {
        write_frame(ok_answer);
        write_frame("done");
        signal_fifo();
        hang();
    }
    if (mode == "hang") {
        signal_fifo();
        hang();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = std::getenv("HELPER_MODE") ? std::getenv("HELPER_MODE") : "";
    const std::string self = argc > 0 ? argv[0] : "";
    const std::string name = self.substr(self.rfind('/') + 1);
    if (mode.empty() && name.rfind("stub-", 0) == 0) mode = name.substr(5);
    if (mode.empty() || mode == "report") return report(argc, argv);
    return stub(mode);
}
