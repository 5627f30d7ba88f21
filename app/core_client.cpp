/*
 * Sends one request to the agent over a Unix stream socket and turns the outcome into a
 * CallResult. call finds the data folder, reads the token, takes an id, builds the request line,
 * connects to the socket in that same folder and leaves the exchange to roundtrip, which hands the
 * reply line to interpret. Folder and socket name are worked out afresh for each call. The id
 * counter is the only state that calls share, and it is atomic.
 */
#include "app/core_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include "app/i18n.h"
#include "app/utf8.h"
#include "quor_build_settings.h"

namespace core_client {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using Json = nlohmann::json;

namespace {

// With this token Asio returns the error code as a value instead of throwing it, so each failure
// below can become a CallResult.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_chunk_bytes = 8192;
constexpr std::size_t max_token_bytes = 4096;

// fetch_add returns the value before the increment, so the first request carries id 0, and
// concurrent calls get different ids.
std::atomic<std::uint64_t> NEXT_ID{0};

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The token file whole; any fault (missing, a folder, unreadable, too long
// for a token, not UTF-8) is one failure.
quor::Result<std::string, std::string> read_token(const fs::path& dir) {
    const int fd = ::open((dir / "control.token").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return quor::Err(std::string("cannot open the token"));
    std::string text;
    std::array<char, 1024> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // The limit counts raw bytes before trimming: 4096 pass, 4097 fail. A folder can be opened
        // but not read, so it ends here too; only n == 0, the end of the file, can lead to
        // success.
        if (n <= 0 || text.size() + static_cast<std::size_t>(n) > max_token_bytes) {
            ::close(fd);
            if (n == 0 && utf8::valid(text)) return std::string(trim(text));
            return quor::Err(std::string("unreadable token"));
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
}

CallResult agent_not_running() { return quor::Err(i18n::t("error.agentNotRunning")); }

// Interprets one reply line (without its line end).
CallResult interpret(std::string_view line) {
    if (!utf8::valid(line)) return quor::Err(std::string("the agent's reply is not valid UTF-8"));
    Json doc;
    try {
        doc = Json::parse(line);
    } catch (const Json::exception& e) {
        return quor::Err(std::string(e.what()));
    }
    if (doc.is_object()) {
        auto ok = doc.find("ok");
        // The type is checked first because get<bool> throws on other types. A true ok without a
        // result succeeds as JSON null; any other ok goes on to the error text.
        if (ok != doc.end() && ok->is_boolean() && ok->get<bool>()) {
            auto result = doc.find("result");
            return result == doc.end() ? Json(nullptr) : *result;
        }
        auto error = doc.find("error");
        if (error != doc.end() && error->is_string()) return quor::Err(error->get<std::string>());
    }
    return quor::Err(i18n::t("error.agentError"));
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !utf8::valid(v)) return std::nullopt;
    return std::string(v);
}

fs::path data_dir(const EnvLookup& env) {
    const fs::path app_id{std::string(quor_build::app_id)};
    if (auto v = env("QUOR_DATA_DIR")) return fs::path(*v);
    std::optional<fs::path> home;
    if (auto h = env("HOME"); h && !h->empty()) {
        home = fs::path(*h);
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
        home = fs::path(pw->pw_dir);
    }
    if (home) {
        // Looked at only when a home folder is known; an empty or relative value is passed over in
        // favour of .local/share under that home.
        if (auto x = env("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x) / app_id;
        return *home / ".local" / "share" / app_id;
    }
    fs::path tmp = "/tmp";
    if (auto t = env("TMPDIR"); t && fs::path(*t).is_absolute()) tmp = fs::path(*t);
    return tmp / app_id;
}

std::string socket_name(const EnvLookup& env) {
    std::string user = "user";
    if (auto u = env("USERNAME")) {
        user = *u;
    } else if (auto v = env("USER")) {
        user = *v;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    QUOR_CHECK(EVP_Digest(user.data(), user.size(), md, &len, EVP_sha256(), nullptr) == 1);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = "brelo-core-";
    // Six bytes give twelve digits, high half first: 0xA7 adds "a7". The finished name is
    // therefore 28 characters for every user.
    for (int i = 0; i < 6; ++i) {
        name += hex[md[i] >> 4];
        name += hex[md[i] & 15];
    }
    return name + ".sock";
}

std::string request_line(std::uint64_t id, std::string_view method, const Json& params, std::string_view token) {
    // dump escapes line feeds inside strings, and the replace handler puts U+FFFD for invalid
    // UTF-8 instead of throwing, so the closing LF is the only one in the line.
    const auto text = [](std::string_view s) {
        return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    return "{\"id\":" + std::to_string(id) + ",\"method\":" + text(method) +
           ",\"params\":" + params.dump(-1, ' ', false, Json::error_handler_t::replace) +
           ",\"token\":" + text(token) + "}\n";
}

asio::awaitable<CallResult> roundtrip(local::socket& stream, std::string line) {
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(line), tuple_awaitable);
    if (wec) co_return quor::Err(wec.message());
    std::string reply;
    std::array<char, read_chunk_bytes> buf;
    bool line_end = false;
    for (;;) {
        auto [ec, got] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
        reply.append(buf.data(), got);
        if (auto lf = reply.find('\n'); lf != std::string::npos) {
            reply.resize(lf);
            line_end = true;
            break;
        }
        // A reply that ends with the connection instead of an LF is still interpreted; a close
        // with nothing received becomes error.agentClosed.
        if (ec == asio::error::eof) break;
        if (ec) co_return quor::Err(ec.message());
    }
    if (!line_end && reply.empty()) co_return quor::Err(i18n::t("error.agentClosed"));
    if (line_end && reply.ends_with('\r')) reply.pop_back();
    co_return interpret(reply);
}

asio::awaitable<CallResult> call(std::string method, Json params) {
    const fs::path dir = data_dir();
    auto token = read_token(dir);
    if (!token) co_return agent_not_running();
    const std::uint64_t id = NEXT_ID.fetch_add(1);
    std::string line = request_line(id, method, params, *token);
    const std::string path = (data_dir() / socket_name()).string();
    // sun_path must also hold the closing NUL, so its 108 bytes on Linux allow a path of 107;
    // after the slash and the 28-character name, 78 remain for the folder. The endpoint
    // constructor would throw on a longer path.
    if (path.find('\0') != std::string::npos || path.size() >= sizeof(sockaddr_un{}.sun_path))
        co_return agent_not_running();
    local::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect(local::endpoint(path), tuple_awaitable);
    if (ec) co_return agent_not_running();
    // Awaited here because roundtrip only borrows sock, which has to stay alive in this
    // coroutine's frame until the reply is in.
    co_return co_await roundtrip(sock, std::move(line));
}

std::uint64_t next_id_peek() { return NEXT_ID.load(); }
void reset_next_id() { NEXT_ID.store(0); }

}  // namespace core_client
