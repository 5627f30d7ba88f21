#include "core/control.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/control_request.h"
#include "core/dispatch.h"
#include "core/runtime.h"
#include "proto/strict_json.h"
#include "proto/check.h"

namespace quor_core::control {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using local = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

std::string to_hex(const unsigned char* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(hex_digits[p[i] >> 4]);
        out.push_back(hex_digits[p[i] & 15]);
    }
    return out;
}

// A sockaddr_un for path, or none when the path does not fit.
std::optional<sockaddr_un> unix_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Whether an agent answers on path; any failure to connect means no.
bool someone_answers(const fs::path& path) {
    const auto addr = unix_address(path);
    if (!addr) return false;
    quor::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

quor::Result<quor::UniqueFd, quor::IoError> listen_at(const fs::path& path) {
    quor::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return quor::io_error(path.string() + ": socket", errno);
    const auto addr = unix_address(path);
    if (!addr) return quor::io_error(path.string() + ": bind", ENAMETOOLONG);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return quor::io_error(path.string() + ": bind", errno);
    if (::listen(fd.get(), SOMAXCONN) != 0) return quor::io_error(path.string() + ": listen", errno);
    return fd;
}

std::string reply(std::uint64_t id, const MethodResult& outcome) {
    auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    std::string out = "{\"id\":" + std::to_string(id);
    if (outcome) {
        out += ",\"ok\":true,\"result\":" + dump(*outcome);
    } else {
        out += ",\"ok\":false,\"error\":" + dump(Json(outcome.error()));
    }
    out += "}\n";
    return out;
}

}  // namespace

std::string endpoint_name(const Env& env) {
    std::string user = "user";
    if (auto u = env.utf8("USERNAME")) {
        user = *u;
    } else if (auto v = env.utf8("USER")) {
        user = *v;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    QUOR_CHECK(EVP_Digest(user.data(), user.size(), md, &len, EVP_sha256(), nullptr) == 1);
    return "brelo-core-" + to_hex(md, 6) + ".sock";
}

quor::Result<std::string, quor::IoError> write_token(const fs::path& data_dir) {
    std::array<unsigned char, 32> bytes;
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Without the system's random source there is no safe token: stop.
        QUOR_CHECK(n > 0);
        got += static_cast<std::size_t>(n);
    }
    const std::string token = to_hex(bytes.data(), bytes.size());
    // Written beside the old token and renamed over it, so that a reader sees
    // the old token or the new one, never an empty or partial file.
    const auto path = data_dir / "control.token";
    const auto tmp = data_dir / "control.token.tmp";
    std::ignore = ::unlink(tmp.c_str());  // a leftover of an agent that died while writing
    auto fd = quor::open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return quor::Err(std::move(fd).error());
    if (::fchmod(fd->get(), 0600) != 0) return quor::io_error(tmp.string() + ": chmod", errno);
    const auto* p = reinterpret_cast<const std::uint8_t*>(token.data());
    if (auto r = quor::write_all(fd->get(), {p, token.size()}, tmp.string()); !r) return quor::Err(std::move(r).error());
    fd->reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const auto e = quor::io_error(path.string() + ": rename", errno);
        std::ignore = ::unlink(tmp.c_str());
        return quor::Err(e);
    }
    return token;
}

quor::Result<Bound, std::string> bind(const fs::path& data_dir, const Env& env) {
    if (::chmod(data_dir.c_str(), 0700) != 0) return quor::Err(quor::io_error(data_dir.string(), errno).text());
    const auto path = data_dir / endpoint_name(env);
    if (someone_answers(path)) return quor::Err(std::string(already_running));
    // The token is in place before the socket takes connections: a client
    // that can connect finds the token of this agent, not none or the last
    // agent's.
    auto token = write_token(data_dir);
    if (!token) return quor::Err(token.error().text());
    // An agent that ended leaves its socket behind; a failed removal shows at bind.
    std::ignore = ::unlink(path.c_str());
    auto fd = listen_at(path);
    if (!fd) return quor::Err(fd.error().text());
    if (::chmod(path.c_str(), 0600) != 0) return quor::Err(quor::io_error(path.string(), errno).text());
    return Bound{std::move(*fd), std::move(*token)};
}

bool token_matches(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

asio::awaitable<std::string> answer_line(std::string_view line, const Dispatcher& dispatch, const std::string& token) {
    auto req = read_request(line);
    if (!req) co_return reply(0, quor::Err("bad request: " + req.error()));
    if (!token_matches(req->token, token)) co_return reply(req->id, quor::Err(std::string("unauthorized")));
    const auto id = req->id;
    auto outcome = co_await dispatch(std::move(req->method), std::move(req->params), std::move(req->params_repeat));
    co_return reply(id, outcome);
}

namespace {

class ConnTable;

// A connection's place in its accept loop's table; leaves the table when
// destroyed. An empty seat (a connection served on its own) is always kept.
class Seat {
public:
    Seat() = default;
    Seat(std::shared_ptr<ConnTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    Seat(Seat&& o) noexcept : table_(std::move(o.table_)), id_(o.id_) {}
    Seat& operator=(Seat&&) = delete;
    ~Seat();

    // The connection took a request line, or wrote its reply and waits for
    // the next line. Either gives false once the accept loop has ended the
    // connection to make room.
    bool busy();
    bool idle();

private:
    std::shared_ptr<ConnTable> table_;
    std::uint64_t id_ = 0;
};

// The open connections of one accept loop. Admission, the choice of the
// connection to end and each connection's change between idle and busy are
// decided under one lock, so the loop never ends a connection that has just
// begun a method.
class ConnTable : public std::enable_shared_from_this<ConnTable> {
public:
    explicit ConnTable(std::size_t cap) : cap_(cap) { QUOR_CHECK(cap > 0); }

    // A seat for the accepted connection on fd. At the cap the connection
    // idle longest makes room: its reading side is shut down, so its next
    // read gives end of input. None when every open connection is busy.
    std::optional<Seat> admit(int fd) {
        std::lock_guard lock(mu_);
        if (open_.size() >= cap_) {
            auto oldest = open_.end();
            for (auto it = open_.begin(); it != open_.end(); ++it) {
                if (!it->second.idle) continue;
                if (oldest == open_.end() || it->second.idle_since < oldest->second.idle_since) oldest = it;
            }
            if (oldest == open_.end()) return std::nullopt;
            // Still that connection's descriptor: a connection leaves the
            // table, under this lock, before it closes its socket.
            std::ignore = ::shutdown(oldest->second.fd, SHUT_RD);  // cannot fail on a connected socket of ours
            open_.erase(oldest);
        }
        const std::uint64_t id = next_id_++;
        open_.emplace(id, Entry{fd, true, ticks_++});
        return Seat(shared_from_this(), id);
    }

    bool set_idle(std::uint64_t id, bool idle) {
        std::lock_guard lock(mu_);
        const auto it = open_.find(id);
        if (it == open_.end()) return false;
        it->second.idle = idle;
        if (idle) it->second.idle_since = ticks_++;
        return true;
    }

    void leave(std::uint64_t id) {
        std::lock_guard lock(mu_);
        open_.erase(id);
    }

private:
    struct Entry {
        int fd = -1;
        bool idle = true;
        std::uint64_t idle_since = 0;  // in ticks_: which connection fell idle first
    };
    std::mutex mu_;
    const std::size_t cap_;
    std::uint64_t next_id_ = 0;
    std::uint64_t ticks_ = 0;
    std::map<std::uint64_t, Entry> open_;
};

Seat::~Seat() {
    if (table_) table_->leave(id_);
}

bool Seat::busy() { return !table_ || table_->set_idle(id_, false); }

bool Seat::idle() { return !table_ || table_->set_idle(id_, true); }

// One connection (see serve_conn), holding seat in its accept loop's table.
asio::awaitable<void> serve_seated(quor::UniqueFd stream, Seat seat_given, Dispatcher dispatch,
                                   std::shared_ptr<const std::string> token) {
    local::socket sock(co_await asio::this_coro::executor);
    // Declared after the socket, so destroyed before it: the connection
    // leaves the table before its descriptor is closed and can be reused.
    Seat seat(std::move(seat_given));
    boost::system::error_code ec;
    sock.assign(local(), stream.release(), ec);
    if (ec) co_return;
    std::string pending;
    std::array<char, 8192> chunk;
    bool eof = false;
    for (;;) {
        // One line: up to and including the first line feed, at most the
        // limit plus one byte.
        std::size_t lf = std::string::npos;
        for (;;) {
            lf = pending.find('\n');
            if (lf != std::string::npos && lf <= line_limit_bytes) break;
            if (pending.size() > line_limit_bytes) co_return;  // over-long: no reply
            if (eof) break;
            auto [rec, n] = co_await sock.async_read_some(asio::buffer(chunk), use_tuple);
            if (rec == asio::error::eof) {
                eof = true;
            } else if (rec) {
                co_return;
            }
            pending.append(chunk.data(), n);
        }
        std::string line;
        if (lf != std::string::npos) {
            line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
        } else {
            if (pending.empty()) co_return;  // end of input
            line = std::move(pending);       // a last line without a line feed
            pending.clear();
        }
        if (!valid_utf8(line)) co_return;
        // A connection ended to make room still answers the line it took,
        // and takes no other.
        const bool kept = seat.busy();
        const std::string out = co_await answer_line(line, dispatch, *token);
        auto [wec, written] = co_await asio::async_write(sock, asio::buffer(out), use_tuple);
        std::ignore = written;
        if (wec || !kept || !seat.idle()) co_return;
    }
}

}  // namespace

asio::awaitable<void> serve_conn(quor::UniqueFd stream, Dispatcher dispatch, std::shared_ptr<const std::string> token) {
    Seat alone;
    co_await serve_seated(std::move(stream), std::move(alone), std::move(dispatch), std::move(token));
}

namespace {

constexpr std::chrono::milliseconds accept_back_off{100};

// Accept failures that concern one connection or a passing shortage, not
// the listening socket.
bool accept_passes(const boost::system::error_code& ec) {
    if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) return true;
    if (ec.category() != boost::system::system_category()) return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO;
}

}  // namespace

asio::awaitable<quor::Result<void, std::string>> serve_with(quor::UniqueFd listener, Dispatcher dispatch,
                                                           std::shared_ptr<const std::string> token, std::size_t cap) {
    auto ex = co_await asio::this_coro::executor;
    const auto table = std::make_shared<ConnTable>(cap);
    local::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(local(), listener.release(), ec);
    if (ec) co_return quor::Err(ec.message());
    for (;;) {
        auto [aec, sock] = co_await acceptor.async_accept(use_tuple);
        if (aec == asio::error::would_block || aec == asio::error::try_again) continue;
        if (accept_passes(aec)) {
            // Out of descriptors or memory for a moment: open connections
            // end and free theirs; an agent that stopped here would not.
            if (aec != asio::error::interrupted && aec != asio::error::connection_aborted)
                co_await rt::sleep_for(accept_back_off);
            continue;
        }
        if (aec) co_return quor::Err(aec.message());
        quor::UniqueFd fd(sock.release(aec));
        if (aec) co_return quor::Err(aec.message());
        auto seat = table->admit(fd.get());
        if (!seat) continue;  // every open connection is in a method: closed unanswered
        rt::spawn(ex, serve_seated(std::move(fd), std::move(*seat), dispatch, token), asio::detached);
    }
}

asio::awaitable<quor::Result<void, std::string>> serve(quor::UniqueFd listener, std::shared_ptr<Agent> agent,
                                                      std::shared_ptr<const std::string> token) {
    Dispatcher d = [agent](std::string method, Json params, std::optional<std::string> params_repeat) {
        return dispatch(agent, std::move(method), std::move(params), std::move(params_repeat));
    };
    co_return co_await serve_with(std::move(listener), std::move(d), std::move(token));
}

}  // namespace quor_core::control
