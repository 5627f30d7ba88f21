// The engine connection against an in-process TLS WebSocket server that can
// misbehave in each of the ways the agent must refuse: wrong sub-protocol,
// TLS 1.2 only, an unknown CA, masked or text frames, oversized messages, a
// silent peer. The client runs on a pool of several threads.
#include <openssl/ssl.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "core/engine_conn.h"
#include "proto/keys.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using quor_core::session::Binding;
using quor_core::session::EdgeBinding;
using quor_core::session::Incoming;
using quor_proto::Bytes;

const std::string fixtures = std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/test-operator/";

// A file that cannot be opened gives an empty string and no error here, so a wrong path shows up
// only later, in whatever uses the text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Both nonces must stay 32 bytes long, because the server passes that length as a literal when it
// exports. They differ so that a binding which ignored its nonce would be noticed.
const Bytes nonce_a(32, 0xa5);
const Bytes nonce_b(32, 0x5a);

// What the server does with its one connection.
struct Plan {
    int max_version = TLS1_3_VERSION;
    // With no value the response carries no sub-protocol header, which is a different case from an
    // empty one.
    std::optional<std::string> protocol_answer = std::string(quor_core::session::subprotocol);
    std::optional<std::string> cf_ray;
    enum class Then { nothing, binary, text, masked } then = Then::nothing;
    // Payload length for binary and text; the masked frame has a fixed payload and ignores it.
    std::size_t size = 5;
    bool silent = false;  // accepts TCP, never speaks TLS
};

class TestServer {
public:
    // Port 0 lets the system pick a free port. The acceptor already listens when the thread
    // starts, so a client may connect before serve() reaches accept(). The thread starts in the
    // body, once all members exist.
    explicit TestServer(Plan plan) : plan_(std::move(plan)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // Destroying a thread that was not joined would end the process. The join waits for serve() to
    // return, so the connection it handles has to end first.
    ~TestServer() { thread_.join(); }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/node/v1/connect"; }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // The exporter values over nonce_a and nonce_b as the server sees them.
    std::future<std::pair<Binding, Binding>> exporter() { return exporter_.get_future(); }
    std::string requested_protocol;

private:
    void serve() {
        beast::error_code ec;
        tcp::socket sock(ioc_);
        acceptor_.accept(sock, ec);
        if (ec) return;
        if (plan_.silent) {
            // The client's first TLS bytes are read and thrown away without an answer; the read
            // fails once the client closes, and that ends the loop.
            char sink[4096];
            while (!ec) sock.read_some(asio::buffer(sink), ec);  // until the client gives up
            return;
        }
        ssl::context ctx(ssl::context::tls_server);
        // Capping the version at TLS 1.2 leaves a client that insists on TLS 1.3 with nothing to
        // agree on, so the handshake fails.
        SSL_CTX_set_max_proto_version(ctx.native_handle(), plan_.max_version);
        ctx.use_certificate_chain_file(fixtures + "server.pem");
        ctx.use_private_key_file(fixtures + "server.key.pem", ssl::context::pem);
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx);
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (ec) return;
        std::pair<Binding, Binding> ex{};
        static constexpr std::string_view label = quor_core::session::exporter_label;
        SSL* s = ws.next_layer().native_handle();
        // The final 1 says that a context is given, here the nonce. Both ends get the same 32
        // bytes only if session, label and context all match, and the export works only after the
        // handshake.
        SSL_export_keying_material(s, ex.first.data(), 32, label.data(), label.size(), nonce_a.data(), 32, 1);
        SSL_export_keying_material(s, ex.second.data(), 32, label.data(), label.size(), nonce_b.data(), 32, 1);
        // A failed handshake returns before this point and leaves the promise unset, so a test
        // should wait on the future only after it has asserted that the client connected.
        exporter_.set_value(ex);

        beast::flat_buffer buf;
        http::request<http::string_body> req;
        // The upgrade request is read by hand so that its headers can be inspected; accept() below
        // then takes this parsed request instead of reading one from the stream.
        http::read(ws.next_layer(), buf, req, ec);
        if (ec) return;
        // An absent header reads as an empty string.
        requested_protocol = std::string(req[http::field::sec_websocket_protocol]);
        // The decorator edits the response that accept() sends, so it has to be set before that
        // call.
        ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
            if (plan_.protocol_answer) res.set(http::field::sec_websocket_protocol, *plan_.protocol_answer);
            if (plan_.cf_ray) res.set("CF-Ray", *plan_.cf_ray);
        }));
        ws.accept(req, ec);
        if (ec) return;
        const std::string payload(plan_.size, 'x');
        switch (plan_.then) {
            case Plan::Then::nothing: break;
            case Plan::Then::binary:
            case Plan::Then::text:
                // binary(false) makes the next message a text message, so both kinds share one
                // write.
                ws.binary(plan_.then == Plan::Then::binary);
                ws.write(asio::buffer(payload), ec);
                break;
            case Plan::Then::masked: {
                // A binary frame "abc" masked with the key 01 02 03 04, as only a client may send it.
                const std::uint8_t frame[] = {0x82, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
                // The frame goes straight to the TLS stream, because a Beast server does not mask
                // what it sends. 0x82 is a final binary frame, and 0x83 is the mask bit plus a
                // length of 3. 'a' ^ 1 is 0x61 ^ 0x01 = 0x60, and the fourth key byte goes unused
                // with three payload bytes.
                asio::write(ws.next_layer(), asio::buffer(frame), ec);
                break;
            }
        }
        // Reading on keeps the connection open while the client looks at its frame, and lets Beast
        // answer a close from the other side. Returning at once would tear the stream down under
        // the client.
        beast::flat_buffer rest;
        while (!ec) ws.read(rest, ec);  // until the client goes
    }

    Plan plan_;
    // Only blocking calls are made on this context, so nothing has to run it. It is declared
    // before the acceptor, which is built on it.
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::promise<std::pair<Binding, Binding>> exporter_;
    std::thread thread_;
};

// What one client run saw. The bindings stay all zero when they could not be computed, so
// comparing them with the server's values also catches that failure.
struct Outcome {
    std::string error;
    bool connected = false;
    std::optional<EdgeBinding> edge;
    Binding binding_a{};
    Binding binding_b{};
    Incoming first;
};

// The arguments are taken by value because the coroutine body starts only when it is spawned and
// then runs on pool threads; references to temporaries could be dead by then.
asio::awaitable<Outcome> client(std::string url, std::string roots, std::chrono::milliseconds limit, bool read_one) {
    Outcome o;
    quor_core::session::ConnectOptions options;
    options.roots_pem = roots;
    options.handshake_limit = limit;
    auto r = co_await quor_core::session::connect_url(std::move(url), options);
    if (!r) {
        o.error = r.error();
        co_return o;
    }
    o.connected = true;
    o.edge = r->edge;
    // The last argument is false, the setting under which an all-zero binding is refused, as the
    // SessionBinding test shows.
    auto a = quor_core::session::session_binding(*r->ws, nonce_a, r->edge, false);
    auto b = quor_core::session::session_binding(*r->ws, nonce_b, r->edge, false);
    if (a) o.binding_a = *a;
    if (b) o.binding_b = *b;
    // Reading is optional because a server with nothing to send would leave the client waiting
    // here.
    if (read_one) o.first = co_await r->ws->read();
    co_return o;
}

Outcome run_client(const std::string& url, bool read_one = false, std::string roots = read_file(fixtures + "ca.pem"),
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // With three threads the coroutine may resume on a different thread after each suspension, so
    // code that relied on staying on one thread has a chance to fail.
    asio::thread_pool pool(3);
    auto flow = client(url, std::move(roots), limit, read_one);
    auto fut = asio::co_spawn(pool, std::move(flow), asio::use_future);
    // Blocks until the coroutine is done and rethrows an exception that escaped from it.
    auto out = fut.get();
    pool.join();
    return out;
}

TEST(EngineConnect, BindingIsTheTlsExporterOverTheNonceAndTheSubprotocolIsAsked) {
    TestServer server(Plan{});
    // The future can be fetched from the promise only once, so each test that needs it takes it a
    // single time and keeps it.
    auto exporter = server.exporter();
    const auto o = run_client(server.url());
    ASSERT_TRUE(o.connected) << o.error;
    EXPECT_FALSE(o.edge);
    const auto [a, b] = exporter.get();
    EXPECT_EQ(o.binding_a, a);
    EXPECT_EQ(o.binding_b, b);
    // Same session and label but different nonces: the values must differ, or the binding would
    // not depend on the nonce.
    EXPECT_NE(a, b);
    EXPECT_EQ(server.requested_protocol, "quor.node.v1");
}

TEST(EngineConnect, SubprotocolAnswerMustBeExactlyOurs) {
    // The answers are no header, the right name in the wrong case, another protocol and an empty
    // value. All four must fail with the same message, so the comparison is exact and silence does
    // not count as consent.
    const std::optional<std::string> answers[] = {std::nullopt, std::string("QUOR.NODE.V1"), std::string("evil.v9"),
                                                  std::string("")};
    for (const auto& answer : answers) {
        Plan plan;
        plan.protocol_answer = answer;
        // A server handles one connection and then ends, so each answer gets a new one.
        TestServer server(plan);
        const auto o = run_client(server.url());
        EXPECT_FALSE(o.connected) << answer.value_or("(none)");
        EXPECT_EQ(o.error, "server did not select subprotocol quor.node.v1") << answer.value_or("(none)");
    }
}

TEST(EngineConnect, RefusesWhatIsNotTls13FromTheBuiltInRoots) {
    {
        Plan plan;
        plan.max_version = TLS1_2_VERSION;
        TestServer server(plan);
        const auto o = run_client(server.url());
        EXPECT_FALSE(o.connected);
        // Only the presence of a message is checked, not its wording.
        EXPECT_FALSE(o.error.empty());
    }
    {
        TestServer server(Plan{});  // its certificate comes from the test CA, not from these roots
        const auto o = run_client(server.url(), false, read_file("/etc/ssl/certs/ca-certificates.crt"));
        EXPECT_FALSE(o.connected);
        EXPECT_NE(o.error.find("certificate verify failed"), std::string::npos) << o.error;
    }
    {
        TestServer server(Plan{});
        const auto url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/node/v1/connect";
        const auto o = run_client(url);
        EXPECT_EQ(o.error, "refusing ws:// to 127.0.0.1: TLS 1.3 (wss) required outside dev/loopback");
    }
}

TEST(EngineConnect, SilentPeerEndsAsAConnectFailure) {
    Plan plan;
    plan.silent = true;
    TestServer server(plan);
    // TCP connects normally here, so only the handshake limit can end the attempt. The limit of
    // 300 ms reappears in the message.
    const auto o = run_client(server.url(), false, read_file(fixtures + "ca.pem"), std::chrono::milliseconds(300));
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.error, "no TLS and WebSocket handshake within 300 ms");
}

TEST(EngineConnect, ServerFramesUnmaskedBinaryUpToOneMebibyte) {
    struct Case {
        Plan::Then then;
        std::size_t size;
        Incoming::Kind kind;
    };
    // The limit is inclusive: 1'048'576 bytes, 1024 times 1024, arrive whole, and one byte more is
    // reported as too_large. A text message is not a read error but has a kind of its own, so the
    // caller has to decide about it. A masked frame is an error, since WebSocket servers must not
    // mask.
    const Case cases[] = {
        {Plan::Then::binary, 5, Incoming::Kind::binary},
        {Plan::Then::binary, 1'048'576, Incoming::Kind::binary},
        {Plan::Then::binary, 1'048'577, Incoming::Kind::too_large},
        {Plan::Then::text, 5, Incoming::Kind::text},
        {Plan::Then::masked, 3, Incoming::Kind::error},
    };
    for (const auto& c : cases) {
        Plan plan;
        plan.then = c.then;
        plan.size = c.size;
        TestServer server(plan);
        const auto o = run_client(server.url(), true);
        ASSERT_TRUE(o.connected) << o.error;
        EXPECT_EQ(o.first.kind, c.kind) << c.size << " " << o.first.error;
        if (c.kind == Incoming::Kind::binary) {
            EXPECT_EQ(o.first.data, Bytes(c.size, 'x'));
        }
        if (c.kind == Incoming::Kind::error || c.kind == Incoming::Kind::too_large) {
            EXPECT_FALSE(o.first.error.empty());
        }
    }
}

TEST(EngineConnect, CfRayOnLoopbackGivesNoEdgeBinding) {
    Plan plan;
    plan.cf_ray = "8a1b2c3d4e5f-AMS";
    TestServer server(plan);
    auto exporter = server.exporter();
    const auto o = run_client(server.url());
    ASSERT_TRUE(o.connected) << o.error;
    EXPECT_FALSE(o.edge);
    // With the header ignored on loopback, the binding falls back to the TLS exporter value for
    // nonce_a.
    EXPECT_EQ(o.binding_a, exporter.get().first);
}

TEST(EdgeBinding, FromUpgradeTable) {
    using quor_core::session::edge_from_upgrade;
    const std::string ok64(64, 'a');
    struct Case {
        std::string host;
        bool tls;
        std::optional<std::string> ray;
        enum { none, edge, error } want;
    };
    const Case cases[] = {
        {"engine.example", true, ok64.substr(0, 60) + "-9Z-", Case::edge},
        {"engine.example", true, ok64, Case::edge},
        {"engine.example", true, std::string(65, 'a'), Case::error},
        {"engine.example", true, std::string(""), Case::error},
        {"engine.example", true, std::string("abc_def"), Case::error},
        {"engine.example", true, std::nullopt, Case::none},
        {"engine.example", false, std::string("abc"), Case::none},
        {"localhost", true, std::string("abc"), Case::none},
        {"127.0.0.1", true, std::string("abc"), Case::none},
        {"127.9.8.7", true, std::string("abc_"), Case::none},
        {"::1", true, std::string("abc"), Case::none},
        {"128.0.0.1", true, std::string("abc"), Case::edge},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> ray;
        if (c.ray) ray = *c.ray;
        const auto r = edge_from_upgrade(c.host, c.tls, ray);
        // The result has two layers: a failed r is a malformed header, a good r holding an empty
        // optional means no edge applies, and only a filled one carries a binding.
        switch (c.want) {
            case Case::error:
                ASSERT_FALSE(r) << c.host << " " << *c.ray;
                EXPECT_EQ(r.error(), "malformed CF-Ray header in the upgrade response");
                break;
            case Case::none:
                ASSERT_TRUE(r) << c.host;
                EXPECT_FALSE(*r) << c.host;
                break;
            case Case::edge:
                ASSERT_TRUE(r && *r) << c.host;
                EXPECT_EQ(**r, (EdgeBinding{c.host, *c.ray}));
                break;
        }
    }
}

TEST(EdgeBinding, ValueIsTheHashOfDomainHostAndRay) {
    // The zero bytes are added as single characters, since a string literal would be cut off at
    // one. They mark where the host ends, so "ab" with "c" cannot hash like "a" with "bc". The
    // message is 20 + 1 + 14 + 1 + 5 = 41 bytes.
    const std::string msg = std::string("quor/edge-binding/v1") + '\0' + "engine.example" + '\0' + "ray-1";
    const auto want = quor_proto::sha256(quor_proto::ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    // The host is given in mixed case but hashed in lower case, so both spellings yield one value.
    EXPECT_EQ((EdgeBinding{"Engine.EXAMPLE", "ray-1"}.value()), want);
}

// A stream that is not TLS: what the session must never bind to.
class PlainStream final : public quor_core::session::EngineStream {
public:
    bool is_tls() const override { return false; }
    // This text differs from the messages the test below expects, so a refusal that merely passed
    // on a failed export would be noticed.
    quor::Result<Binding, std::string> export_keying_material(std::string_view, quor_proto::ByteView) const override {
        return quor::Err(std::string("not TLS"));
    }
    asio::awaitable<Incoming> read() override { co_return Incoming{}; }
    asio::awaitable<quor::Result<void, std::string>> write(quor_proto::ByteView) override {
        co_return quor::Result<void, std::string>{};
    }
    asio::awaitable<quor::Result<void, std::string>> ping() override { co_return quor::Result<void, std::string>{}; }
    asio::awaitable<void> close() override { co_return; }
    void abort() override {}
    void set_control_callback(std::function<void()>) override {}
};

TEST(SessionBinding, PlainConnectionsAreRefused) {
    PlainStream plain;
    const auto edge = std::optional<EdgeBinding>(EdgeBinding{"engine.example", "r"});
    // session_binding is written without its namespace and found through the types of its
    // arguments. An edge binding does not make up for missing TLS.
    EXPECT_EQ(session_binding(plain, nonce_a, edge, false).error(), "edge binding on a non-TLS connection");
    EXPECT_EQ(session_binding(plain, nonce_a, std::nullopt, false).error(), "all-zero channel binding outside dev");
    // Only with the last argument true is a plain connection accepted, and its binding is then all
    // zero bytes.
    EXPECT_EQ(*session_binding(plain, nonce_a, std::nullopt, true), Binding{});
}

TEST(EngineUrl, PartsTable) {
    using quor_core::session::parse_ws_url;
    struct Case {
        std::string url, scheme, host;
        std::uint16_t port;
        std::string target;
    };
    // The host is lower-cased and loses its IPv6 brackets, an absent port becomes 443 for wss and
    // https or 80 for ws, and an absent path becomes "/". The target keeps the query but drops the
    // fragment, so "/x?y=1#f" turns into "/x?y=1".
    const Case cases[] = {
        {"wss://Engine.Example/node/v1/connect", "wss", "engine.example", 443, "/node/v1/connect"},
        {"wss://engine.example:8443/x?y=1#f", "wss", "engine.example", 8443, "/x?y=1"},
        {"ws://engine.example", "ws", "engine.example", 80, "/"},
        {"https://engine.example", "https", "engine.example", 443, "/"},
        {"wss://[::1]:47902/node", "wss", "::1", 47902, "/node"},
    };
    for (const auto& c : cases) {
        const auto u = parse_ws_url(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
    }
    EXPECT_EQ(parse_ws_url("wss:///path").error(), "no host");
    EXPECT_FALSE(parse_ws_url("engine.example/path"));
    // 99999 is above 65535 and does not fit the 16-bit port, so it must be refused and not wrapped
    // round to another port.
    EXPECT_FALSE(parse_ws_url("wss://engine.example:99999/"));
}

}  // namespace
