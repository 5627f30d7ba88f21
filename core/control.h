// The local control endpoint of quor-core: a Unix stream socket in the data
// directory guarded by its file modes and by a token drawn at every start
// (control.token), and the line protocol of one connection (one JSON request
// per line, one JSON reply per line). Functions are thread-safe; each
// connection runs as its own task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/env.h"
#include "proto/result.h"
#include "proto/sys.h"

namespace quor_core {
class Agent;
}

namespace quor_core::control {

namespace asio = boost::asio;

inline constexpr std::size_t line_limit_bytes = 1'048'576;
// The most control connections open at once. quor-app opens one per request
// and rarely two at a time; the cap keeps the descriptors that jobs need out
// of reach of any client of the socket.
inline constexpr std::size_t max_connections = 128;
inline constexpr const char* already_running = "another Brelo Compute agent is already running";

// "brelo-core-{12 hex digits}.sock": the first 6 bytes of the SHA-256 of the
// user name (USERNAME, else USER, when set and UTF-8; else "user").
std::string endpoint_name(const Env& env);

// Draws 32 random bytes and writes them as 64 lowercase hex digits, without a
// line end, to control.token (mode 0600). Returns the token.
quor::Result<std::string, quor::IoError> write_token(const std::filesystem::path& data_dir);

struct Bound {
    quor::UniqueFd listener;  // listening, non-blocking, close-on-exec
    std::string token;
};

// Sets the data directory to mode 0700, refuses with already_running when
// something answers on the socket path, removes a stale file there, binds
// and listens (socket mode 0600) and writes a fresh token. The error is the
// text shown to the person who started quor-core.
quor::Result<Bound, std::string> bind(const std::filesystem::path& data_dir, const Env& env);

// The outcome of one method call: a JSON result, or an error text.
using MethodResult = quor::Result<nlohmann::json, std::string>;
// params_repeat: the first key repeated inside params, as the JSON reader
// describes it (see control_request.h).
using Dispatcher = std::function<asio::awaitable<MethodResult>(std::string method, nlohmann::json params,
                                                               std::optional<std::string> params_repeat)>;

// Accepts connections for ever, one serve_conn task each (not awaited),
// with at most max_connections open. A connection is idle while it waits
// for its next request line. Beyond the cap the one idle longest is ended
// (its next read gives end of input; a request it has already read is still
// answered); when none is idle the new connection is closed unanswered.
// Returns only with the accept error that ended it.
asio::awaitable<quor::Result<void, std::string>> serve(quor::UniqueFd listener, std::shared_ptr<Agent> agent,
                                                      std::shared_ptr<const std::string> token);
// The same with a given method table and cap (tests).
asio::awaitable<quor::Result<void, std::string>> serve_with(quor::UniqueFd listener, Dispatcher dispatch,
                                                           std::shared_ptr<const std::string> token,
                                                           std::size_t cap = max_connections);

// Serves one connected stream until the peer closes it or a closing
// condition occurs (over-long or non-UTF-8 line, read or write error).
asio::awaitable<void> serve_conn(quor::UniqueFd stream, Dispatcher dispatch, std::shared_ptr<const std::string> token);

// Equal lengths and every byte equal, compared in constant time.
bool token_matches(std::string_view given, std::string_view token);

// The reply line (with its line feed) for one request line (without it).
asio::awaitable<std::string> answer_line(std::string_view line, const Dispatcher& dispatch, const std::string& token);

}  // namespace quor_core::control
