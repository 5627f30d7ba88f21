// The engine session against a scripted engine over an in-memory stream, on
// a pool of several threads. What is checked is the order and content of what
// the agent sends and how the session ends. The protocol second stays a real
// second wherever the engine's answer must beat a session time limit (a
// loaded machine may leave the pool idle for a while); only a case whose
// outcome is the time limit itself shortens it.
#include "core/session.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/session_loop.h"
#include "proto/keys.h"
#include "proto/sys.h"
#include "tests/core/await_now.h"
#include "tests/core/log_capture.h"
#include "tests/core/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace pb = quor_proto::pb;
namespace session = quor_core::session;
namespace fs = std::filesystem;
using quor_core::Decision;
using quor_core::PauseReason;
using quor_core::Status;
using quor_proto::Bytes;
using session::Incoming;
using session::SessionEnd;

// ---- A minimal protobuf writer for engine messages and reader for ours.
void varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}
struct F {
    int num;
    std::variant<std::uint64_t, Bytes> v;
    F(int n, std::uint64_t x) : num(n), v(x) {}
    F(int n, std::string s) : num(n), v(Bytes(s.begin(), s.end())) {}
    F(int n, Bytes b) : num(n), v(std::move(b)) {}
};
Bytes fields(const std::vector<F>& fs) {
    Bytes out;
    for (const auto& f : fs) {
        if (const auto* u = std::get_if<std::uint64_t>(&f.v)) {
            varint(out, static_cast<std::uint64_t>(f.num) << 3);
            varint(out, *u);
        } else {
            const auto& b = std::get<Bytes>(f.v);
            varint(out, (static_cast<std::uint64_t>(f.num) << 3) | 2);
            varint(out, b.size());
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}
Bytes server_msg(std::uint64_t seq, int body_field, const std::vector<F>& body) {
    return fields({F(1, seq), F(body_field, fields(body))});
}
// Top-level fields of one message: number -> last value (varint or bytes).
std::map<int, std::variant<std::uint64_t, Bytes>> read_fields(const Bytes& b) {
    std::map<int, std::variant<std::uint64_t, Bytes>> out;
    std::size_t i = 0;
    const auto rv = [&] {
        std::uint64_t v = 0;
        for (int s = 0; i < b.size(); s += 7) {
            const auto c = b[i++];
            v |= static_cast<std::uint64_t>(c & 0x7f) << s;
            if (!(c & 0x80)) break;
        }
        return v;
    };
    while (i < b.size()) {
        const auto key = rv();
        const int num = static_cast<int>(key >> 3);
        if ((key & 7) == 0) {
            out[num] = rv();
        } else if ((key & 7) == 2) {
            const auto n = rv();
            out[num] = Bytes(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + n));
            i += n;
        } else if ((key & 7) == 5) {
            out[num] = std::uint64_t{b[i]};
            i += 4;
        } else {
            ADD_FAILURE() << "wire type " << (key & 7);
            break;
        }
    }
    return out;
}
struct Sent {
    std::uint64_t seq = 0;
    int kind = 0;  // NodeMessage body field: 10 hello ... 17 benchmark report
    Bytes body;
};
Sent parse_sent(const Bytes& b) {
    Sent s;
    for (auto& [num, v] : read_fields(b)) {
        if (num == 1) s.seq = std::get<std::uint64_t>(v);
        if (num >= 10) {
            s.kind = num;
            s.body = std::get<Bytes>(v);
        }
    }
    return s;
}
std::string text_field(const Bytes& body, int num) {
    auto f = read_fields(body);
    if (!f.count(num)) return "";
    const auto& b = std::get<Bytes>(f[num]);
    return std::string(b.begin(), b.end());
}
std::uint64_t uint_field(const Bytes& body, int num) {
    auto f = read_fields(body);
    return f.count(num) ? std::get<std::uint64_t>(f[num]) : 0;
}

// ---- The in-memory stream: the test is the engine.
class FakeStream final : public session::EngineStream {
public:
    bool is_tls() const override { return tls; }
    quor::Result<session::Binding, std::string> export_keying_material(std::string_view label,
                                                                      quor_proto::ByteView context) const override {
        Bytes m(label.begin(), label.end());
        m.insert(m.end(), context.begin(), context.end());
        return quor_proto::sha256(m);
    }
    asio::awaitable<Incoming> read() override {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (!in_.empty()) {
                    auto i = std::move(in_.front());
                    in_.pop_front();
                    co_return i;
                }
            }
            co_await quor_core::rt::sleep_for(std::chrono::milliseconds(1));
        }
    }
    asio::awaitable<quor::Result<void, std::string>> write(quor_proto::ByteView data) override {
        Sent sent = parse_sent(Bytes(data.begin(), data.end()));
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (held_kind_ != sent.kind) break;
                held_ = true;
                cv_.notify_all();
            }
            co_await quor_core::rt::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard lock(mu_);
        if (broken_writes) co_return quor::Err(std::string("broken pipe"));
        out_.push_back(std::move(sent));
        cv_.notify_all();
        co_return quor::Result<void, std::string>{};
    }
    asio::awaitable<quor::Result<void, std::string>> ping() override {
        std::lock_guard lock(mu_);
        ++pings;
        if (answer_pings && on_control_) on_control_();
        co_return quor::Result<void, std::string>{};
    }
    asio::awaitable<void> close() override {
        std::lock_guard lock(mu_);
        closed = true;
        co_return;
    }
    void abort() override {
        std::lock_guard lock(mu_);
        in_.push_back(Incoming{Incoming::Kind::closed, {}, {}});
    }
    void set_control_callback(std::function<void()> f) override { on_control_ = std::move(f); }

    // Engine side.
    void push(Bytes frame) {
        std::lock_guard lock(mu_);
        in_.push_back(Incoming{Incoming::Kind::binary, std::move(frame), {}});
    }
    // The engine ends the connection.
    void push_closed() {
        std::lock_guard lock(mu_);
        in_.push_back(Incoming{Incoming::Kind::closed, {}, {}});
    }
    // A message over the 1 MiB cap, as the WebSocket layer reports it.
    void push_too_large() {
        std::lock_guard lock(mu_);
        in_.push_back(Incoming{Incoming::Kind::too_large, {}, "message too big"});
    }
    void push_text() {
        std::lock_guard lock(mu_);
        in_.push_back(Incoming{Incoming::Kind::text, Bytes{'x'}, {}});
    }
    // Waits for the next message of this kind the agent sent (skipping heartbeats unless asked).
    Sent expect(int kind) {
        std::unique_lock lock(mu_);
        const bool ok = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (std::size_t i = taken_; i < out_.size(); ++i)
                if (out_[i].kind == kind) return true;
            return false;
        });
        if (!ok) {
            ADD_FAILURE() << "nothing of kind " << kind << " sent";
            return {};
        }
        for (std::size_t i = taken_; i < out_.size(); ++i) {
            if (out_[i].kind == kind) {
                taken_ = i + 1;
                return out_[i];
            }
        }
        return {};
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(mu_);
        return out_;
    }
    // Writes of this kind wait in write() until release_writes(): the
    // stream has not taken them.
    void hold_writes(int kind) {
        std::lock_guard lock(mu_);
        held_kind_ = kind;
        held_ = false;
    }
    // Waits (at most 60 s) until a held write began.
    bool write_held() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
    }
    void release_writes() {
        std::lock_guard lock(mu_);
        held_kind_ = 0;
    }

    bool tls = true;
    bool answer_pings = true;
    bool broken_writes = false;
    bool closed = false;
    int pings = 0;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Incoming> in_;
    std::vector<Sent> out_;
    std::size_t taken_ = 0;
    std::function<void()> on_control_;
    int held_kind_ = 0;  // 0: none held
    bool held_ = false;
};

// ---- Jobs and benchmarks as the session sees them.
class FakeWork final : public session::Work {
public:
    struct Shared {
        std::mutex mu;
        std::set<std::string> offered;
        std::vector<std::string> fired;
        std::vector<std::string> calls;
        std::map<std::string, session::EventSender> senders;
        void call(std::string c) {
            std::lock_guard lock(mu);
            calls.push_back(std::move(c));
        }
    };
    explicit FakeWork(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    quor::Result<void, std::string> on_offer(const pb::Offer& o, std::uint64_t) override {
        std::lock_guard lock(s_->mu);
        if (!s_->offered.insert(o.job_id).second) return quor::Err(std::string("duplicate offer"));
        return {};
    }
    quor::Result<void, std::string> accept(const std::string& id, std::uint64_t) override {
        s_->call("accept " + id);
        return {};
    }
    quor::Result<void, std::string> decline(const std::string& id, std::int32_t r) override {
        s_->call("decline " + id + " " + std::to_string(r));
        return {};
    }
    quor::Result<GrantAccepted, GrantRefused> on_lease_grant(const pb::LeaseGrant& g, std::uint64_t) override {
        if (g.lease_envelope.empty()) return quor::Err(GrantRefused{true, "bad envelope"});
        return GrantAccepted{"m1"};
    }
    bool on_revoked(const pb::LeaseRevoked&) override { return true; }
    void on_receipt(const pb::ResultReceipt& r) override { s_->call("receipt " + r.job_id); }
    void on_result_sent(const std::string& id) override { s_->call("result sent " + id); }
    void on_abandon(const std::string& id) override { s_->call("abandon " + id); }
    void sweep(std::uint64_t) override {}
    session::FireFn start_job(const std::string& id, session::EventSender events) override {
        std::lock_guard lock(s_->mu);
        s_->senders.emplace(id, events);
        auto s = s_;
        return [s, id] {
            std::lock_guard l(s->mu);
            s->fired.push_back(id);
        };
    }
    session::FireFn start_bench(const pb::BenchmarkOffer& o, session::EventSender events) override {
        std::lock_guard lock(s_->mu);
        s_->senders.emplace("bench " + o.benchmark_id, events);
        auto s = s_;
        const auto id = "bench " + o.benchmark_id;
        return [s, id] {
            std::lock_guard l(s->mu);
            s->fired.push_back(id);
        };
    }

private:
    std::shared_ptr<Shared> s_;
};

const Bytes nonce(std::uint8_t fill) { return Bytes(32, fill); }
Bytes challenge(std::uint64_t seq, Bytes n, std::string version = "quor.node.v1") {
    return server_msg(seq, 10, {F(1, std::move(n)), F(2, std::uint64_t{1'800'000'000'000}), F(3, std::move(version))});
}
Bytes welcome(std::uint64_t seq, std::uint64_t hb_s) {
    return server_msg(seq, 11, {F(1, std::string("s-1")), F(3, hb_s)});
}

class SessionTest : public quor_core::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        quor_core::clock::reset_for_tests();
        auto d = std::make_shared<session::Deps>();
        d->device_key = std::make_shared<quor_proto::SoftwareKey>(quor_proto::SoftwareKey::generate());
        d->device_id = "dev-1";
        d->device_key_id = "dk_test";
        d->registry = std::make_shared<quor_core::Registry>(dir_ / "models", 1ull << 30);
        d->status = std::make_shared<quor_core::StatusHub>();
        d->decision = decision_.subscribe();
        d->settings = settings_.subscribe();
        d->session_stop = stop_.subscribe();
        d->challenge_nonces = nonces_;
        d->worked_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
        d->second = std::chrono::seconds(1);  // a Challenge or Welcome has 10 s to arrive
        auto shared = work_;
        d->make_work = [shared](std::shared_ptr<const session::Deps>) { return std::make_unique<FakeWork>(shared); };
        deps_ = d;
    }
    // Starts a session on three threads; the future gives its end.
    std::future<SessionEnd> start() {
        auto run = session::run(ws_, deps_, std::nullopt);
        return asio::co_spawn(pool_, std::move(run), asio::use_future);
    }
    // Challenge, hello, welcome.
    void establish(std::uint8_t fill = 1, std::uint64_t hb_s = 1000) {
        ws_->push(challenge(1, nonce(fill)));
        const auto hello = ws_->expect(10);
        EXPECT_EQ(hello.seq, 1u);
        ws_->push(welcome(2, hb_s));
    }
    SessionEnd finish(std::future<SessionEnd>& f) {
        EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return f.get();
    }
    // Waits (at most 60 s) until the jobs and benchmarks the session started satisfy pred.
    template <typename P>
    bool work_reaches(P pred) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                std::lock_guard lock(work_->mu);
                if (pred(*work_)) return true;
            }
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Waits (at most 60 s) until the status shows no work.
    bool becomes_idle() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (!deps_->status->get().working(quor_core::clock::server_now_ms())) return true;
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    Bytes cache_model();
    // The session's helper tasks end on their own strands after it returns:
    // let them finish before the pool goes, or their frames would be dropped
    // mid-flight (the leak checker reports them).
    void TearDown() override {
        pool_.join();
        TempDir::TearDown();
    }

    quor_core::rt::Watch<Decision> decision_{Decision::run()};
    quor_core::rt::Watch<quor_core::Settings> settings_{quor_core::Settings{}};
    quor_core::rt::Watch<std::uint64_t> stop_{0};
    std::shared_ptr<session::ChallengeNonces> nonces_ = std::make_shared<session::ChallengeNonces>();
    std::shared_ptr<FakeWork::Shared> work_ = std::make_shared<FakeWork::Shared>();
    std::shared_ptr<session::Deps> deps_;
    std::shared_ptr<FakeStream> ws_ = std::make_shared<FakeStream>();
    asio::thread_pool pool_{3};
};

TEST_F(SessionTest, HelloCarriesTheBindingAndGoodbyeEndsAsAsked) {
    auto f = start();
    ws_->push(challenge(1, nonce(7)));
    const auto hello = ws_->expect(10);
    EXPECT_EQ(hello.seq, 1u);
    EXPECT_EQ(text_field(hello.body, 1), "quor.node.v1");
    EXPECT_EQ(text_field(hello.body, 2), "dev-1");
    EXPECT_EQ(text_field(hello.body, 4), "0.2.1");
    const auto binding = *ws_->export_keying_material(session::exporter_label, nonce(7));
    const auto signed_hello = text_field(hello.body, 8);
    EXPECT_NE(signed_hello.find(std::string(binding.begin(), binding.end())), std::string::npos);
    ws_->push(welcome(2, 1000));
    ws_->push(server_msg(3, 20, {F(1, std::uint64_t{1}), F(2, std::uint64_t{45})}));
    EXPECT_EQ(finish(f), SessionEnd::reconnect(45));
    EXPECT_EQ(deps_->status->get().connection, quor_core::ConnectionState::connected);
}

TEST_F(SessionTest, HandshakeRefusals) {
    // The engine's frames are queued before the session starts. A case that
    // ends at a time limit shortens the protocol second; "no welcome" keeps
    // 5 s for its queued Challenge to be read before the Welcome wait runs out.
    struct Case {
        std::string name;
        std::function<void(FakeStream&)> script;
        SessionEnd end;
        std::chrono::milliseconds second = std::chrono::seconds(1);
    };
    const Case cases[] = {
        {"challenge with seq 2", [](FakeStream& s) { s.push(challenge(2, nonce(1))); },
         SessionEnd::protocol_error("protocol error: seq gap")},
        {"31-byte nonce", [](FakeStream& s) { s.push(challenge(1, Bytes(31, 1))); },
         SessionEnd::protocol_error("challenge nonce must be 32 bytes")},
        {"other version", [](FakeStream& s) { s.push(challenge(1, nonce(2), "quor.node.v2")); },
         SessionEnd::of(SessionEnd::Kind::update_required)},
        {"text frame", [](FakeStream& s) { s.push_text(); }, SessionEnd::protocol_error("text frame")},
        {"message over 1 MiB", [](FakeStream& s) { s.push_too_large(); },
         SessionEnd::protocol_error("protocol error: frame over 1 MiB")},
        {"silence", [](FakeStream&) {}, SessionEnd::protocol_error("no Challenge"), std::chrono::milliseconds(20)},
        {"welcome first", [](FakeStream& s) { s.push(welcome(1, 5)); },
         SessionEnd::protocol_error("expected Challenge")},
        {"auth failure",
         [](FakeStream& s) {
             s.push(challenge(1, nonce(3)));
             s.push(server_msg(2, 19, {F(1, std::uint64_t{1}), F(2, std::string("later"))}));
             s.push(server_msg(3, 19, {F(1, std::uint64_t{2}), F(2, std::string("who are you"))}));
         },
         SessionEnd::of(SessionEnd::Kind::auth_failed)},
        {"revoked before welcome",
         [](FakeStream& s) {
             s.push(challenge(1, nonce(4)));
             s.push(server_msg(2, 20, {F(1, std::uint64_t{3}), F(2, std::uint64_t{600})}));
         },
         SessionEnd::of(SessionEnd::Kind::revoked)},
        {"no welcome", [](FakeStream& s) { s.push(challenge(1, nonce(5))); }, SessionEnd::protocol_error("no Welcome"),
         std::chrono::milliseconds(500)},
        {"replayed nonce", [](FakeStream& s) { s.push(challenge(1, nonce(5))); },
         SessionEnd::protocol_error("challenge nonce reused (replay)")},
    };
    for (const auto& c : cases) {
        ws_ = std::make_shared<FakeStream>();
        deps_->second = c.second;
        c.script(*ws_);
        auto f = start();
        EXPECT_EQ(finish(f), c.end) << c.name;
    }
    ws_ = std::make_shared<FakeStream>();
    ws_->tls = false;
    auto f = start();
    EXPECT_EQ(finish(f), SessionEnd::protocol_error("insecure transport outside dev"));
}

// One cached model, minted with the committed test keys; its hash.
Bytes SessionTest::cache_model() {
    const std::string mint = "/usr/bin/python3 '" + std::string(QUOR_SOURCE_DIR) + "/tests/tools/mint.py'";
    EXPECT_EQ(std::system((mint + " keyset -o '" + (dir_ / "ks").string() + "'").c_str()), 0);
    EXPECT_EQ(std::system((mint + " manifest --model-id m1 -o '" + (dir_ / "m").string() + "'").c_str()), 0);
    const auto roots = quor_proto::trust::trust_roots().value();
    const auto ks = quor_proto::trust::verify_keyset(quor::read_file(dir_ / "ks", 1 << 20).value(), roots, 0).value();
    const auto m = quor::read_file(dir_ / "m", 1 << 20).value();
    const auto hash = ks.verify_manifest(m, quor_proto::now_ms())->model_hash;
    const fs::path entry = dir_ / "models" / quor_core::registry::hex(hash);
    fs::create_directories(entry);
    std::ofstream(entry / "manifest.cose", std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
    // The files the minter's manifest names by default.
    std::ofstream(entry / "model.safetensors", std::ios::binary) << "weights";
    std::ofstream(entry / "config.json", std::ios::binary) << "{}";
    std::ofstream(entry / "vocab.txt", std::ios::binary) << "[PAD]\n";
    quor_core::await_now(deps_->registry->load_index(ks));
    return Bytes(hash.begin(), hash.end());
}

TEST_F(SessionTest, OfferDeclineMatrix) {
    const Bytes cached = cache_model();
    const std::uint64_t future = quor_proto::now_ms() + 3'600'000;

    struct Case {
        std::optional<PauseReason> pause;
        Bytes model;
        std::uint64_t deadline;
        int kind;       // 11 accept, 12 decline
        int reason;     // decline reason
    };
    const Case cases[] = {
        {PauseReason::on_battery, cached, future, 12, 5},
        {PauseReason::battery_low, cached, future, 12, 5},
        {PauseReason::thermal, cached, future, 12, 3},
        {PauseReason::paused_by_user, Bytes(32, 9), future, 12, 4},
        {PauseReason::outside_schedule, cached, future, 12, 4},
        {std::nullopt, Bytes(32, 9), future, 12, 2},
        {std::nullopt, cached, 1, 12, 6},
        {std::nullopt, cached, future, 11, 0},
    };
    auto f = start();
    establish();
    std::uint64_t seq = 3;
    int n = 0;
    for (const auto& c : cases) {
        decision_.send(c.pause ? Decision::paused(*c.pause) : Decision::run());
        const std::string job = "job-" + std::to_string(++n);
        ws_->push(server_msg(seq++, 12, {F(1, job), F(2, std::string("m1")), F(3, c.model), F(5, c.deadline)}));
        const auto answer = ws_->expect(c.kind);
        EXPECT_EQ(text_field(answer.body, 1), job);
        EXPECT_EQ(uint_field(answer.body, 2), static_cast<std::uint64_t>(c.reason)) << n;
    }
    // A duplicate offer is declined with 6; once a job runs, offers are declined as busy.
    ws_->push(server_msg(seq++, 12, {F(1, std::string("job-8")), F(3, cached), F(5, future)}));
    EXPECT_EQ(uint_field(ws_->expect(12).body, 2), 6u);
    ws_->push(server_msg(seq++, 13, {F(1, std::string("job-8")), F(2, std::string("l-8")), F(3, Bytes{1})}));
    ws_->push(server_msg(seq++, 12, {F(1, std::string("job-9")), F(3, cached), F(5, future)}));
    EXPECT_EQ(uint_field(ws_->expect(12).body, 2), 1u);
    // A refused envelope is answered with Abandon 5.
    ws_->push(server_msg(seq++, 13, {F(1, std::string("job-10")), F(2, std::string("l-10"))}));
    const auto abandon = ws_->expect(14);
    EXPECT_EQ(text_field(abandon.body, 2), "l-10");
    EXPECT_EQ(uint_field(abandon.body, 3), 5u);
    // Sequence numbers follow the sending order.
    const auto all = ws_->sent();
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, i + 1);
    stop_.send(1);
    EXPECT_EQ(finish(f), SessionEnd::of(SessionEnd::Kind::stopped));
    EXPECT_TRUE(ws_->closed);
    EXPECT_EQ(work_->fired, std::vector<std::string>{"job-8"});
}

// An accepted offer is work until its grant comes (the job then is), the
// grant is refused, the offer is withdrawn, its deadline passes or the
// session ends.
TEST_F(SessionTest, AnAcceptedOfferIsWorkUntilItsGrant) {
    const Bytes cached = cache_model();
    const std::uint64_t now = quor_core::clock::server_now_ms();
    const std::uint64_t deadline = now + 3'600'000;
    auto f = start();
    establish();
    std::uint64_t seq = 3;
    auto accepted = [&](const std::string& job, std::uint64_t until) {
        ws_->push(server_msg(seq++, 12, {F(1, job), F(2, std::string("m1")), F(3, cached), F(5, until)}));
        EXPECT_EQ(text_field(ws_->expect(11).body, 1), job);
    };
    // Frames are handled in order: a duplicate offer's Decline 6 means that
    // every frame before it was.
    auto handled = [&] {
        ws_->push(server_msg(seq++, 12, {F(1, std::string("job-1")), F(3, cached), F(5, deadline)}));
        EXPECT_EQ(uint_field(ws_->expect(12).body, 2), 6u);
    };
    auto working = [&](std::uint64_t at) { return deps_->status->get().working(at); };
    EXPECT_FALSE(working(now));

    accepted("job-1", deadline);
    EXPECT_TRUE(working(now));
    EXPECT_TRUE(working(deadline));       // its grant is still taken then
    EXPECT_FALSE(working(deadline + 1));  // its deadline passed
    ws_->push(server_msg(seq++, 13, {F(1, std::string("job-1")), F(2, std::string("l-1"))}));  // refused
    ws_->expect(14);
    EXPECT_FALSE(working(now));

    accepted("job-2", deadline);
    ws_->push(server_msg(seq++, 14, {F(1, std::string("job-2"))}));  // withdrawn before a lease
    handled();
    EXPECT_FALSE(working(now));

    accepted("job-3", deadline);
    ws_->push(server_msg(seq++, 13, {F(1, std::string("job-3")), F(2, std::string("l-3")), F(3, Bytes{1})}));
    handled();
    EXPECT_TRUE(deps_->status->get().job);
    EXPECT_FALSE(deps_->status->get().grant_awaited_until);
    session::EventSender job3 = work_->senders.at("job-3");
    auto done = [&]() -> asio::awaitable<bool> {
        session::Event ev = session::JobFinished{"job-3", pb::Abandon{"job-3", "l-3", 3}, 10};
        co_return co_await job3.send(ev);
    };
    EXPECT_TRUE(asio::co_spawn(pool_, done(), asio::use_future).get());
    ws_->expect(14);
    EXPECT_TRUE(becomes_idle());  // once the stream took its last message

    // The session's end drops a grant still awaited.
    accepted("job-4", deadline);
    EXPECT_TRUE(working(now));
    ws_->push_closed();
    EXPECT_EQ(finish(f), SessionEnd::reconnect());
    EXPECT_FALSE(working(now));
}

// One job at a time: while an accepted offer waits for its grant, the next
// offer is declined as busy; once the grant is refused, the offer withdrawn
// or its deadline passed, the next one is accepted.
TEST_F(SessionTest, AnOfferWaitingForItsGrantDeclinesTheNext) {
    const Bytes cached = cache_model();
    const std::uint64_t deadline = quor_core::clock::server_now_ms() + 3'600'000;
    auto f = start();
    establish();
    std::uint64_t seq = 3;
    int n = 0;
    // Offers a new job: its id and the kind of the answer (11 accept, 12 decline).
    auto offer = [&](std::uint64_t until) {
        const std::string job = "job-" + std::to_string(++n);
        ws_->push(server_msg(seq++, 12, {F(1, job), F(2, std::string("m1")), F(3, cached), F(5, until)}));
        return job;
    };
    auto declined_busy = [&](std::uint64_t until) {
        const std::string job = offer(until);
        const auto answer = ws_->expect(12);
        EXPECT_EQ(text_field(answer.body, 1), job);
        EXPECT_EQ(uint_field(answer.body, 2), 1u) << job;
    };
    auto accepted = [&](std::uint64_t until) {
        const std::string job = offer(until);
        EXPECT_EQ(text_field(ws_->expect(11).body, 1), job);
        return job;
    };

    const std::string first = accepted(deadline);
    declined_busy(deadline);
    ws_->push(server_msg(seq++, 13, {F(1, first), F(2, std::string("l-1"))}));  // refused
    ws_->expect(14);
    const std::string second = accepted(deadline);
    declined_busy(deadline);
    ws_->push(server_msg(seq++, 14, {F(1, second)}));  // withdrawn before a lease
    accepted(deadline);
    declined_busy(deadline);
    // Two hours later the third offer's deadline has passed.
    quor_core::clock::OFFSET_MS.store(7'200'000);
    accepted(deadline + 7'200'000);
    quor_core::clock::reset_for_tests();
    stop_.send(1);
    EXPECT_EQ(finish(f), SessionEnd::of(SessionEnd::Kind::stopped));
    EXPECT_TRUE(work_->fired.empty());
}

// A benchmark offer that comes while an accepted offer waits for its grant
// waits as it does behind a running job: it starts once the job granted
// meanwhile has reported, or the grant was refused, the offer withdrawn or
// its deadline passed.
TEST_F(SessionTest, ABenchmarkOfferWaitsForAnAcceptedOffersGrant) {
    const Bytes cached = cache_model();
    const std::uint64_t deadline = quor_core::clock::server_now_ms() + 3'600'000;
    auto f = start();
    establish(1, 1);  // a heartbeat every second
    std::uint64_t seq = 3;
    int probes = 0;
    auto accepted = [&](const std::string& job) {
        ws_->push(server_msg(seq++, 12, {F(1, job), F(2, std::string("m1")), F(3, cached), F(5, deadline)}));
        EXPECT_EQ(text_field(ws_->expect(11).body, 1), job);
    };
    // An offer declined as busy: everything the engine sent before it was handled.
    auto handled_while_busy = [&] {
        const std::string probe = "probe-" + std::to_string(++probes);
        ws_->push(server_msg(seq++, 12, {F(1, probe), F(2, std::string("m1")), F(3, cached), F(5, deadline)}));
        const auto answer = ws_->expect(12);
        EXPECT_EQ(text_field(answer.body, 1), probe);
        EXPECT_EQ(uint_field(answer.body, 2), 1u);
    };
    auto started = [&](const std::string& name) {
        std::lock_guard lock(work_->mu);
        return work_->senders.count(name) > 0;
    };
    auto report = [&](const std::string& name, session::Event ev) {
        session::EventSender to = work_->senders.at(name);
        auto send = [&]() -> asio::awaitable<bool> { co_return co_await to.send(ev); };
        EXPECT_TRUE(asio::co_spawn(pool_, send(), asio::use_future).get());
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& job)> settle;  // the grant's ending
    };
    const Case cases[] = {
        {"granted, and the job reported",
         [&](const std::string& job) {
             ws_->push(server_msg(seq++, 13, {F(1, job), F(2, "l-" + job), F(3, Bytes{1})}));
             EXPECT_TRUE(work_reaches([&](FakeWork::Shared& w) { return w.senders.count(job) > 0; }));
             handled_while_busy();
             EXPECT_FALSE(started("bench b-" + job));
             report(job, session::JobFinished{job, pb::Abandon{job, "l-" + job, 3}, 10});
         }},
        {"grant refused",
         [&](const std::string& job) { ws_->push(server_msg(seq++, 13, {F(1, job), F(2, "l-" + job)})); }},
        {"offer withdrawn", [&](const std::string& job) { ws_->push(server_msg(seq++, 14, {F(1, job)})); }},
        {"deadline passed", [&](const std::string&) { quor_core::clock::OFFSET_MS.store(7'200'000); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = "job-" + std::to_string(++n);
        const std::string bench = "bench b-" + job;
        accepted(job);
        ws_->push(server_msg(seq++, 16, {F(1, "b-" + job), F(3, std::string("https://b.test/bundle"))}));
        handled_while_busy();
        EXPECT_FALSE(started(bench));
        // Waiting to be answered, it counts as work as the offer does.
        EXPECT_EQ(deps_->status->get().benchmarks_queued, 1u);
        c.settle(job);
        EXPECT_TRUE(work_reaches([&](FakeWork::Shared& w) { return w.senders.count(bench) > 0; }));
        EXPECT_EQ(deps_->status->get().benchmarks_queued, 0u);
        report(bench, session::BenchFinished{});
    }
    quor_core::clock::reset_for_tests();
    stop_.send(1);
    EXPECT_EQ(finish(f), SessionEnd::of(SessionEnd::Kind::stopped));
}

// While quor-core hands its place to a new program (the mark in the status,
// raised only when no work holds the agent) the session takes no work: an
// offer and a benchmark offer are declined as busy, so that nothing the
// engine offered is left unanswered when the new program starts. Once the
// mark is lowered (the start did not happen) work is taken again, and a
// benchmark counts as work until it ended.
TEST_F(SessionTest, NoWorkIsTakenWhileHandingOver) {
    const Bytes cached = cache_model();
    const std::uint64_t deadline = quor_core::clock::server_now_ms() + 3'600'000;
    auto f = start();
    establish(1, 1);  // a heartbeat every second
    deps_->status->update([](Status& s) { s.handing_over = true; });
    ws_->push(server_msg(3, 12, {F(1, std::string("job-1")), F(2, std::string("m1")), F(3, cached), F(5, deadline)}));
    const auto answer = ws_->expect(12);
    EXPECT_EQ(text_field(answer.body, 1), "job-1");
    EXPECT_EQ(uint_field(answer.body, 2), 1u);
    ws_->push(server_msg(4, 16, {F(1, std::string("b-1")), F(3, std::string("https://b.test/bundle"))}));
    const auto bench_answer = ws_->expect(16);
    EXPECT_EQ(text_field(bench_answer.body, 1), "b-1");
    EXPECT_EQ(uint_field(bench_answer.body, 2), 0u);  // not accepted
    EXPECT_EQ(uint_field(bench_answer.body, 3), 1u);  // busy
    {
        std::lock_guard lock(work_->mu);
        EXPECT_EQ(work_->calls, std::vector<std::string>{"decline job-1 1"});
        EXPECT_EQ(work_->senders.count("bench b-1"), 0u);
    }
    EXPECT_FALSE(deps_->status->get().grant_awaited_until);
    EXPECT_EQ(deps_->status->get().benchmarks_queued, 0u);

    deps_->status->update([](Status& s) { s.handing_over = false; });
    ws_->push(server_msg(5, 16, {F(1, std::string("b-2")), F(3, std::string("https://b.test/bundle"))}));
    EXPECT_TRUE(work_reaches([](FakeWork::Shared& w) { return w.senders.count("bench b-2") > 0; }));
    const auto now = quor_core::clock::server_now_ms();
    EXPECT_TRUE(deps_->status->get().working(now)) << "a benchmark that started is work";
    session::EventSender to = work_->senders.at("bench b-2");
    auto finished = [&]() -> asio::awaitable<bool> {
        session::Event ev = session::BenchFinished{};
        co_return co_await to.send(ev);
    };
    EXPECT_TRUE(asio::co_spawn(pool_, finished(), asio::use_future).get());
    // The benchmark's end is handled before the next offer is.
    ws_->push(server_msg(6, 12, {F(1, std::string("job-2")), F(2, std::string("m1")), F(3, cached), F(5, deadline)}));
    EXPECT_EQ(text_field(ws_->expect(11).body, 1), "job-2");
    EXPECT_FALSE(deps_->status->get().benchmark_taken);
    stop_.send(1);
    EXPECT_EQ(finish(f), SessionEnd::of(SessionEnd::Kind::stopped));
}

// The wall clock stepped back past an accepted offer's deadline: the switch
// to a new program saw no work and raised its mark, and then the grant came.
// The job does not start; the engine hears at once that it was abandoned.
TEST_F(SessionTest, AGrantThatComesWhileHandingOverIsAbandoned) {
    const Bytes cached = cache_model();
    const std::uint64_t deadline = quor_core::clock::server_now_ms() + 60'000;
    auto f = start();
    establish();
    ws_->push(server_msg(3, 12, {F(1, std::string("job-1")), F(2, std::string("m1")), F(3, cached), F(5, deadline)}));
    EXPECT_EQ(text_field(ws_->expect(11).body, 1), "job-1");
    quor_core::clock::OFFSET_MS.store(120'000);  // past the deadline: nothing holds the agent
    const bool handed_over = deps_->status->update([](Status& s) {
        if (s.working(quor_core::clock::server_now_ms())) return false;
        s.handing_over = true;
        return true;
    });
    EXPECT_TRUE(handed_over);
    quor_core::clock::reset_for_tests();  // and back
    ws_->push(server_msg(4, 13, {F(1, std::string("job-1")), F(2, std::string("l-1")), F(3, Bytes{1})}));
    const auto abandon = ws_->expect(14);
    EXPECT_EQ(text_field(abandon.body, 1), "job-1");
    EXPECT_EQ(text_field(abandon.body, 2), "l-1");
    EXPECT_EQ(uint_field(abandon.body, 3), 1u);
    const Status st = deps_->status->get();
    EXPECT_FALSE(st.job);
    EXPECT_FALSE(st.grant_awaited_until);
    EXPECT_EQ(st.jobs_abandoned, 1u);
    {
        std::lock_guard lock(work_->mu);
        EXPECT_EQ(work_->senders.count("job-1"), 0u) << "the job started";
        EXPECT_EQ(work_->calls, (std::vector<std::string>{"accept job-1", "abandon job-1"}));
    }
    stop_.send(1);
    EXPECT_EQ(finish(f), SessionEnd::of(SessionEnd::Kind::stopped));
}

// A job's or a benchmark's last message is work until the stream has taken
// it: a new program started before then would never send it.
TEST_F(SessionTest, TheLastMessageOfWorkIsWorkUntilTheStreamTookIt) {
    const Bytes cached = cache_model();
    const std::uint64_t deadline = quor_core::clock::server_now_ms() + 3'600'000;
    auto f = start();
    establish();
    std::uint64_t seq = 3;
    struct Case {
        const char* name;
        std::function<std::string()> begin;  // starts the work: its sender's name
        std::function<session::Event(const std::string&)> end;
        int kind;  // of the last message
    };
    const Case cases[] = {
        {"a job's result",
         [&] {
             ws_->push(server_msg(seq++, 12, {F(1, std::string("job-1")), F(2, std::string("m1")), F(3, cached),
                                              F(5, deadline)}));
             ws_->expect(11);
             ws_->push(server_msg(seq++, 13, {F(1, std::string("job-1")), F(2, std::string("l-1")), F(3, Bytes{1})}));
             return std::string("job-1");
         },
         [](const std::string&) -> session::Event {
             return session::JobFinished{"job-1", pb::JobResult{"job-1", "l-1", Bytes{9}}, 10};
         },
         13},
        {"a benchmark's report",
         [&] {
             ws_->push(server_msg(seq++, 16, {F(1, std::string("b-1")), F(3, std::string("https://b.test/bundle"))}));
             return std::string("bench b-1");
         },
         [](const std::string&) -> session::Event {
             return session::BenchFinished{pb::NodeBody(pb::BenchmarkReport{"b-1", Bytes{9}})};
         },
         17},
    };
    const auto working = [&] { return deps_->status->get().working(quor_core::clock::server_now_ms()); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.begin();
        ASSERT_TRUE(work_reaches([&](FakeWork::Shared& w) { return w.senders.count(name) > 0; }));
        ws_->hold_writes(c.kind);
        session::EventSender to = work_->senders.at(name);
        session::Event ev = c.end(name);
        auto finished = [&]() -> asio::awaitable<bool> { co_return co_await to.send(ev); };
        EXPECT_TRUE(asio::co_spawn(pool_, finished(), asio::use_future).get());
        ASSERT_TRUE(ws_->write_held());
        EXPECT_TRUE(working()) << "idle before the stream took the last message";
        ws_->release_writes();
        ws_->expect(c.kind);
        EXPECT_TRUE(becomes_idle());
    }
    stop_.send(1);
    EXPECT_EQ(finish(f), SessionEnd::of(SessionEnd::Kind::stopped));
}

TEST_F(SessionTest, RevokedJobsReportNothingAndEachJobKeepsItsOwnPreemption) {
    auto f = start();
    establish();
    ws_->push(server_msg(3, 13, {F(1, std::string("a")), F(2, std::string("la")), F(3, Bytes{1})}));
    ws_->push(server_msg(4, 13, {F(1, std::string("b")), F(2, std::string("lb")), F(3, Bytes{1})}));
    ws_->push(server_msg(5, 14, {F(1, std::string("a")), F(2, std::string("la"))}));
    if (!work_reaches([](FakeWork::Shared& w) { return w.senders.size() == 2 && w.fired.size() == 1; })) {
        ws_->push_closed();  // ends the session, so that the pool can be joined
        FAIL() << "the session did not start the jobs";
    }
    session::EventSender a = work_->senders.at("a");
    {
        std::lock_guard lock(work_->mu);
        EXPECT_EQ(work_->fired, std::vector<std::string>{"a"});
    }
    auto done = [&]() -> asio::awaitable<bool> {
        session::Event ev = session::JobFinished{"a", pb::Abandon{"a", "la", 1}, 1234};
        co_return co_await a.send(ev);
    };
    auto sent = asio::co_spawn(pool_, done(), asio::use_future);
    EXPECT_TRUE(sent.get());
    // Job b is still pre-empted when the session ends, though job a finished.
    ws_->push(server_msg(6, 10, {F(1, nonce(9))}));
    EXPECT_EQ(finish(f), SessionEnd::protocol_error("handshake message mid-session"));
    std::lock_guard lock(work_->mu);
    EXPECT_EQ(work_->fired, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(deps_->worked_ms->load(), 1234u);
    EXPECT_EQ(deps_->status->get().jobs_abandoned, 0u);
    for (const auto& s : ws_->sent()) EXPECT_NE(s.kind, 14);
}

TEST_F(SessionTest, ADroppedSessionLeavesNoJobInTheStatus) {
    auto f = start();
    establish();
    ws_->push(server_msg(3, 13, {F(1, std::string("a")), F(2, std::string("la")), F(3, Bytes{1})}));
    if (!work_reaches([](FakeWork::Shared& w) { return w.senders.size() == 1; })) {
        ws_->push_closed();  // ends the session, so that the pool can be joined
        FAIL() << "the session did not start the jobs";
    }
    session::EventSender a = work_->senders.at("a");
    EXPECT_TRUE(deps_->status->get().job);
    ws_->push_closed();
    EXPECT_EQ(finish(f), SessionEnd::reconnect());
    {
        std::lock_guard lock(work_->mu);
        EXPECT_EQ(work_->fired, std::vector<std::string>{"a"});
    }
    EXPECT_FALSE(deps_->status->get().job);
    // The pre-empted job's finish finds the session gone and changes nothing.
    auto late = [&]() -> asio::awaitable<bool> {
        session::Event ev = session::JobFinished{"a", pb::Abandon{"a", "la", 1}, 10};
        co_return co_await a.send(ev);
    };
    EXPECT_FALSE(asio::co_spawn(pool_, late(), asio::use_future).get());
    EXPECT_FALSE(deps_->status->get().job);
    EXPECT_EQ(deps_->status->get().jobs_abandoned, 0u);
}

TEST_F(SessionTest, SilentLinkIsPresumedDead) {
    ws_->answer_pings = false;
    quor_core::LogCapture log;
    auto f = start();
    // Heartbeats and pings every protocol second, dead after 3: the first
    // heartbeat and ping have two real seconds to go out before the end.
    establish(1, 1);
    ws_->expect(15);
    EXPECT_EQ(finish(f), SessionEnd::reconnect());
    EXPECT_EQ(log.count("no frame from the hub for 3s: connection presumed dead, reconnecting"), 1);
    EXPECT_GT(ws_->pings, 0);
}

TEST(SessionValues, HeartbeatAndExpiry) {
    EXPECT_EQ(session::expiry_delay_ms(0, 1'000), 43'200'000u);
    EXPECT_EQ(session::expiry_delay_ms(1'000 + 120'000, 1'000), 43'200'000u);
    EXPECT_EQ(session::expiry_delay_ms(1'000 + 120'001, 1'000), 60'001u);

    quor_core::rt::Watch<Decision> decision(Decision::paused(PauseReason::outside_schedule));
    quor_core::Settings settings;
    settings.power_pct = 5;
    quor_core::rt::Watch<quor_core::Settings> st(settings);
    session::Deps d;
    d.decision = decision.subscribe();
    d.settings = st.subscribe();
    struct Case {
        std::optional<float> gpu, cpu;
        std::optional<std::int32_t> temp;
    };
    const Case cases[] = {
        {71.5F, 64.0F, 72},
        {std::nullopt, std::nanf(""), std::nullopt},
        {std::nullopt, 200.0F, 150},
        {-80.0F, std::nullopt, -50},
    };
    for (const auto& c : cases) {
        d.platform = [c] {
            quor::platform::Readings r;
            r.gpu_temp_c = c.gpu;
            r.cpu_temp_c = c.cpu;
            return r;
        };
        const auto h = session::heartbeat(d, false);
        EXPECT_EQ(h.temp_c, c.temp);
        EXPECT_FALSE(h.accepting);
        EXPECT_TRUE(h.thermal_ok);
        EXPECT_TRUE(h.on_ac);
        EXPECT_EQ(h.state, 5);
        EXPECT_EQ(h.power_pct, 10u);
    }
    const PauseReason reasons[] = {PauseReason::paused_by_user, PauseReason::user_active, PauseReason::fullscreen,
                                   PauseReason::on_battery, PauseReason::thermal, PauseReason::daily_cap_reached};
    const int codes[] = {6, 2, 2, 4, 3, 5};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(session::availability(Decision::paused(reasons[i])), codes[i]);
    EXPECT_EQ(session::availability(Decision::run()), 1);
}

}  // namespace

namespace {

TEST(SessionLoop, BackoffBounds) {
    using quor_core::agent::backoff_from;
    struct Case {
        std::uint32_t n;
        std::uint64_t r;
        std::int64_t ms;
    };
    const Case cases[] = {
        {0, 0, 1000},          {0, 999, 1000},        {1, 1999, 1999},       {1, 2000, 1000},
        {8, 255'999, 255'999}, {9, 299'999, 299'999}, {9, 300'000, 1000},    {40, 299'999, 299'999},
        {UINT32_MAX, 12'345, 12'345},
    };
    for (const auto& c : cases) EXPECT_EQ(backoff_from(c.n, c.r).count(), c.ms) << c.n << " " << c.r;
    for (int i = 0; i < 100; ++i) {
        const auto b = quor_core::agent::backoff(1).count();
        EXPECT_GE(b, 1000);
        EXPECT_LT(b, 2000);
    }
}

}  // namespace
