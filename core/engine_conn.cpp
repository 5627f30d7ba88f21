// The engine WebSocket over TLS 1.3: the only translation unit of quor-core
// that includes the WebSocket library (it is heavy to compile).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/engine_conn.h"
#include "core/runtime.h"
#include "quor_build_settings.h"

namespace quor_core::session {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;
// Opens a WebSocket over TLS 1.3 and wraps it so that callers never touch the library's stream.
// Connecting runs on a new strand in a fixed order: lookup, TCP, scheme check, TLS, upgrade, then
// the checks on the upgrade response. After that, reads, writes, pings and closes run as
// coroutines on the same strand, and each holds a share of Impl, so the stream outlives its
// wrapper while an operation is pending. Asio's completion codes are taken as values instead of
// exceptions, which lets every step turn its own failure into a text.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t buffer_bytes = 131'072;
constexpr std::chrono::seconds close_limit{5};

bool is_ip_literal(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Letters, digits and hyphens in dot-separated labels of 1..63 bytes.
bool is_dns_name(std::string_view host) {
    // Upper case is refused, which suits a host already lower-cased by parse_ws_url; an underscore
    // is accepted. label counts the bytes since the last dot, so "a..b" fails at the second dot
    // and "example." fails at the end, where label is 0.
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

std::string openssl_error(std::string_view fallback) {
    // Takes the oldest queued error and then empties the queue, which belongs to the thread:
    // entries left behind would be blamed on a later call. The fallback serves when OpenSSL queued
    // nothing.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The member order matters: ws is built from strand and *ctx, so both must be declared before it.
// Holding ctx here keeps the TLS context alive as long as the stream that refers to it.
struct Impl {
    Strand strand;
    std::shared_ptr<ssl::context> ctx;
    WsStream ws;
    std::function<void()> on_control;

    Impl(Strand s, std::shared_ptr<ssl::context> c) : strand(s), ctx(std::move(c)), ws(strand, *ctx) {}
};

class BeastStream final : public EngineStream {
public:
    explicit BeastStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
        // The callback is stored inside impl's own stream, so a shared pointer in it would form a
        // cycle and Impl would never be freed.
        std::weak_ptr<Impl> weak = impl_;
        impl_->ws.control_callback([weak](websocket::frame_type, beast::string_view) {
            if (auto s = weak.lock(); s && s->on_control) s->on_control();
        });
    }
    // Returns at once, since abort just posts the shutdown. Operations still pending end with an
    // error and release their shares of Impl.
    ~BeastStream() override { abort(); }

    bool is_tls() const override { return true; }

    quor::Result<Binding, std::string> export_keying_material(std::string_view label,
                                                              quor_proto::ByteView context) const override {
        // Reads only the exporter secret fixed by the handshake, so it may run
        // beside a read on the strand.
        Binding out{};
        // The cast is needed because native_handle() is not const; the stream is not changed.
        SSL* ssl = const_cast<WsStream&>(impl_->ws).next_layer().native_handle();
        // The last argument, 1, makes the context part of the derivation. OpenSSL may report
        // failure as 0 or as a negative number, so the test is for exactly 1.
        if (SSL_export_keying_material(ssl, out.data(), out.size(), label.data(), label.size(), context.data(),
                                       context.size(), 1) != 1)
            return quor::Err(openssl_error("exporting keying material failed"));
        return out;
    }

    asio::awaitable<Incoming> read() override {
        auto op = do_read(impl_);
        co_return co_await rt::await_on(impl_->strand, std::move(op));
    }

    asio::awaitable<quor::Result<void, std::string>> write(quor_proto::ByteView data) override {
        // The bytes are copied when this coroutine starts, so the caller's view must be valid
        // until then but not until the write has finished. do_write returns an error text, or
        // nothing on success.
        auto op = do_write(impl_, quor_proto::Bytes(data.begin(), data.end()));
        auto err = co_await rt::await_on(impl_->strand, std::move(op));
        if (err) co_return quor::Err(std::move(*err));
        co_return quor::Result<void, std::string>{};
    }

    asio::awaitable<quor::Result<void, std::string>> ping() override {
        auto op = do_ping(impl_);
        auto err = co_await rt::await_on(impl_->strand, std::move(op));
        if (err) co_return quor::Err(std::move(*err));
        co_return quor::Result<void, std::string>{};
    }

    asio::awaitable<void> close() override {
        auto op = do_close(impl_);
        co_await rt::await_on(impl_->strand, std::move(op));
    }

    void abort() override {
        // The copy lets the posted work outlive this object, which the destructor depends on. The
        // socket is touched on the strand because it is not thread-safe, and error codes are
        // dropped because it may already be closed.
        auto s = impl_;
        asio::post(s->strand, [s] {
            beast::error_code ec;
            auto& sock = beast::get_lowest_layer(s->ws).socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        });
    }

    void set_control_callback(std::function<void()> on_control) override {
        // Stored directly on the calling thread with no lock, while the stream's callback reads it
        // on the strand. Setting it during a read would be a data race.
        impl_->on_control = std::move(on_control);
    }

private:
    // One message, read piece by piece so that the size cap is ours: the
    // WebSocket layer's own refusal closes the connection first, and what that
    // close meets would be the error reported.
    static asio::awaitable<Incoming> do_read(std::shared_ptr<Impl> s) {
        beast::flat_buffer buf;
        Incoming in;
        do {
            // Asks for at most one byte beyond the cap. With 1048576 bytes in the buffer the limit
            // is 1, and if that byte arrives the size becomes 1048577 and the message is refused.
            // The limit never reaches 0, which the library would take as leave to choose a size
            // itself.
            auto [ec, n] = co_await s->ws.async_read_some(buf, max_message_bytes + 1 - buf.size(), tuple_awaitable);
            (void)n;
            // A peer that drops the connection without a close frame or a TLS close notice is
            // treated as an ended stream, not as an error.
            if (ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                in.kind = Incoming::Kind::closed;
                co_return in;
            }
            if (ec) {
                in.kind = Incoming::Kind::error;
                in.error = ec.message();
                co_return in;
            }
            if (buf.size() > max_message_bytes) {
                in.kind = Incoming::Kind::too_large;
                in.error = "message over " + std::to_string(max_message_bytes) + " bytes";
                co_return in;
            }
        } while (!s->ws.is_message_done());
        // A flat_buffer keeps its content in one contiguous block, so a single pointer range
        // covers the message even when it arrived in many pieces.
        const auto bytes = buf.cdata();
        const auto* p = static_cast<const std::uint8_t*>(bytes.data());
        in.data.assign(p, p + bytes.size());
        in.kind = s->ws.got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
        co_return in;
    }

    static asio::awaitable<std::optional<std::string>> do_write(std::shared_ptr<Impl> s, quor_proto::Bytes data) {
        s->ws.binary(true);
        // data is a parameter held in the coroutine frame, so the buffer stays valid until the
        // write completes.
        auto [ec, n] = co_await s->ws.async_write(asio::buffer(data), tuple_awaitable);
        (void)n;
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    static asio::awaitable<std::optional<std::string>> do_ping(std::shared_ptr<Impl> s) {
        auto [ec] = co_await s->ws.async_ping({}, tuple_awaitable);
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    static asio::awaitable<void> do_close(std::shared_ptr<Impl> s) {
        // Connecting ended with expires_never, so without a new deadline a peer that does not
        // answer the close would hold this coroutine for good. The result is dropped because the
        // connection is over either way.
        beast::get_lowest_layer(s->ws).expires_after(close_limit);
        auto [ec] = co_await s->ws.async_close(websocket::close_reason{}, tuple_awaitable);
        (void)ec;
    }

    std::shared_ptr<Impl> impl_;
};

using ConnectOutcome = std::optional<quor::Result<Connected, std::string>>;

ConnectOutcome fail(std::string text) { return ConnectOutcome(quor::Err(std::move(text))); }

std::string limit_text(std::chrono::steady_clock::duration limit) {
    // Whole seconds are shown as seconds and the rest as milliseconds: 30000 ms gives "30 s" and
    // 1500 ms gives "1500 ms".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return "no TLS and WebSocket handshake within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// The parameters are taken by value because the coroutine suspends many times and must own what it
// reads afterwards.
asio::awaitable<ConnectOutcome> connect_on_strand(std::string url, std::string roots,
                                                  std::chrono::steady_clock::duration limit, Strand strand) {
    auto parsed = parse_ws_url(url);
    if (!parsed) co_return fail(parsed.error());
    const WsUrl u = *parsed;

    tcp::resolver resolver(strand);
    auto [rec, results] = co_await resolver.async_resolve(u.host, std::to_string(u.port), tuple_awaitable);
    if (rec) co_return fail(rec.message());
    if (results.empty()) co_return fail("could not resolve to any address");

    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Minimum and maximum are the same, so the handshake either agrees on TLS 1.3 or fails.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    // The system's certificate store is never loaded. With empty roots nothing is trusted, and
    // under verify_peer the handshake fails instead of going on unverified.
    if (!roots.empty()) {
        beast::error_code ec;
        ctx->add_certificate_authority(asio::buffer(roots), ec);
        if (ec) co_return fail("the built-in web roots do not load: " + ec.message());
    }

    auto impl = std::make_shared<Impl>(strand, ctx);
    auto& lowest = beast::get_lowest_layer(impl->ws);
    // Tries the resolved addresses in turn until one accepts.
    auto [cec, endpoint] = co_await lowest.async_connect(results, tuple_awaitable);
    (void)endpoint;
    if (cec) co_return fail(cec.message());
    {
        beast::error_code ec;
        lowest.socket().set_option(tcp::no_delay(true), ec);
        if (ec) co_return fail(ec.message());
    }
    // Comes after the TCP connect, so an unreachable host reports its connect error first. No
    // application data has been sent when the socket is closed here.
    if (u.scheme != "wss") {
        beast::error_code ec;
        lowest.socket().close(ec);
        co_return fail("refusing " + u.scheme + ":// to " + u.host +
                       ": TLS 1.3 (wss) required outside dev/loopback");
    }

    SSL* ssl = impl->ws.next_layer().native_handle();
    // verify_peer checks just the certificate chain; the expected name must be set separately,
    // before the handshake. An IP address is matched against the certificate's address entries and
    // sends no server name, since that extension carries DNS names only.
    if (is_ip_literal(u.host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str()) != 1)
            co_return fail(openssl_error("invalid server name"));
    } else {
        if (!is_dns_name(u.host)) co_return fail("invalid server name: " + u.host);
        // Two separate needs: the first call tells the server which certificate to present, the
        // second makes verification compare the certificate with this host.
        if (SSL_set_tlsext_host_name(ssl, u.host.c_str()) != 1 || SSL_set1_host(ssl, u.host.c_str()) != 1)
            co_return fail(openssl_error("invalid server name"));
    }

    // Set once and not renewed for the upgrade: if TLS takes 25 s of a 30 s limit, the upgrade has
    // 5 s left. Lookup and TCP connect came before it and are not counted.
    lowest.expires_after(limit);
    auto [hec] = co_await impl->ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (hec == beast::error::timeout) co_return fail(limit_text(limit));
    if (hec) co_return fail(hec.message());

    // The layer's own timers are switched off so that expires_after on the TCP stream is the one
    // source of deadlines. An idle connection is therefore not ended here and gets no automatic
    // pings.
    websocket::stream_base::timeout no_timeouts{};
    no_timeouts.handshake_timeout = websocket::stream_base::none();
    no_timeouts.idle_timeout = websocket::stream_base::none();
    no_timeouts.keep_alive_pings = false;
    impl->ws.set_option(no_timeouts);
    impl->ws.read_message_max(0);  // no limit of the layer's own: do_read keeps the cap
    impl->ws.write_buffer_bytes(buffer_bytes);
    // Each write goes out as a single frame.
    impl->ws.auto_fragment(false);
    impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, subprotocol);
    }));
    const bool default_port = u.port == 443;
    // The parsed host has no brackets, so an IPv6 address gets them back: "::1" with port 8443
    // gives "[::1]:8443". The default port is left out: "example.com" with 443 stays
    // "example.com".
    const std::string host_header = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) +
                                    (default_port ? "" : ":" + std::to_string(u.port));
    websocket::response_type res;
    auto [wec] = co_await impl->ws.async_handshake(res, host_header, u.target, tuple_awaitable);
    if (wec == beast::error::timeout) co_return fail(limit_text(limit));
    if (wec) co_return fail(wec.message());
    // Without this the handshake deadline would still be running and would break off a later read
    // or write.
    lowest.expires_never();

    const auto chosen = res.find(beast::http::field::sec_websocket_protocol);
    // The count is tested first, so chosen is dereferenced only when the field exists. A repeated
    // field is refused even if one of its values matches.
    if (res.count(beast::http::field::sec_websocket_protocol) != 1 || chosen->value() != subprotocol)
        co_return fail("server did not select subprotocol " + std::string(subprotocol));

    std::optional<std::string_view> ray;
    // The view points into res, which lives until this coroutine ends; edge_from_upgrade copies
    // what it keeps.
    if (const auto it = res.find("CF-Ray"); it != res.end()) ray = std::string_view(it->value().data(), it->value().size());
    auto edge = edge_from_upgrade(u.host, true, ray);
    if (!edge) co_return fail(edge.error());

    Connected out;
    out.ws = std::make_unique<BeastStream>(impl);
    out.edge = *edge;
    co_return ConnectOutcome(std::move(out));
}

}  // namespace

asio::awaitable<quor::Result<Connected, std::string>> connect_url(std::string url, ConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(ex);
    // The roots are copied into a string of the operation's own, so it does not depend on the
    // caller's view while it is suspended.
    auto op = connect_on_strand(std::move(url), std::string(options.roots_pem), options.handshake_limit, strand);
    auto outcome = co_await rt::await_on(strand, std::move(op));
    if (!outcome) co_return quor::Err(std::string("connect failed"));
    co_return std::move(*outcome);
}

asio::awaitable<quor::Result<Connected, std::string>> connect(const Config& config) {
    ConnectOptions options;
    // A build without roots passes an empty view, which ends in a failed handshake and not in a
    // fall back to other roots.
    options.roots_pem = quor_build::web_roots_present ? quor_build::web_roots_pem() : std::string_view{};
    co_return co_await connect_url(config.engine_ws_url, options);
}

}  // namespace quor_core::session
