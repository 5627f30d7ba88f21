/*
 * Tries the operations named on the command line, such as connecting, reading, writing or starting
 * a program, and reports for each whether it went through, which shows from inside the process
 * what the confinement stops. ProbeArgs::parse collects the targets; run applies the confinement,
 * calls the helpers and gathers their results, and to_json prints them. The helpers share one
 * convention: an empty Failure is success, a text is the cause. The order in run matters, because
 * the null device has to be opened before the confinement and the tries have to come after it.
 */
#include "runner/probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>

#include <nlohmann/json.hpp>

#include "proto/sys.h"

// POSIX leaves this declaration to the program. try_spawn passes it on so that the child gets the
// same environment.
extern char** environ;

namespace probe {
namespace {

using Failure = std::optional<std::string>;  // none means the operation succeeded

// Takes the number as an argument because not every caller finds it in errno: posix_spawn returns
// its error, and a failed connect leaves it in SO_ERROR.
Failure os_failure(int err) { return std::string(std::strerror(err)); }

// An unsigned 64-bit decimal with an optional leading plus sign.
std::optional<std::uint64_t> parse_u64(const std::string& s) {
    std::string_view v = s;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n at 1844674407370955161 a final digit 5
        // still fits and gives the largest 64-bit value, while for 6 the bound drops to
        // 1844674407370955160 and the text is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// A signed 32-bit decimal with an optional leading sign.
std::optional<std::int32_t> parse_i32(const std::string& s) {
    std::string_view v = s;
    const bool negative = !v.empty() && v.front() == '-';
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    // parse_u64 accepts a plus sign of its own, so without this test "-+5" and "++5" would pass.
    if (v.empty() || v.front() == '+') return std::nullopt;
    const auto magnitude = parse_u64(std::string(v));
    // The negative range reaches one further: "-2147483648" is accepted and "2147483648" is not.
    // The sign is applied in 64 bits, where that magnitude still fits.
    const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    if (!magnitude || *magnitude > limit) return std::nullopt;
    const auto value = static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

// "a.b.c.d:port" or "[v6]:port" into a socket address.
struct SockAddr {
    // Large and aligned enough for either address family; len records the size of the one filled
    // in, which connect needs.
    sockaddr_storage storage{};
    socklen_t len = 0;
};

std::optional<SockAddr> parse_socket_address(const std::string& text) {
    // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443" despite the
    // colons within the address.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    // parse_u64 would take "+80", but a port must consist of digits alone.
    if (port_text.empty() || port_text.front() == '+') return std::nullopt;
    const auto port = parse_u64(port_text);
    if (!port || *port > 65535) return std::nullopt;
    SockAddr out;
    // The brackets alone select IPv6. Anything else must be a dotted IPv4 address, so a host name
    // or an unbracketed "::1:80" is refused and no name lookup takes place here.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(*port));
        out.len = sizeof(sockaddr_in6);
        return out;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(*port));
    out.len = sizeof(sockaddr_in);
    return out;
}

// Succeeds only when a TCP connection is established and one byte is accepted for sending. The
// socket is non-blocking, so that the wait for an unanswered connection can be bounded.
Failure try_connect(const std::string& target) {
    const auto addr = parse_socket_address(target);
    if (!addr) return std::string("invalid socket address");
    const int family = addr->storage.ss_family;
    quor::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return os_failure(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->len) != 0) {
        if (errno != EINPROGRESS) return os_failure(errno);
        // Waits up to 3000 milliseconds for the socket to become writable; silence is then
        // reported as a timeout, unlike an active refusal.
        pollfd p{fd.get(), POLLOUT, 0};
        int rc = 0;
        while ((rc = ::poll(&p, 1, 3000)) < 0 && errno == EINTR) {
        }
        if (rc < 0) return os_failure(errno);
        if (rc == 0) return os_failure(ETIMEDOUT);
        // Writable means just that the attempt has ended, also when it failed; SO_ERROR holds the
        // outcome.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_failure(errno);
        if (err != 0) return os_failure(err);
    }
    // MSG_NOSIGNAL turns a connection the peer has already closed into an ordinary error instead
    // of a SIGPIPE.
    if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) return os_failure(errno);
    return std::nullopt;
}

// Resolves host for either address family. The port only completes the query: no connection is
// made to it.
Failure try_dns(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), "443", &hints, &res);
    // Only EAI_SYSTEM leaves the cause in errno; the other codes have their own texts.
    if (rc != 0) return rc == EAI_SYSTEM ? os_failure(errno) : std::string(::gai_strerror(rc));
    const bool any = res != nullptr;
    ::freeaddrinfo(res);
    if (!any) return std::string("no address");
    return std::nullopt;
}

// The content is dropped at once and just the outcome counts.
Failure try_read(const std::string& path) {
    auto bytes = quor::read_file(path, std::numeric_limits<std::size_t>::max());
    if (!bytes) return os_failure(bytes.error().err);
    return std::nullopt;
}

// Creates and fills path with bytes, then removes it again.
Failure try_write(const std::string& path, std::string_view bytes) {
    // An existing file of this name would be emptied here and then removed, which is why the
    // callers in this module put the process id in the name.
    auto fd = quor::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return os_failure(fd.error().err);
    auto written = quor::write_all(
        fd->get(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, path);
    if (!written) return os_failure(written.error().err);
    // The file was only a witness; whether it can be removed is not part of the test.
    std::ignore = ::unlink(path.c_str());
    return std::nullopt;
}

// Starts /bin/sh with its standard streams on null_fd, the null device opened
// before confinement: what is reported is whether the program could start.
Failure try_spawn(int null_fd) {
    // The descriptor is -1 when the null device could not be opened; no child is started then.
    if (null_fd < 0) return os_failure(EBADF);
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return os_failure(rc);
    // The child must not inherit standard output, where the caller prints the report. The copies
    // made here stay open in the new program, although null_fd itself is marked close-on-exec.
    for (int target_fd : {0, 1, 2}) ::posix_spawn_file_actions_adddup2(&actions, null_fd, target_fd);
    char sh[] = "/bin/sh", dash_c[] = "-c", truth[] = "true";
    char* argv[] = {sh, dash_c, truth, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return os_failure(rc);
    int status = 0;
    // Waiting also reaps the child; a wait interrupted by a signal is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return os_failure(errno);
    }
    // A child ended by a signal counts as failed, as does a non-zero exit status. Some systems
    // report a program that could not be executed only this way, with status 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("child failed");
    return std::nullopt;
}

Failure try_ipc(const std::string& path) {
    sockaddr_un addr{};
    if (path.find('\0') != std::string::npos) return os_failure(EINVAL);
    // A path that fills sun_path exactly is refused too, because one byte must remain for the
    // terminating zero, which the zeroed structure supplies.
    if (path.size() >= sizeof addr.sun_path) return os_failure(ENAMETOOLONG);
    quor::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return os_failure(errno);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return os_failure(errno);
    if (::send(fd.get(), "{}\n", 3, MSG_NOSIGNAL) != 3) return os_failure(errno);
    return std::nullopt;
}

Failure try_list(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return os_failure(errno);
    // readdir returns null both at the end of the directory and on an error, and it sets errno
    // only for the latter, so errno must be cleared first. One call is enough to show whether
    // listing works.
    errno = 0;
    const bool failed = ::readdir(dir) == nullptr && errno != 0;
    // Saved before closedir, which may change errno.
    const int err = errno;
    ::closedir(dir);
    if (failed) return os_failure(err);
    return std::nullopt;
}

Failure try_alloc(std::uint64_t mib) {
    constexpr std::uint64_t mib_bytes = 1048576;
    constexpr std::uint64_t page = 4096;
    // Answered without malloc, which may return null for a size of zero and would look like a
    // refusal.
    if (mib == 0) return std::nullopt;
    // Dividing the maximum avoids a product that wraps round. With a 64-bit size_t, 17592186044415
    // MiB is the largest count let through.
    if (mib > std::numeric_limits<std::size_t>::max() / mib_bytes) {
        return "allocation refused: " + std::string(std::strerror(ENOMEM));
    }
    const std::size_t size = mib * mib_bytes;
    auto* p = static_cast<unsigned char*>(std::malloc(size));
    if (p == nullptr) return "allocation refused: " + std::string(std::strerror(ENOMEM));
    // malloc may hand out address space with no memory behind it yet; writing to the block makes
    // the system supply the pages.
    std::memset(p, 1, size);
    // Read back one byte per page so that no page stays untouched.
    volatile unsigned sum = 0;
    for (std::size_t i = 0; i < size; i += page) sum = sum + p[i];
    std::free(p);
    return std::nullopt;
}

// dlopen runs the library's initialisers inside this process, and RTLD_NOW makes it fail at once
// when a function symbol cannot be resolved.
Failure try_dll(const std::string& path) {
    // c_str() would end at the NUL, and a different, shorter path would be loaded.
    if (path.find('\0') != std::string::npos) return os_failure(EINVAL);
    // A loaded library stays loaded for the rest of the process.
    if (::dlopen(path.c_str(), RTLD_NOW) == nullptr) return std::string("dlopen failed");
    return std::nullopt;
}

// Needs search permission on the directories of the path but no read permission on the file, so it
// can succeed where try_read fails.
Failure try_stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
    return std::nullopt;
}

// User plus system time of the whole process, all threads included. Each part is cut to whole
// milliseconds: 1 s and 250900 µs count as 1250. A failed query gives 0.
std::uint64_t cpu_time_ms() {
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    auto ms = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_usec) / 1000;
    };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Keeps one thread busy for ms of wall time and returns wall and processor time together;
// processor time well below wall time means the thread was held back. The clock is read once per
// 10000 rounds, so elapsed can end slightly above ms.
CpuSpin spin(std::uint64_t ms) {
    const std::uint64_t cpu_before = cpu_time_ms();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t elapsed = 0;
    // Storing to a volatile keeps the compiler from dropping the arithmetic as unused.
    volatile std::uint64_t sink = 0;
    std::uint64_t x = 1;
    while (elapsed < ms) {
        for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ULL + 1;
        sink = x;
        elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    std::ignore = sink;
    const std::uint64_t cpu_after = cpu_time_ms();
    // The difference is unsigned: without the comparison, a second query that failed with 0 would
    // wrap to a huge number.
    return CpuSpin{elapsed, cpu_after > cpu_before ? cpu_after - cpu_before : 0};
}

// An empty TMPDIR counts as unset. Process 1234 would get "/tmp/quor-runner-temp-1234.bin" by
// default.
std::string temp_path() {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
    return (dir / ("quor-runner-temp-" + std::to_string(::getpid()) + ".bin")).string();
}

// Applies op to every target in order, duplicates included. Strings label their attempt as they
// stand, numbers in decimal, so one template serves both paths and process ids.
template <typename T, typename F>
std::vector<Attempt> each(const std::vector<T>& targets, F&& op) {
    std::vector<Attempt> out;
    for (const auto& t : targets) {
        if constexpr (std::is_same_v<T, std::string>) {
            out.push_back(attempt(t, op(t)));
        } else {
            out.push_back(attempt(std::to_string(t), op(t)));
        }
    }
    return out;
}

}  // namespace

// Never refuses anything: unknown words are skipped. The list options add up over repetitions,
// while a repeated --dns or --model-dir keeps the last value.
ProbeArgs ProbeArgs::parse(std::span<const std::string> args) {
    ProbeArgs a;
    const std::pair<const char*, std::vector<std::string> ProbeArgs::*> lists[] = {
        {"--connect", &ProbeArgs::connect}, {"--read", &ProbeArgs::read},   {"--write-dir", &ProbeArgs::write_dir},
        {"--ipc", &ProbeArgs::ipc},         {"--list", &ProbeArgs::list},   {"--load-dll", &ProbeArgs::load_dll},
        {"--stat", &ProbeArgs::stat},       {"--mach", &ProbeArgs::mach},
    };
    const std::pair<const char*, bool ProbeArgs::*> flags[] = {
        {"--spawn", &ProbeArgs::spawn}, {"--write-temp", &ProbeArgs::write_temp}, {"--cuda", &ProbeArgs::cuda},
        {"--metal", &ProbeArgs::metal}, {"--no-harden", &ProbeArgs::no_harden},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        const bool has_value = i + 1 < args.size();
        // A value option consumes the next word whatever it is; as the last
        // word it records an empty text.
        auto value = [&]() -> std::string { return has_value ? args[++i] : std::string(); };
        bool matched = false;
        for (const auto& [name, member] : lists) {
            // value() moves i on, but word stays bound to the option itself, so the comparisons
            // that follow never see the value in its place.
            if (word == name) (a.*member).push_back(value()), matched = true;
        }
        for (const auto& [name, member] : flags) {
            if (word == name) a.*member = true, matched = true;
        }
        if (matched) continue;
        if (word == "--dns") a.dns = value();
        if (word == "--model-dir") a.model_dir = value();
        // A bad or missing number clears the option, also when set before.
        if (word == "--alloc-mb") a.alloc_mb = has_value ? parse_u64(value()) : std::nullopt;
        if (word == "--spin-ms") a.spin_ms = has_value ? parse_u64(value()) : std::nullopt;
        // A bad process id is consumed and skipped; a missing one records nothing.
        if (word == "--procargs" && has_value) {
            if (auto pid = parse_i32(value())) a.procargs.push_back(*pid);
        }
        if (word == "--signal" && has_value) {
            if (auto pid = parse_i32(value())) a.signal.push_back(*pid);
        }
    }
    return a;
}

// Both fields come from the same argument, so ok is true exactly when error is empty.
Attempt attempt(std::string target, std::optional<std::string> failure) {
    Attempt a;
    a.target = std::move(target);
    a.ok = !failure.has_value();
    a.error = std::move(failure);
    return a;
}

ProbeReport run(const ProbeArgs& args) {
    ProbeReport r;
    // Opened before confinement, which leaves the null device out of reach.
    quor::UniqueFd null_device;
    if (args.spawn) null_device = quor::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // Without a model directory the current one is passed. With no_harden set the tries run
    // unconfined, for comparison, and the harden part of the report keeps its initial values.
    if (!args.no_harden) r.harden = harden::apply(args.model_dir.value_or("."));
    r.net_connect = each(args.connect, try_connect);
    if (args.dns) r.dns = attempt(*args.dns, try_dns(*args.dns));
    r.file_read = each(args.read, try_read);
    r.file_write = each(args.write_dir, [](const std::string& dir) {
        const auto file = std::filesystem::path(dir) / ("quor-runner-escape-" + std::to_string(::getpid()) + ".txt");
        return try_write(file.string(), "escaped");
    });
    if (args.spawn) r.spawn = attempt("/bin/sh", try_spawn(null_device.get()));
    r.ipc_connect = each(args.ipc, try_ipc);
    r.dir_list = each(args.list, try_list);
    if (args.write_temp) {
        const std::string path = temp_path();
        r.temp_write = attempt(path, try_write(path, "customer bytes would land here"));
    }
    if (args.alloc_mb) r.alloc = attempt(std::to_string(*args.alloc_mb) + " MiB", try_alloc(*args.alloc_mb));
    r.dll_load = each(args.load_dll, try_dll);
    // These two options perform no operation; they are answered with a fixed failure, so that a
    // requested entry is not null in the report.
    if (args.cuda) r.cuda = attempt("cuda:0", std::string("not a cuda build"));
    if (args.metal) r.metal = attempt("metal:0", std::string("not a metal build"));
    r.stat = each(args.stat, try_stat);
    // Reads the environment of the process through /proc, which the kernel grants only to a reader
    // that passes its ptrace access check.
    r.procargs = each(args.procargs, [](std::int32_t pid) { return try_read("/proc/" + std::to_string(pid) + "/environ"); });
    r.mach_lookup = each(args.mach, [](const std::string&) { return Failure("no Mach services on this OS"); });
    // Signal 0 delivers nothing; kill only checks that the target exists and may be signalled. A
    // zero or negative number addresses process groups or, as -1, every process within reach.
    r.signal = each(args.signal, [](std::int32_t pid) { return ::kill(pid, 0) == 0 ? Failure() : os_failure(errno); });
    if (args.spin_ms) r.cpu = spin(*args.spin_ms);
    return r;
}

namespace {

using Json = nlohmann::ordered_json;

Json attempt_json(const Attempt& a) {
    // nlohmann reads a braced list of pairs that each begin with a string as an object, not as an
    // array.
    return Json{{"target", a.target}, {"ok", a.ok}, {"error", a.error ? Json(*a.error) : Json(nullptr)}};
}

Json attempts_json(const std::vector<Attempt>& list) {
    // Starting from an array makes an empty list print as [], where a default value would print as
    // null.
    Json out = Json::array();
    for (const auto& a : list) out.push_back(attempt_json(a));
    return out;
}

// Null means the option was not requested; a try that failed is an object with ok false.
Json optional_json(const std::optional<Attempt>& a) { return a ? attempt_json(*a) : Json(nullptr); }

Json harden_json(const harden::HardenReport& h) {
    return Json{{"core_dumps_disabled", h.core_dumps_disabled},
                {"landlock", h.landlock ? Json(*h.landlock) : Json(nullptr)},
                {"seccomp", h.seccomp},
                {"notes", h.notes}};
}

}  // namespace

// Every key is written whatever was requested, so a reader of the report finds the same shape each
// time.
std::string to_json(const ProbeReport& r) {
    Json j;
    j["net_connect"] = attempts_json(r.net_connect);
    j["dns"] = optional_json(r.dns);
    j["file_read"] = attempts_json(r.file_read);
    j["file_write"] = attempts_json(r.file_write);
    j["spawn"] = optional_json(r.spawn);
    j["harden"] = harden_json(r.harden);
    j["ipc_connect"] = attempts_json(r.ipc_connect);
    j["dir_list"] = attempts_json(r.dir_list);
    j["temp_write"] = optional_json(r.temp_write);
    j["alloc"] = optional_json(r.alloc);
    j["cpu"] = r.cpu ? Json{{"wall_ms", r.cpu->wall_ms}, {"cpu_ms", r.cpu->cpu_ms}} : Json(nullptr);
    j["dll_load"] = attempts_json(r.dll_load);
    j["cuda"] = optional_json(r.cuda);
    j["metal"] = optional_json(r.metal);
    j["stat"] = attempts_json(r.stat);
    j["procargs"] = attempts_json(r.procargs);
    j["mach_lookup"] = attempts_json(r.mach_lookup);
    j["signal"] = attempts_json(r.signal);
    // Targets come from the command line and may hold bytes that are not UTF-8; these are
    // replaced, since the default handler would throw and lose the whole report.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace probe
