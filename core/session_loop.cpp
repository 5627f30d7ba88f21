// The session loop: one engine session at a time while the computer is a
// registered device, the key set fetched and verified (never older than the
// newest accepted) before every attempt, and the reconnect policy.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/agent.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/session_work.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/session.h"
#include "core/session_loop.h"
#include "core/zelvo.h"
#include "proto/trust.h"

namespace quor_core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using session::SessionEnd;

namespace {

constexpr std::string_view log_module = "quor_core::agent";

// A wake-up armed at a given moment: fires once the agent's wake-up count
// moved past the count read when armed. The count is raised before the
// notification and read under the Notify's lock, so a wake-up between arming
// and waiting is never lost.
class ArmedWake {
public:
    explicit ArmedWake(Agent& agent) : agent_(agent), armed_at_(agent.wake_count().load()) {}

    bool woke() const { return agent_.wake_count().load() != armed_at_; }
    // Until the wake-up fired or `limit` passed (none: no limit).
    asio::awaitable<void> wait(std::optional<std::chrono::milliseconds> limit) const {
        if (!limit) {
            co_await woken();
            co_return;
        }
        auto fired = woken();
        auto timer = rt::sleep_for(*limit);
        co_await (std::move(fired) || std::move(timer));
    }

private:
    asio::awaitable<void> woken() const {
        const std::atomic<std::uint64_t>& count = agent_.wake_count();
        const std::uint64_t armed_at = armed_at_;
        auto moved = [&count, &armed_at] { return count.load() != armed_at; };
        co_await agent_.wake().wait_until(moved);
    }

    Agent& agent_;
    std::uint64_t armed_at_;
};

}  // namespace

namespace agent {

std::chrono::milliseconds backoff(std::uint32_t n) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = 0;
    return backoff_from(n, r);
}

std::chrono::milliseconds backoff_from(std::uint32_t n, std::uint64_t r) {
    const std::uint64_t cap_s = std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(n, 9), 300);
    const std::uint64_t ms = std::max<std::uint64_t>(r % (cap_s * 1000), 1000);
    return std::chrono::milliseconds(ms);
}

asio::awaitable<quor::Result<quor_proto::TrustedKeySet, std::string>> trusted_keyset(Agent& a,
                                                                                     http::Transport& client) {
    using R = quor::Result<quor_proto::TrustedKeySet, std::string>;
    http::Request req;
    req.url = a.config().zelvo_url;
    while (!req.url.empty() && req.url.back() == '/') req.url.pop_back();
    req.url += "/v1/keys";
    req.read_error_body = false;
    auto got = co_await client.send(std::move(req));
    if (!got) co_return R(quor::Err(got.error().text));
    if (got->status < 200 || got->status > 299) co_return R(quor::Err("HTTP status " + http::status_text(got->status)));
    auto roots = quor_proto::trust::trust_roots();
    if (!roots) co_return R(quor::Err(roots.error().text()));
    const std::uint64_t floor = a.with_state([](State& s) noexcept { return s.keyset_max_version; });
    const quor_proto::Bytes body(got->body.begin(), got->body.end());
    auto ks = quor_proto::trust::verify_keyset(body, *roots, floor);
    if (!ks) co_return R(quor::Err("KeySet rejected: " + ks.error().text()));
    const bool raised = a.with_state([&](State& s) noexcept {
        if (ks->version <= s.keyset_max_version) return false;
        s.keyset_max_version = ks->version;
        return true;
    });
    if (raised) a.save_soon();  // the connection does not wait for the disk
    co_return R(std::move(*ks));
}

asio::awaitable<quor::Result<void, std::string>> hw_report_tick(Agent& a, http::Transport& client) {
    using R = quor::Result<void, std::string>;
    constexpr std::uint64_t report_every_ms = 604'800'000;
    constexpr std::uint64_t attempt_every_ms = 3'600'000;
    // Signed and sent with the key the account server holds: a key change in
    // progress ends first, and none begins before the answer.
    auto held = co_await a.rotate_lock().lock();
    const auto [sent, attempted] = a.with_state(
        [](State& s) noexcept { return std::make_pair(s.hw_report_last_sent_ms, s.hw_report_last_attempt_ms); });
    const auto registered = a.registered_key();
    if (!registered || !a.consent_given()) co_return R{};
    const std::uint64_t now = clock::local_now_ms();
    const auto elapsed = [now](std::uint64_t t) { return t > now ? 0 : now - t; };
    if (sent && elapsed(*sent) < report_every_ms) co_return R{};
    if (attempted && elapsed(*attempted) < attempt_every_ms) co_return R{};
    const std::uint64_t attempt_ms = clock::local_now_ms();
    a.with_state([attempt_ms](State& s) noexcept { s.hw_report_last_attempt_ms = attempt_ms; });
    // Not waited for: key changes and device controls wait for this report
    // to end, and need not wait for the disk as well.
    a.save_soon();

    auto report = a.signed_hw_ids(registered->device_id, *registered->key);
    if (!report) co_return R(quor::Err(report.error()));
    http::Request req;
    req.method = "POST";
    req.url = a.config().zelvo_url;
    while (!req.url.empty() && req.url.back() == '/') req.url.pop_back();
    req.url += "/v1/devices/" + http::escape(registered->device_id) + "/hw-ids";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = nlohmann::json{{"hw_ids", *report}}.dump();
    auto answer = co_await client.send(std::move(req));
    if (!answer) co_return R(quor::Err(answer.error().text));
    if (auto judged = zelvo::empty_or_err(*answer); !judged) co_return R(quor::Err(judged.error().to_string()));
    const std::uint64_t sent_ms = clock::local_now_ms();
    a.with_state([sent_ms](State& s) noexcept { s.hw_report_last_sent_ms = sent_ms; });
    a.save_soon();
    log::get(log_module)->info("weekly hardware identifier report sent");
    co_return R{};
}

}  // namespace agent

namespace {

// The agent's HTTP client when it has one, else a client of the loop's own.
std::shared_ptr<http::Transport> loop_client(const std::shared_ptr<ZelvoClient>& zelvo) {
    if (zelvo && zelvo->http()) return zelvo->http();
    auto made = http::make_client();
    if (!made) {
        log::get(log_module)->error("no HTTP client: {}", made.error().text);
        return nullptr;
    }
    return *made;
}

}  // namespace

asio::awaitable<void> Agent::hw_report_loop(std::shared_ptr<Agent> self) {
    constexpr std::chrono::seconds tick{900};
    const auto client = loop_client(self->zelvo_);
    if (!client) co_return;
    for (;;) {
        auto r = co_await agent::hw_report_tick(*self, *client);
        if (!r) log::get(log_module)->warn("hardware identifier report: {}", r.error());
        co_await rt::sleep_for(tick);
    }
}

asio::awaitable<void> Agent::session_loop(std::shared_ptr<Agent> self) {
    auto ex = co_await asio::this_coro::executor;
    auto log = log::get(log_module);
    const auto client = loop_client(self->zelvo_);
    if (!client) co_return;
    auto nonces = std::make_shared<session::ChallengeNonces>();
    // Outlives every session: a job still running after its session keeps
    // drawing proof nonces from the same book.
    auto nonce_book = std::make_shared<lease::NonceBook>();
    const auto status = self->status_hub();
    std::uint32_t attempts = 0;
    // A key change sent before the last exit is settled before the first
    // hello: the engine would refuse a key that the account no longer holds,
    // and a refusal costs at least a minute's wait.
    auto settling = settle_pending_rotation(self);
    co_await std::move(settling);

    for (;;) {
        // Armed before the device id is read, so a registration that ends in
        // between is not missed.
        std::optional<ArmedWake> wake;
        wake.emplace(*self);
        if (!self->device_id()) {
            co_await wake->wait(std::nullopt);
            continue;
        }
        status->update([](Status& s) {
            s.connection = ConnectionState::connecting;
            s.reconnect_in_s.reset();
        });

        SessionEnd end = SessionEnd::reconnect();
        bool failed_attempt = false;
        auto ks = co_await agent::trusted_keyset(*self, *client);
        if (!ks) {
            const std::string why = ks.error();
            status->update([&](Status& s) { s.last_error = why; });
            failed_attempt = true;
        } else {
            auto indexing = self->registry_->load_index(*ks);  // on a blocking thread
            co_await std::move(indexing);
            auto connected = co_await session::connect(self->config());
            // The device id and its key in one step, once connected: a key
            // change or a removal while connecting is seen whole.
            const auto identity = connected ? self->registered_key() : std::nullopt;
            if (!connected) {
                const std::string why = "connect: " + connected.error();
                status->update([&](Status& s) { s.last_error = why; });
                failed_attempt = true;
            } else if (!identity) {
                log->info("the device was removed while connecting");
            } else {
                auto deps = std::make_shared<session::Deps>();
                deps->config = self->config();
                const auto& key = identity->key;
                deps->device_key = key;
                deps->device_id = identity->device_id;
                deps->device_key_id = key->device_key_id();
                deps->keyset = std::move(*ks);
                deps->registry = self->registry_;
                deps->fetcher = registry::http_fetcher(client);
                deps->status = status;
                deps->decision = self->decision_channel().subscribe();
                deps->settings = self->settings_channel().subscribe();
                deps->session_stop = self->session_stop().subscribe();
                deps->challenge_nonces = nonces;
                const auto platform = self->platform();
                deps->platform = [platform] { return platform->read(); };
                deps->worked_ms = self->worked_ms_counter();
                std::weak_ptr<Agent> weak = self;
                deps->on_bench_received = [weak](const std::string& id) {
                    if (auto a = weak.lock()) a->record_performance(PerfUpdate{PerfUpdate::Received{id}});
                };
                deps->on_perf = [weak](const MeasuredPerformance& m) {
                    if (auto a = weak.lock()) a->record_performance(PerfUpdate{PerfUpdate::Measurement{m}});
                };
                deps->hw_claims = [platform] {
                    return platform->hw_claims ? platform->hw_claims() : quor_proto::HwClaims{};
                };
                deps->make_work = SessionWork::factory(ex, self->runner(), client, nonce_book);
                std::shared_ptr<session::EngineStream> ws = std::move(connected->ws);
                const auto edge = connected->edge;
                end = co_await session::run(ws, deps, edge);
                if (status->get().connection == ConnectionState::connected) attempts = 0;
            }
        }
        log->info("session ended: {}", end.debug_text());
        (void)failed_attempt;

        // The reconnect policy.
        using K = SessionEnd::Kind;
        std::optional<std::chrono::milliseconds> wait;
        bool timed = true;
        // Shown together with the wait, in one update: a reader never sees
        // the end of a session without the time of the next attempt.
        auto shown = ConnectionState::offline;
        const auto bump = [&] { attempts = attempts == UINT32_MAX ? attempts : attempts + 1; };
        switch (end.kind) {
            case K::reconnect:
                if (end.delay_s) {
                    wait = std::chrono::seconds(*end.delay_s);
                } else {
                    bump();
                    wait = agent::backoff(attempts);
                }
                break;
            case K::protocol_error:
                status->update([&](Status& s) { s.last_error = end.text; });
                bump();
                wait = agent::backoff(attempts);
                break;
            case K::auth_failed: {
                shown = ConnectionState::auth_failed;
                // The engine refused the current key: a pending key change
                // may have been accepted by the account server.
                auto settle = settle_pending_rotation(self);
                rt::spawn(ex, std::move(settle), asio::detached);
                bump();
                wait = std::max<std::chrono::milliseconds>(agent::backoff(attempts), std::chrono::seconds(60));
                break;
            }
            case K::revoked:
                shown = ConnectionState::revoked;
                bump();
                wait = std::max<std::chrono::milliseconds>(agent::backoff(attempts), std::chrono::seconds(600));
                break;
            case K::do_not_reconnect:
                status->update([](Status& s) { s.connection = ConnectionState::offline; });
                timed = false;
                break;
            case K::update_required:
                status->update([](Status& s) { s.connection = ConnectionState::update_required; });
                timed = false;
                break;
            case K::stopped: continue;
        }
        wake.emplace(*self);
        if (timed) {
            const auto secs = static_cast<std::uint64_t>(wait->count() / 1000);
            const auto n = attempts;
            status->update([&](Status& s) {
                s.connection = shown;
                s.reconnect_in_s = secs;
                s.reconnect_attempts = n;
            });
            co_await wake->wait(*wait);
        } else {
            co_await wake->wait(std::nullopt);
        }
    }
}

}  // namespace quor_core
