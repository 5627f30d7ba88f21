// quor-core's one HTTP client: every transfer runs on one shared connection
// pool, driven by one thread of the client's own (no thread per request);
// each answer comes back on the executor of the task that sent the request.
// Only http and https are spoken, for requests and for redirects, and a
// request made over https is redirected to https only; TLS 1.2 and 1.3 are
// accepted, nothing older. A request is cancelled by cancelling the awaiting
// task (for example when it loses a `||` race): the transfer stops at once
// and its connection is closed.
// A Client is thread-safe; `send` may be called from any task at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/result.h"

namespace quor_core::http {

// Why a transfer failed. Every kind carries a text for logs and replies.
enum class ErrorKind {
    build,       // the client or the request could not be set up
    refused,     // scheme other than http/https, a redirect to one (or from https to
                 // http), or a redirect that would send the body again
    connect,     // DNS, connection or TLS failure, connect time-out
    timeout,     // the whole exchange took longer than its limit
    stalled,     // no byte arrived for the stall limit
    too_large,   // the answer body exceeded its cap
    aborted,     // the body receiver asked to stop
    transfer,    // the connection broke or the answer was malformed
    cancelled,   // the waiting task was cancelled
    status,      // an error status, for callers that treat one as a failure
};

struct Error {
    ErrorKind kind = ErrorKind::transfer;
    std::string text;
    const std::string& message() const { return text; }
    friend bool operator==(const Error&, const Error&) = default;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Receives the answer body chunk by chunk, in order, while the sending task
// waits: on a thread of the transfer's own, so a sink may block (a write to
// a slow disk) and only its own transfer waits for it, its stall rule
// paused meanwhile. Returning false, or throwing, stops the transfer with
// ErrorKind::aborted ("transfer stopped by the receiver", then ": " and the
// exception's text). The outcome arrives only once the sink's last call has
// returned, so the sink may use the sending task's state.
using BodySink = std::function<bool(std::span<const std::byte>)>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;                // sent in this order after the defaults
    std::optional<std::string> body;  // sent with Content-Length; none: no body
    // Limits of this request; none keeps the client's own.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> stall_timeout;  // none: no stall rule
    bool follow_redirects = true;   // false for transfers bound to a lease
    // Cap on the body kept in Response::body (ignored when a sink is set).
    std::size_t max_body_bytes = 16u << 20;
    // When false, an answer whose status is outside 200-299 is returned at
    // once with its status and without its body.
    bool read_error_body = true;
    BodySink sink;  // when set, the body goes here instead of Response::body
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;   // of the final answer, in arrival order
    std::string body;  // empty when a sink took the body
    std::uint64_t body_bytes = 0;  // bytes received, sink or not
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{120'000};
    std::chrono::milliseconds idle_close{4'000};  // idle connections are closed after this
    std::string user_agent = "brelo-core/0.2.1";
    // PEM roots for https; none: the build's built-in web roots.
    std::optional<std::string> roots_pem;
    // For benchmarks only; quor-core never sets it. Each body sink is called
    // on the client's thread instead of a pump of its transfer's own, as the
    // client did before it had pumps, so that a benchmark can weigh the pump
    // in the same run. A sink that blocks then holds up every transfer.
    bool bench_sink_on_client_thread = false;
};

// What quor-core's modules hold: the sending side of an HTTP client.
// Tests give modules a recording stand-in.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends one request and reads the answer. Never retries. A transport
    // failure is an Error; any status, 4xx and 5xx included, is a Response.
    virtual boost::asio::awaitable<quor::Result<Response, Error>> send(Request req) = 0;
};

// The libcurl-backed client and its thread. Fails with ErrorKind::build
// when the library cannot be set up. Dropping the client ends every request
// still in flight with ErrorKind::cancelled, waits for any sink call in
// progress and joins its thread; the runtimes of the tasks that sent them
// must outlive it. A name lookup given up is not waited for: it ends on a
// thread of its own, which takes no signal.
quor::Result<std::shared_ptr<Transport>, Error> make_client(ClientOptions options = {});

// "404 Not Found": the status and its standard reason phrase, or the status
// and "<unknown status code>" when it has none.
std::string status_text(std::uint16_t status);

// The error of a caller that treats an answer's status as a failure:
// ErrorKind::status with "HTTP status 404 Not Found".
Error status_error(std::uint16_t status);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// for one path segment or one query value.
std::string escape(std::string_view text);

// The value of the first header named `name` (case-insensitive), if any.
std::optional<std::string> header(const Headers& headers, std::string_view name);

}  // namespace quor_core::http
