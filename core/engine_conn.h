// The agent's one connection to the operator's engine: a WebSocket of the
// sub-protocol "quor.node.v1" over TLS 1.3 that trusts only the built-in web
// roots, the optional edge binding of the upgrade response, and the
// channel-binding value that ties the signed hello to this connection.
//
// The WebSocket machinery lives in one translation unit (engine_conn.cpp);
// callers see only `EngineStream`, an interface that tests can also fake.
// An EngineStream may be used from any task: every operation runs on the
// stream's own strand. At most one read and one write (or ping/close) may be
// outstanding at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "proto/cbor.h"
#include "proto/result.h"

namespace quor_core::session {

namespace asio = boost::asio;
using Binding = std::array<std::uint8_t, 32>;

inline constexpr std::string_view subprotocol = "quor.node.v1";
inline constexpr std::string_view exporter_label = "EXPORTER-quor-node-hello";
inline constexpr std::size_t max_message_bytes = 1'048'576;
// How long the TLS handshake plus the WebSocket upgrade may take together.
inline constexpr std::chrono::seconds handshake_limit{30};

// The sign that the connection ends at a TLS-terminating edge in front of the
// engine: the engine host and the edge's request id ("CF-Ray").
struct EdgeBinding {
    std::string host;  // ASCII lower case
    std::string ray;   // 1..64 of [A-Za-z0-9-]
    // SHA-256 of "quor/edge-binding/v1" 0x00 host 0x00 ray.
    Binding value() const;
    friend bool operator==(const EdgeBinding&, const EdgeBinding&) = default;
};

// No binding for a missing header, a non-TLS connection, localhost, 127.x.x.x
// or ::1; otherwise the header must be 1..64 of [A-Za-z0-9-] ("malformed
// CF-Ray header in the upgrade response").
quor::Result<std::optional<EdgeBinding>, std::string> edge_from_upgrade(std::string_view host_lc, bool is_tls,
                                                                        std::optional<std::string_view> cf_ray);

// One message read from the engine.
struct Incoming {
    // too_large: a message over max_message_bytes (nothing of it is kept;
    // the connection cannot be read further).
    enum class Kind { binary, text, closed, error, too_large };
    Kind kind = Kind::closed;
    quor_proto::Bytes data;  // binary and text
    std::string error;       // error and too_large: the WebSocket or TLS layer's text
};

class EngineStream {
public:
    virtual ~EngineStream() = default;
    virtual bool is_tls() const = 0;
    // TLS keying-material exporter: 32 bytes for `label` with `context`.
    virtual quor::Result<Binding, std::string> export_keying_material(std::string_view label,
                                                                      quor_proto::ByteView context) const = 0;
    // The next data message; control frames are answered inside and reported
    // through the control callback. A close frame or the end of the stream
    // gives `closed`.
    virtual asio::awaitable<Incoming> read() = 0;
    // One binary message.
    virtual asio::awaitable<quor::Result<void, std::string>> write(quor_proto::ByteView data) = 0;
    virtual asio::awaitable<quor::Result<void, std::string>> ping() = 0;
    // Sends a close message (no close code) and waits briefly for the answer.
    virtual asio::awaitable<void> close() = 0;
    // Ends the connection at once; outstanding operations complete with an
    // error. Callable from any thread.
    virtual void abort() = 0;
    // Called (on the stream's strand) for every ping, pong or close received.
    // Set it before the first read.
    virtual void set_control_callback(std::function<void()> on_control) = 0;
};

struct Connected {
    std::unique_ptr<EngineStream> ws;
    std::optional<EdgeBinding> edge;
};

struct ConnectOptions {
    std::string_view roots_pem;  // the only trusted roots
    std::chrono::steady_clock::duration handshake_limit = session::handshake_limit;
};

// Resolves, connects, runs TLS 1.3 against the built-in web roots and the
// WebSocket upgrade for the configured engine URL. Errors carry a text.
asio::awaitable<quor::Result<Connected, std::string>> connect(const Config& config);
// The same for an explicit URL and roots (tests).
asio::awaitable<quor::Result<Connected, std::string>> connect_url(std::string url, ConnectOptions options);

// The channel-binding value for the hello: the edge binding's value, else the
// TLS exporter over the challenge nonce; 32 zero bytes on a plain connection,
// which is refused unless admit_zero.
quor::Result<Binding, std::string> session_binding(const EngineStream& conn, quor_proto::ByteView nonce,
                                                   const std::optional<EdgeBinding>& edge, bool admit_zero);

// Parts of a WebSocket URL: scheme, lower-cased host (IPv6 without
// brackets), port and the request target. Errors: "invalid URL: ..." or
// "no host".
struct WsUrl {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string target;
};
quor::Result<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace quor_core::session
