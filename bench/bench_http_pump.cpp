// The HTTP client's body pump against a sink called on the client's own
// thread (ClientOptions::bench_sink_on_client_thread), in one run: 1 GiB
// downloaded over loopback as one download and as 50 downloads of 1/50 GiB
// at once, through a sink that discards the body and through the model
// cache's path (its fetcher; SHA-256 of each chunk and a write to a file).
// For each: MB/s, CPU seconds per GiB (user + system of this process, which
// holds the client, its pumps and the sinks) and voluntary and involuntary
// context switches per GiB; then pumped/direct for MB/s (target at least
// 0.95) and for CPU per GiB.
//
// The server runs in a child process, so its work is not counted. The two
// contenders alternate round by round (which one goes first alternates too),
// after one warm-up download each; the figures are medians of the rounds.
//
//   bench_http_pump [rounds [discard|model]]      (default: 5 rounds, both sinks)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "bench_util.h"
#include "core/http.h"
#include "core/registry.h"
#include "core/runtime.h"
#include "proto/sys.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quor_core;
using namespace std::chrono_literals;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::size_t pattern_bytes = std::size_t{1} << 20;

// The body the server sends: this pattern over and over.
std::vector<char> pattern() {
    std::vector<char> p(pattern_bytes);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 2654435761u) >> 13);
    return p;
}

void send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const auto sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
}

// One kept-alive connection: "GET /<bytes> ..." is answered with that many
// bytes of the pattern.
void serve(int fd, const std::vector<char>& body) {
    std::string buf;
    char in[4096];
    for (;;) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const auto n = ::recv(fd, in, sizeof in, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buf.append(in, static_cast<std::size_t>(n));
        }
        const std::uint64_t size = std::strtoull(buf.c_str() + buf.find('/') + 1, nullptr, 10);
        buf.erase(0, end + 4);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        send_all(fd, head.data(), head.size());
        for (std::uint64_t left = size; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, body.size()));
            send_all(fd, body.data(), n);
            left -= n;
        }
    }
}

// Starts the server in a child process (before this process has threads);
// its port. The child ends with this process.
std::uint16_t start_server() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child > 0) {
        ::close(listener);
        return ntohs(a.sin_port);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto body = pattern();
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, &body] { serve(fd, body); }).detach();
    }
}

std::array<unsigned char, 32> sha256_of_body(std::uint64_t size) {
    const auto p = pattern();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    for (std::uint64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, p.size()));
        if (EVP_DigestUpdate(ctx, p.data(), n) != 1) std::abort();
        left -= n;
    }
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != 32) std::abort();
    EVP_MD_CTX_free(ctx);
    return out;
}

enum class Sink { discard, model };

// What one download is: where from, how much, which sink and, for the model
// path, the file written and the digest the body must have.
struct Job {
    std::string url;
    std::uint64_t size = 0;
    Sink sink = Sink::discard;
    fs::path file;
    std::array<unsigned char, 32> sha256{};
};

// The model cache's sink: each chunk is counted, hashed and written.
struct ModelFile {
    quor::UniqueFd fd;
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    std::uint64_t received = 0;
    bool failed = false;
    ~ModelFile() { EVP_MD_CTX_free(sha); }
};

// One download; 0 when the whole body arrived (with the right digest).
asio::awaitable<int> download(std::shared_ptr<http::Transport> client, Job job) {
    if (job.sink == Sink::discard) {
        std::uint64_t got = 0;
        http::Request r;
        r.url = job.url;
        r.read_error_body = false;
        r.sink = [&got](std::span<const std::byte> chunk) {
            got += chunk.size();
            return true;
        };
        auto a = co_await client->send(std::move(r));
        co_return a && a->status == 200 && got == job.size ? 0 : 1;
    }
    auto fd = quor::open_fd(job.file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) co_return 1;
    ModelFile f{std::move(*fd)};
    if (f.sha == nullptr || EVP_DigestInit_ex(f.sha, EVP_sha256(), nullptr) != 1) co_return 1;
    registry::ChunkSink sink = [&f](registry::ByteView chunk) {
        f.received += chunk.size();
        f.failed = f.failed || EVP_DigestUpdate(f.sha, chunk.data(), chunk.size()) != 1 ||
                   !quor::write_all(f.fd.get(), chunk, "body");
        return !f.failed;
    };
    auto fetcher = registry::http_fetcher(client);
    auto got = co_await fetcher->get_streamed(job.url, 600s, 60s, std::move(sink));
    std::array<unsigned char, 32> digest{};
    unsigned int n = 0;
    const bool hashed = EVP_DigestFinal_ex(f.sha, digest.data(), &n) == 1;
    co_return got && !f.failed && hashed && f.received == job.size && digest == job.sha256 ? 0 : 1;
}

// Outlives the downloads that report to it.
struct Tally {
    std::atomic<int> ended{0};
    std::atomic<int> failed{0};
    quor_core::rt::Notify changed;
};

// Every job at once, each its own task; how many failed.
asio::awaitable<int> download_all(std::shared_ptr<http::Transport> client, std::vector<Job> jobs,
                                  std::shared_ptr<Tally> tally) {
    auto ex = co_await asio::this_coro::executor;
    for (auto& job : jobs) {
        const auto ended = [tally](std::exception_ptr e, int failed) {
            if (e || failed != 0) ++tally->failed;
            ++tally->ended;
            tally->changed.notify_waiters();
        };
        rt::spawn(ex, download(client, std::move(job)), ended);
    }
    const auto all = [&tally, n = static_cast<int>(jobs.size())] { return tally->ended.load() == n; };
    co_await tally->changed.wait_until(all);
    co_return tally->failed.load();
}

struct Usage {
    double seconds = 0;
    double cpu = 0;  // user + system
    double voluntary = 0;
    double involuntary = 0;
};

Usage usage_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
            secs(u.ru_utime) + secs(u.ru_stime), static_cast<double>(u.ru_nvcsw), static_cast<double>(u.ru_nivcsw)};
}

// The jobs of one row, run once; what they took.
asio::awaitable<Usage> measure(std::shared_ptr<http::Transport> client, std::vector<Job> jobs) {
    const auto before = usage_now();
    const int failed = co_await download_all(client, jobs, std::make_shared<Tally>());
    const auto after = usage_now();
    if (failed != 0) {
        std::fprintf(stderr, "%d downloads failed\n", failed);
        std::exit(1);
    }
    for (const auto& j : jobs) {
        std::error_code ec;
        fs::remove(j.file, ec);  // mostly before the kernel has written it back
    }
    co_return Usage{after.seconds - before.seconds, after.cpu - before.cpu, after.voluntary - before.voluntary,
                    after.involuntary - before.involuntary};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double mb_s, cpu_per_gib, voluntary_per_gib, involuntary_per_gib;
};

Figures figures_of(const std::vector<Usage>& runs, std::uint64_t bytes) {
    const double g = static_cast<double>(bytes) / static_cast<double>(gib);
    std::vector<double> mb_s, cpu, vol, invol;
    for (const auto& u : runs) {
        mb_s.push_back(static_cast<double>(bytes) / 1e6 / u.seconds);
        cpu.push_back(u.cpu / g);
        vol.push_back(u.voluntary / g);
        invol.push_back(u.involuntary / g);
    }
    return {median(mb_s), median(cpu), median(vol), median(invol)};
}

void print(const char* name, const Figures& f) {
    std::printf("    %-7s %7.0f MB/s  %6.3f CPU s/GiB  %8.0f voluntary  %8.0f involuntary switches/GiB\n", name, f.mb_s,
                f.cpu_per_gib, f.voluntary_per_gib, f.involuntary_per_gib);
}

struct Row {
    const char* name;
    Sink sink;
    int count;
};

// Every row, the two clients taking turns.
asio::awaitable<int> run_rows(std::shared_ptr<http::Transport> pumped, std::shared_ptr<http::Transport> direct,
                              std::string base, fs::path dir, int rounds, std::string only) {
    const Row rows[] = {
        {"discarding sink, 1 download of 1 GiB", Sink::discard, 1},
        {"discarding sink, 50 downloads of 1/50 GiB at once", Sink::discard, 50},
        {"model path (SHA-256 + file), 1 download of 1 GiB", Sink::model, 1},
        {"model path (SHA-256 + file), 50 downloads of 1/50 GiB at once", Sink::model, 50},
    };
    for (const auto& row : rows) {
        if (only == (row.sink == Sink::model ? "discard" : "model")) continue;
        const std::uint64_t each = gib / static_cast<std::uint64_t>(row.count);
        const auto digest = row.sink == Sink::model ? sha256_of_body(each) : std::array<unsigned char, 32>{};
        std::vector<Job> jobs;
        for (int i = 0; i < row.count; ++i)
            jobs.push_back({base + std::to_string(each), each, row.sink, dir / std::to_string(i), digest});
        const std::vector<Job> warm_up(jobs.begin(), jobs.begin() + 1);
        co_await measure(pumped, warm_up);
        co_await measure(direct, warm_up);
        std::vector<Usage> with_pump, without;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) with_pump.push_back(co_await measure(pumped, jobs));
            without.push_back(co_await measure(direct, jobs));
            if (r % 2 == 1) with_pump.push_back(co_await measure(pumped, jobs));
        }
        const std::uint64_t bytes = each * static_cast<std::uint64_t>(row.count);
        const auto p = figures_of(with_pump, bytes);
        const auto d = figures_of(without, bytes);
        std::printf("  %s\n", row.name);
        print("pumped", p);
        print("direct", d);
        std::printf("    pumped/direct: MB/s %.2f (target >= 0.95), CPU per GiB %.2f\n", p.mb_s / d.mb_s,
                    p.cpu_per_gib / d.cpu_per_gib);
        std::fflush(stdout);
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::uint16_t port = start_server();
    bench::TempDir dir;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("HTTP body pump: 1 GiB over loopback, %d rounds, %d CPUs, medians\n", rounds, CPU_COUNT(&cpus));
    std::fflush(stdout);

    rt::Runtime rt(4, 1);  // outlives the clients
    http::ClientOptions pumped_opt;
    pumped_opt.roots_pem = std::string();  // plain http only
    auto direct_opt = pumped_opt;
    direct_opt.bench_sink_on_client_thread = true;
    auto pumped = http::make_client(pumped_opt);
    auto direct = http::make_client(direct_opt);
    if (!pumped || !direct) return 1;
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    return rt.run(run_rows(*pumped, *direct, base, dir.path(), rounds, only)) == std::optional<int>(0) ? 0 : 1;
}
