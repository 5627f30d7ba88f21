/*
 * Runs one connection to the engine from its first frame to the reason it ended. A detached
 * reader, timers, watched channels and running work put frames, ticks and events into one inbox;
 * the session's coroutine takes them out one at a time, so its maps and queues need no lock of
 * their own. The order is Challenge, Hello, Welcome, then the main loop, whose handlers return a
 * SessionEnd to finish or nothing to go on. Before a handler ends the session it pre-empts the
 * running work. At the end the inbox closes first, then the helpers are cancelled and the stream
 * is aborted.
 */
#include "core/session.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/clock.h"
#include "core/jobs.h"
#include "core/log.h"
#include "proto/claims.h"
#include "proto/frame.h"

namespace quor_core::session {

namespace {

constexpr std::string_view log_module = "quor_core::session";
// Limits Event items alone. Frames have a limit of one and ticks bypass both, so a burst of events
// cannot keep out a dead-link or stop tick.
constexpr std::size_t event_capacity = 64;
constexpr std::size_t bench_queue_cap = 16;

using SteadyNs = std::int64_t;
// The steady clock does not follow changes of the system's date, so setting the date cannot make a
// live link look dead. Its count is in nanoseconds with libstdc++, which watchdog_task relies on
// when it adds a nanosecond count to it.
SteadyNs steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// ---- The session's one inbox: frames from the reader, task events, ticks.

enum class Tick { heartbeat, ping, dead_link, expiry, decision, stop, timeout };
struct FrameItem {
    Incoming in;
};
// gen tells the time-out of one handshake wait from that of an earlier one; the other ticks leave
// it at 0.
struct TickItem {
    Tick tick;
    std::uint64_t gen = 0;
};
using Item = std::variant<FrameItem, Event, TickItem>;

// Many tasks write and the session's coroutine reads. Each method changes the queue under mu_,
// releases it, and then wakes the other side. That order matters: the wait conditions take mu_
// while the WaitList holds its own lock, so waking with mu_ held would take the two locks in
// opposite orders and could deadlock.
class Inbox {
public:
    // Waits for room (one frame at a time; 64 events); false once closed.
    asio::awaitable<bool> push(Item& item) {
        const bool is_frame = std::holds_alternative<FrameItem>(item);
        // A closed inbox counts as room, so that a writer waiting at close() wakes, goes round the
        // loop once more and returns false.
        std::function<bool()> room = [this, is_frame] {
            std::lock_guard lock(mu_);
            return closed_ || (is_frame ? frames_ == 0 : events_ < event_capacity);
        };
        // Being woken reserves nothing: another writer may take the room first, so it is tested
        // again under the lock before each attempt.
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (closed_) co_return false;
                // With a frame still queued the reader waits here and reads nothing more from the
                // stream, which passes the delay back to the engine. With 63 events queued one
                // more goes in; with 64 the writer waits.
                if (is_frame ? frames_ == 0 : events_ < event_capacity) {
                    (is_frame ? frames_ : events_)++;
                    // The item is moved from here and nowhere earlier, so a caller that gets false
                    // still holds it intact.
                    q_.push_back(std::move(item));
                    break;
                }
            }
            co_await writers_.wait(room);
        }
        readers_.wake_all();
        co_return true;
    }
    // Ticks never wait; one of each kind is pending at most.
    void tick(TickItem t) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            // Kind and gen must both match: a second heartbeat is dropped while one is queued, so
            // a slow session finds no backlog, yet time-outs of two different waits may be queued
            // together.
            for (const auto& i : q_)
                if (const auto* p = std::get_if<TickItem>(&i); p && p->tick == t.tick && p->gen == t.gen) return;
            q_.push_back(t);
        }
        readers_.wake_all();
    }
    // Hands out items strictly in arrival order, whatever their kind. Call it before close():
    // afterwards nothing can enter, so it would wait until cancelled.
    asio::awaitable<Item> pop() {
        std::function<bool()> ready = [this] {
            std::lock_guard lock(mu_);
            return !q_.empty();
        };
        for (;;) {
            std::optional<Item> item;
            {
                std::lock_guard lock(mu_);
                if (!q_.empty()) {
                    item = std::move(q_.front());
                    q_.pop_front();
                    // The count falls as the item leaves the queue, not when it has been handled,
                    // so the reader may already fetch the next frame while the session works on
                    // this one.
                    if (std::holds_alternative<FrameItem>(*item)) --frames_;
                    if (std::holds_alternative<Event>(*item)) --events_;
                }
            }
            if (item) {
                writers_.wake_all();
                co_return std::move(*item);
            }
            co_await readers_.wait(ready);
        }
    }
    // Drops whatever is still queued and makes later pushes return false and later ticks vanish.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            // The two counters may keep their old values, because closed_ is tested before them
            // from now on.
            q_.clear();
        }
        writers_.wake_all();
        readers_.wake_all();
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    mutable std::mutex mu_;
    std::deque<Item> q_;
    std::size_t frames_ = 0;
    std::size_t events_ = 0;
    bool closed_ = false;
    rt::WaitList readers_;
    rt::WaitList writers_;
};

// The event is consumed even when the result is false, since it is moved into the local item
// first. False means the session has closed its inbox; work that outlives the session learns of it
// here.
asio::awaitable<bool> EventSender::send(Event& e) const {
    Item item(std::move(e));
    co_return co_await inbox_->push(item);
}

namespace {

// Tasks started by the session, each on a strand of its own, cancelled
// together at the session's end.
class Helpers {
public:
    explicit Helpers(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    // Covers a session that leaves by an exception, where run() does not reach its own
    // cancel_all().
    ~Helpers() { cancel_all(); }
    void spawn(asio::awaitable<void> task) {
        // A cancelled helper ends with operation_aborted, so its exception is expected and
        // dropped.
        auto done = [](std::exception_ptr) {};
        all_.push_back(rt::spawn_cancellable(ex_, std::move(task), std::move(done)));
    }
    // Each cancellation is carried out later on that helper's strand, so a helper may still run
    // for a moment after this returns. That is why helpers own the inbox through a shared_ptr and
    // tolerate finding it closed.
    void cancel_all() {
        for (const auto& h : all_) h.cancel();
        all_.clear();
    }

private:
    asio::any_io_executor ex_;
    std::vector<rt::TaskHandle> all_;
};

// Detached work that outlives the session (jobs' model hints).
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task) {
    // Such a task is not listed in Helpers and cancel_all() does not reach it, so it must own all
    // it uses and find its own end.
    rt::spawn(ex, std::move(task), asio::detached);
}

// Ends by itself after a closed, error or too_large read, or once the inbox refuses a frame.
asio::awaitable<void> reader_task(std::shared_ptr<EngineStream> ws, std::shared_ptr<Inbox> inbox,
                                  std::shared_ptr<std::atomic<SteadyNs>> last_rx) {
    for (;;) {
        Incoming in = co_await ws->read();
        // Stamped as the frame arrives, before the possible wait for room in the inbox, so the
        // time spent there is not mistaken for silence nor for fresh traffic.
        last_rx->store(steady_now());
        const bool last = in.kind == Incoming::Kind::closed || in.kind == Incoming::Kind::error ||
                          in.kind == Incoming::Kind::too_large;
        Item item(FrameItem{std::move(in)});
        // The push comes before the test of last, so the session still receives the item that
        // tells it how the connection ended.
        if (!co_await inbox->push(item) || last) co_return;
    }
}

// The first tick comes one whole period after the start. As tick() does not wait, a busy session
// does not hold the timer up.
asio::awaitable<void> ticker_task(std::shared_ptr<Inbox> inbox, Tick tick, std::chrono::milliseconds period) {
    for (;;) {
        co_await rt::sleep_for(period);
        if (inbox->closed()) co_return;
        inbox->tick({tick});
    }
}

// Needs no test for a closed inbox, because tick() then ignores the call.
asio::awaitable<void> once_task(std::shared_ptr<Inbox> inbox, TickItem tick, std::chrono::milliseconds delay) {
    co_await rt::sleep_for(delay);
    inbox->tick(tick);
}

// Sleeps until the present deadline, then works out a new one from the latest stamp, so arriving
// traffic need not wake it. With 60 s allowed and a stamp at second 45, it wakes at 60, finds the
// deadline moved to 105 and sleeps another 45 s. It reports a dead link once and ends.
asio::awaitable<void> watchdog_task(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<SteadyNs>> last_rx,
                                    std::chrono::nanoseconds dead_after) {
    for (;;) {
        const SteadyNs due = last_rx->load() + dead_after.count();
        const SteadyNs now = steady_now();
        if (now >= due) {
            inbox->tick({Tick::dead_link});
            co_return;
        }
        co_await rt::sleep_for(std::chrono::nanoseconds(due - now));
    }
}

// Ticks the inbox at every new value of the channel; ends with the session
// (its helpers are cancelled, which abandons the wait).
template <typename T>
asio::awaitable<void> watch_task(std::shared_ptr<Inbox> inbox, typename rt::Watch<T>::Receiver rx, Tick tick) {
    for (;;) {
        // Several values sent before this wait resumes become a single tick. Nothing is lost by
        // it, as the tick carries no value and a handler that needs one reads the newest.
        co_await rx.changed();
        if (inbox->closed()) co_return;
        inbox->tick({tick});
    }
}

// Tells the pauses that stop a running job at once from those that let it finish. The schedule and
// the daily cap still turn new offers away in decline_reason(), but leave the current job alone.
bool pauses_running_work(PauseReason r) {
    switch (r) {
        case PauseReason::paused_by_user:
        case PauseReason::user_active:
        case PauseReason::fullscreen:
        case PauseReason::on_battery:
        case PauseReason::battery_low:
        case PauseReason::thermal: return true;
        case PauseReason::outside_schedule:
        case PauseReason::daily_cap_reached: return false;
    }
    return false;
}

// Without a registry the list is empty, so a hello or heartbeat can be built all the same.
std::vector<pb::CachedModel> cached_models(const Deps& deps) {
    std::vector<pb::CachedModel> out;
    if (!deps.registry) return out;
    for (auto& [id, hash] : deps.registry->cached()) out.push_back({id, pb::Bytes(hash.begin(), hash.end())});
    return out;
}

// The two reasons are tested before the delay and win over it: reason 3 with a delay of 30 gives
// revoked, while reason 1 with the same delay gives reconnect(30). A delay of 0 means not to come
// back, unlike SessionEnd::reconnect(0), which the expiry tick uses.
SessionEnd goodbye_end(const pb::Goodbye& g) {
    if (g.reason == 3) return SessionEnd::of(SessionEnd::Kind::revoked);
    if (g.reason == 6) return SessionEnd::of(SessionEnd::Kind::update_required);
    if (g.reconnect_after_s == 0) return SessionEnd::of(SessionEnd::Kind::do_not_reconnect);
    return SessionEnd::reconnect(g.reconnect_after_s);
}

}  // namespace

std::string SessionEnd::debug_text() const {
    switch (kind) {
        case Kind::reconnect:
            // The test is whether a delay is set, not whether it is above zero: 0 prints
            // Reconnect(Some(0s)) and no delay prints Reconnect(None).
            return delay_s ? "Reconnect(Some(" + std::to_string(*delay_s) + "s))" : "Reconnect(None)";
        case Kind::do_not_reconnect: return "DoNotReconnect";
        case Kind::auth_failed: return "AuthFailed";
        case Kind::update_required: return "UpdateRequired";
        case Kind::revoked: return "Revoked";
        case Kind::protocol_error: return "ProtocolError(\"" + text + "\")";
        case Kind::stopped: return "Stopped";
    }
    return "?";
}

// Accepts a nonce once and remembers it at that moment, even if the handshake fails later. The
// ring holds the latest `capacity` nonces and drops the oldest beyond that. It belongs to Deps,
// not to the session, so a nonce seen on an earlier connection with the same Deps is recognised.
quor::Result<void, std::string> ChallengeNonces::check(quor_proto::ByteView nonce) {
    std::lock_guard lock(mu_);
    if (nonce.size() != 32) return quor::Err(std::string("challenge nonce must be 32 bytes"));
    for (const auto& n : ring_)
        if (std::equal(n.begin(), n.end(), nonce.begin(), nonce.end()))
            return quor::Err(std::string("challenge nonce reused (replay)"));
    ring_.emplace_back(nonce.begin(), nonce.end());
    while (ring_.size() > capacity) ring_.pop_front();
    return {};
}

// Signs the engine's nonce, the channel binding and a time together, which ties the hello to this
// one connection. The handshake must have called clock::observe() first, because ts is taken from
// the server clock.
quor::Result<pb::Hello, std::string> build_hello(const Deps& deps, quor_proto::ByteView nonce, const Binding& binding) {
    // Tested before the copy below, which writes as many bytes into claims.nonce as the nonce has.
    if (nonce.size() != 32) return quor::Err(std::string("nonce size"));
    quor_proto::HelloClaims claims;
    claims.device_id = deps.device_id;
    claims.device_key_id = deps.device_key_id;
    std::copy(nonce.begin(), nonce.end(), claims.nonce.begin());
    claims.tls_exporter = binding;
    claims.ts = clock::server_now_ms();
    auto signed_hello = quor_proto::cose::sign1(claims.to_value(), *deps.device_key);
    if (!signed_hello) return quor::Err(signed_hello.error().text());
    pb::Hello h;
    h.protocol = std::string(subprotocol);
    h.device_id = deps.device_id;
    h.device_key_id = deps.device_key_id;
    h.agent_version = std::string(agent_version);
    h.os = "linux";
    h.arch = "x86_64";
    h.cached_models = cached_models(deps);
    h.signed_hello = std::move(*signed_hello);
    return h;
}

// Turns the decision into the heartbeat's state code; without a pause it is 1. The numbers are not
// those of decline_reason(): a battery pause is 4 here and 5 there.
std::int32_t availability(const Decision& d) {
    if (!d.pause) return 1;
    switch (*d.pause) {
        case PauseReason::user_active:
        case PauseReason::fullscreen: return 2;
        case PauseReason::thermal: return 3;
        case PauseReason::on_battery:
        case PauseReason::battery_low: return 4;
        case PauseReason::outside_schedule:
        case PauseReason::daily_cap_reached: return 5;
        case PauseReason::paused_by_user: return 6;
    }
    return 1;
}

// Builds the message from copies of the current decision and settings, so no channel stays locked
// meanwhile. The session passes busy for a running job; a benchmark alone leaves the load at 0.
pb::Heartbeat heartbeat(const Deps& deps, bool busy) {
    const Decision d = deps.decision->borrow();
    const auto r = deps.platform ? deps.platform() : quor::platform::Readings{};
    const Settings s = deps.settings->borrow();
    pb::Heartbeat h;
    h.load = busy ? 1.0F : 0.0F;
    h.thermal_ok = d.pause != PauseReason::thermal;
    // A machine that reports nothing about its power supply counts as plugged in.
    h.on_ac = r.on_ac.value_or(true);
    h.accepting = d.runs();
    h.cached_models = cached_models(deps);
    std::optional<float> t;
    // Takes the hotter of the finite readings: 71.6 and 64.0 are sent as 72. NaN and infinity are
    // skipped, as converting NaN to an integer is undefined. Without a usable reading temp_c stays
    // unset rather than 0.
    for (const auto& v : {r.gpu_temp_c, r.cpu_temp_c})
        if (v && std::isfinite(*v)) t = t ? std::max(*t, *v) : *v;
    if (t) h.temp_c = static_cast<std::int32_t>(std::clamp(std::round(*t), -50.0F, 150.0F));
    if (r.gpu_util_pct) h.gpu_util_pct = std::min<std::uint32_t>(*r.gpu_util_pct, 100);
    // A setting outside the range is reported at its nearest end, so 5 goes out as 10.
    h.power_pct = std::clamp<std::uint32_t>(s.power_pct, 10, 100);
    h.state = availability(d);
    return h;
}

// Gives the wait before the session renews itself, one minute ahead of its expiry: 3,600,000 ms
// left gives 3,540,000. With 120,000 ms or less left, or an expiry already past, it gives
// 43,200,000 ms (12 hours) instead. The shortest result is therefore 60,001 ms, so a short or
// stale expiry cannot cause a quick string of reconnections.
std::uint64_t expiry_delay_ms(std::int64_t session_expires_ms, std::uint64_t server_now) {
    const auto e = static_cast<std::uint64_t>(std::max<std::int64_t>(session_expires_ms, 0));
    // Compared before subtracting, since the unsigned difference would wrap to a huge value for an
    // expiry in the past.
    const std::uint64_t remaining = e > server_now ? e - server_now : 0;
    return remaining >= 120'001 ? remaining - 60'000 : 43'200'000;
}

// May outlive the session that started it, so it holds deps and the sender by value. A failure is
// logged and changes nothing else.
asio::awaitable<void> model_hint_task(pb::ModelHint hint, std::shared_ptr<const Deps> deps, EventSender events) {
    const registry::ModelHint h{hint.model_id, hint.version, hint.manifest_url};
    auto r = co_await deps->registry->ensure(h, deps->config.engine_ws_url, *deps->keyset, *deps->fetcher);
    if (!r) {
        log::get(log_module)->warn("model {} not cached: {}", hint.model_id, r.error());
        co_return;
    }
    // The heartbeat is built after ensure() so that its model list can show the new model. It is a
    // named event because send() takes a reference to move from, and a false result (session over)
    // is of no interest here.
    Event ev = SendEvent{heartbeat(*deps, false)};
    co_await events.send(ev);
}

namespace {

// One session's state and loop.
class Session {
public:
    Session(std::shared_ptr<EngineStream> ws, std::shared_ptr<const Deps> deps, std::optional<EdgeBinding> edge,
            asio::any_io_executor ex)
        : ws_(std::move(ws)), deps_(std::move(deps)), edge_(std::move(edge)), ex_(ex), helpers_(ex),
          inbox_(std::make_shared<Inbox>()), last_rx_(std::make_shared<std::atomic<SteadyNs>>(steady_now())) {}

    asio::awaitable<SessionEnd> run() {
        // Tested before the reader starts, so no frame is taken from a connection without TLS.
        if (!ws_->is_tls()) co_return SessionEnd::protocol_error("insecure transport outside dev");
        auto rx = last_rx_;
        // Control traffic counts as a sign of life for the watchdog beside whole frames. The
        // callback captures the shared stamp and not the session, so it stays valid if the stream
        // calls it after the session is gone.
        ws_->set_control_callback([rx] { rx->store(steady_now()); });
        spawn_detached(ex_, reader_task(ws_, inbox_, last_rx_));
        auto end = co_await handshake_and_loop();
        // A job still running was pre-empted at the end, and its finish can
        // no longer reach this session: the status must not show it. A grant
        // still awaited can no longer come either.
        if (deps_->status)
            deps_->status->update([](Status& s) {
                s.job.reset();
                s.grant_awaited_until.reset();
                s.benchmark_taken = false;
                s.benchmarks_queued = 0;
            });
        // Closing comes first: it releases a reader or a job blocked in push(), and makes ticks
        // from helpers that have not yet seen their cancellation harmless.
        inbox_->close();
        helpers_.cancel_all();
        ws_->abort();
        co_return end;
    }

private:
    using Body = std::variant<pb::ServerBody, SessionEnd, std::monostate>;  // monostate: timed out


    // Session timers are multiples of deps_->second, so changing that one value scales the
    // time-outs, heartbeats, pings and watchdog together.
    std::chrono::milliseconds seconds(std::uint64_t n) const { return deps_->second * static_cast<std::int64_t>(n); }

    // A frame from the reader: a body, an end, or nothing (skipped).
    std::optional<std::variant<pb::ServerBody, SessionEnd>> take_frame(Incoming& in) {
        // Shared by the handshake and the main loop. One decoder serves the whole connection, so
        // each binary frame must pass through here exactly once and in arrival order.
        switch (in.kind) {
            case Incoming::Kind::closed: return SessionEnd::reconnect();
            case Incoming::Kind::error: return SessionEnd::protocol_error("websocket: " + in.error);
            case Incoming::Kind::text: return SessionEnd::protocol_error("text frame");
            // The same refusal as a frame the decoder finds too long.
            case Incoming::Kind::too_large:
                return SessionEnd::protocol_error(quor_proto::Error::protocol("frame over 1 MiB").text());
            case Incoming::Kind::binary: break;
        }
        auto m = inbound_.decode(in.data);
        if (!m) return SessionEnd::protocol_error(m.error().text());
        // A message of an unknown kind decodes without a body. It is skipped instead of ending the
        // session, so the engine may send kinds this program does not know.
        if (!m->body) {
            log::get(log_module)->debug("ignoring unknown server message (seq {})", m->seq);
            return std::nullopt;
        }
        return std::move(*m->body);
    }

    // What a handshake wait makes of one inbox item: a body, an end, a
    // time-out (monostate), or nothing (read on).
    std::optional<Body> classify(Item& item, std::uint64_t gen) {
        if (auto* t = std::get_if<TickItem>(&item)) {
            // A tick of an earlier wait is passed over. The Challenge wait has gen 1; if the
            // Challenge comes after 9 of its 10 seconds, that timer fires one second into the
            // Welcome wait, which looks for gen 2.
            if (t->tick == Tick::timeout && t->gen == gen) return Body(std::monostate{});
            return std::nullopt;
        }
        auto* f = std::get_if<FrameItem>(&item);
        if (!f) return std::nullopt;
        auto got = take_frame(f->in);
        if (!got) return std::nullopt;
        if (auto* e = std::get_if<SessionEnd>(&*got)) return Body(std::move(*e));
        return Body(std::get<pb::ServerBody>(std::move(*got)));
    }

    // The next body within n protocol seconds (handshake only).
    asio::awaitable<Body> next_body_within(std::uint64_t n) {
        // One timer covers the whole call, so skipped frames do not extend the wait. The timer is
        // not stopped when a body arrives; its late tick is recognised by its gen here and ignored
        // by on_tick() in the main loop.
        const auto gen = ++timeout_gen_;
        helpers_.spawn(once_task(inbox_, {Tick::timeout, gen}, seconds(n)));
        std::optional<Body> out;
        while (!out) {
            Item item = co_await inbox_->pop();
            out = classify(item, gen);
        }
        co_return std::move(*out);
    }

    // The one place that encodes and writes a message. The session's coroutine alone calls it,
    // while jobs hand their messages over as events, so messages are written in the order they
    // were encoded. False means the write failed.
    asio::awaitable<bool> send(const pb::NodeBody& body) {
        auto bytes = outbound_.encode(body);
        auto r = co_await ws_->write(bytes);
        co_return r.ok();
    }

    // Asks the running jobs and the benchmark to stop, without waiting for them. The entries stay
    // in place: each piece of work removes its own when its finish event is handled, and until
    // then the device counts as busy. It may run more than once for the same job, for example at a
    // pause and again at the session's end.
    void fire_all() {
        for (auto& [id, fire] : jobs_)
            if (fire) fire();
        if (bench_ && *bench_) (*bench_)();
    }

    std::uint64_t server_now() const { return clock::server_now_ms(); }

    asio::awaitable<SessionEnd> handshake_and_loop() {
        // Challenge.
        auto first = co_await next_body_within(10);
        if (std::holds_alternative<std::monostate>(first)) co_return SessionEnd::protocol_error("no Challenge");
        if (auto* e = std::get_if<SessionEnd>(&first)) co_return std::move(*e);
        auto* challenge = std::get_if<pb::Challenge>(&std::get<pb::ServerBody>(first));
        if (!challenge) co_return SessionEnd::protocol_error("expected Challenge");
        if (challenge->protocol_version != subprotocol) co_return SessionEnd::of(SessionEnd::Kind::update_required);
        // Must come before build_hello(), which stamps the claims with the server clock.
        const auto offset = clock::observe(challenge->server_time_ms);
        if (deps_->status) deps_->status->update([&](Status& s) { s.clock_offset_s = clock::status_offset_s(offset); });
        // Tested before binding and signing, so a repeated nonce does not get a signature.
        if (auto ok = deps_->challenge_nonces->check(challenge->nonce); !ok)
            co_return SessionEnd::protocol_error(ok.error());
        auto binding = session_binding(*ws_, challenge->nonce, edge_, false);
        if (!binding) co_return SessionEnd::protocol_error("exporter: " + binding.error());
        auto hello = build_hello(*deps_, challenge->nonce, *binding);
        if (!hello) co_return SessionEnd::protocol_error("hello: " + hello.error());
        pb::NodeBody hello_body(std::move(*hello));
        // A failed write is a lost connection and not a breach of the protocol, so the session may
        // be tried again.
        if (!co_await send(hello_body)) co_return SessionEnd::reconnect();

        // Welcome.
        pb::Welcome welcome;
        for (;;) {
            auto next = co_await next_body_within(10);
            if (std::holds_alternative<std::monostate>(next)) co_return SessionEnd::protocol_error("no Welcome");
            if (auto* e = std::get_if<SessionEnd>(&next)) co_return std::move(*e);
            auto& body = std::get<pb::ServerBody>(next);
            if (auto* err = std::get_if<pb::ServerError>(&body)) {
                // Code 2 ends the handshake at once, while other errors are read past.
                if (err->code == 2) {
                    // Shown by the session loop together with its wait.
                    co_return SessionEnd::of(SessionEnd::Kind::auth_failed);
                }
                // The next pass starts a fresh wait of 10 protocol seconds for the Welcome.
                continue;
            }
            if (auto* g = std::get_if<pb::Goodbye>(&body)) co_return goodbye_end(*g);
            auto* w = std::get_if<pb::Welcome>(&body);
            if (!w) co_return SessionEnd::protocol_error("expected Welcome");
            welcome = *w;
            break;
        }
        (void)clock::observe(welcome.server_time_ms);
        if (deps_->status) deps_->status->update([](Status& s) { s.mark_connected(); });
        log::get(log_module)->info("session {} established", welcome.session_id);

        // Keep-alive.
        const std::uint64_t hb = welcome.heartbeat_interval_s == 0 ? 30 : welcome.heartbeat_interval_s;
        // Pings go at least as often as heartbeats, and three ping periods of silence mean a dead
        // link. An interval of 30 gives a ping every 20 s and a limit of 60 s; an interval of 5
        // gives 5 s and 15 s. An interval of 0 is taken as 30.
        const std::uint64_t ping = std::max<std::uint64_t>(std::min<std::uint64_t>(hb, 20), 1);
        dead_after_s_ = 3 * ping;
        // Restarted before the watchdog is spawned, so its first deadline lies a full
        // dead_after_s_ ahead.
        last_rx_->store(steady_now());
        helpers_.spawn(ticker_task(inbox_, Tick::heartbeat, seconds(hb)));
        helpers_.spawn(ticker_task(inbox_, Tick::ping, seconds(ping)));
        helpers_.spawn(watchdog_task(inbox_, last_rx_, seconds(dead_after_s_)));
        const auto delay_ms = expiry_delay_ms(welcome.session_expires_ms, server_now());
        // Multiplied before it is divided, so whole milliseconds are kept. With a protocol second
        // of 1000 ms the result equals delay_ms.
        helpers_.spawn(once_task(inbox_, {Tick::expiry}, deps_->second * static_cast<std::int64_t>(delay_ms) / 1000));
        // The copied receiver keeps its mark of the last value seen, so a decision made since that
        // mark ticks at once instead of being missed.
        helpers_.spawn(watch_task<Decision>(inbox_, *deps_->decision, Tick::decision));
        // Unlike the decision, the current stop value is marked as seen first: a stop meant for an
        // earlier session is not acted on, and the next change is.
        auto stop = *deps_->session_stop;
        (void)stop.borrow_and_update();
        helpers_.spawn(watch_task<std::uint64_t>(inbox_, stop, Tick::stop));

        // work_ stays null without a factory; on_body() then declines every offer with reason 6.
        if (deps_->make_work) work_ = deps_->make_work(deps_);
        co_return co_await loop();
    }

    // Each item is handled to its end, writes included, before the next is popped. Handlers can
    // therefore change jobs_, bench_ and the queues across a co_await without another handler
    // coming between.
    asio::awaitable<SessionEnd> loop() {
        for (;;) {
            Item item = co_await inbox_->pop();
            std::optional<SessionEnd> end;
            if (auto* f = std::get_if<FrameItem>(&item)) {
                auto got = take_frame(f->in);
                if (!got) continue;
                if (auto* e = std::get_if<SessionEnd>(&*got)) {
                    // An end that comes from the frame itself has passed through no handler, so
                    // the work is pre-empted here; the handlers do it themselves before they
                    // return an end.
                    fire_all();
                    co_return std::move(*e);
                }
                pb::ServerBody body = std::get<pb::ServerBody>(std::move(*got));
                end = co_await on_body(body);
            } else if (auto* ev = std::get_if<Event>(&item)) {
                end = co_await on_event(*ev);
            } else {
                end = co_await on_tick(std::get<TickItem>(item));
            }
            if (end) co_return std::move(*end);
        }
    }

    asio::awaitable<std::optional<SessionEnd>> on_tick(TickItem t) {
        switch (t.tick) {
            case Tick::heartbeat: {
                // The heartbeat also serves as the clock for work that has run out of time: the
                // sweep and the overdue offers come before the message, so it reports the state
                // after them.
                if (work_) work_->sweep(server_now());
                // A benchmark held by an offer whose grant never came starts now.
                forget_overdue_offers();
                start_queued_bench();
                pb::NodeBody hb(heartbeat(*deps_, !jobs_.empty()));
                if (!co_await send(hb)) {
                    fire_all();
                    co_return SessionEnd::reconnect();
                }
                break;
            }
            case Tick::ping: {
                auto pinged = co_await ws_->ping();
                if (!pinged.ok()) {
                    fire_all();
                    co_return SessionEnd::reconnect();
                }
                break;
            }
            case Tick::dead_link:
                log::get(log_module)->warn(
                    "no frame from the hub for {}s: connection presumed dead, reconnecting", dead_after_s_);
                fire_all();
                co_return SessionEnd::reconnect();
            // The connection is given up on purpose before the engine's expiry, with a delay of 0.
            case Tick::expiry: fire_all(); co_return SessionEnd::reconnect(0);
            case Tick::decision: {
                const Decision d = deps_->decision->borrow();
                // A pause that lets running work finish skips this, but the heartbeat below goes
                // out for every decision. Its result is ignored: on a broken stream the next ping
                // or heartbeat fails and ends the session.
                if (d.pause && pauses_running_work(*d.pause)) fire_all();
                pb::NodeBody update(heartbeat(*deps_, !jobs_.empty()));
                (void)co_await send(update);
                break;
            }
            // The work is told to stop before the close is awaited, so a slow close does not keep
            // it running.
            case Tick::stop:
                fire_all();
                co_await ws_->close();
                co_return SessionEnd::of(SessionEnd::Kind::stopped);
            // A handshake timer that fired after its wait was over.
            case Tick::timeout: break;
        }
        co_return std::nullopt;
    }

    EventSender sender() const { return EventSender(inbox_); }

    // The latest deadline of the accepted offers still waiting for a grant.
    std::optional<std::uint64_t> grant_awaited_until() const {
        // Takes the latest deadline of all entries: 1,000 and 5,000 give 5,000. An empty map gives
        // no value, which the status shows as nothing awaited.
        std::optional<std::uint64_t> until;
        for (const auto& [id, deadline] : awaiting_grant_) until = std::max(until.value_or(0), deadline);
        return until;
    }
    // Whether an accepted offer still waits for its grant at server time now.
    bool grant_awaited(std::uint64_t now) const {
        // Decided by the clock and not by the map's size, so an offer past its deadline stops
        // holding the device even before it is forgotten.
        return std::any_of(awaiting_grant_.begin(), awaiting_grant_.end(),
                           [now](const auto& entry) { return jobs::awaits_grant(entry.second, now); });
    }
    void publish_awaited() {
        const auto until = grant_awaited_until();
        if (deps_->status) deps_->status->update([until](Status& s) { s.grant_awaited_until = until; });
    }
    // An offer is to be accepted: its grant is awaited until its deadline,
    // shown in the same change of the status that finds quor-core not handing
    // its place to a new program; false while it does (the offer is then
    // declined as busy). Offers whose deadline passed are forgotten on the way.
    bool await_grant(const std::string& job_id, std::uint64_t deadline) {
        // Done first, so that a deadline already past does not enter the maximum below.
        forget_overdue_offers();
        const auto until = std::max(grant_awaited_until().value_or(0), deadline);
        const auto taken = [until](Status& s) {
            if (s.handing_over) return false;
            s.grant_awaited_until = until;
            return true;
        };
        // Asked before the map changes: a refusal leaves no entry to undo. Without a status object
        // there is nobody to refuse.
        if (deps_->status && !deps_->status->update(taken)) return false;
        awaiting_grant_[job_id] = deadline;
        return true;
    }
    // Forgets the accepted offers whose deadline passed without a grant.
    void forget_overdue_offers() {
        const auto now = server_now();
        const auto overdue = [now](const auto& entry) { return !jobs::awaits_grant(entry.second, now); };
        // The status is touched only when an entry went, so repeated calls cost its readers
        // nothing.
        if (std::erase_if(awaiting_grant_, overdue) > 0) publish_awaited();
    }
    // A grant came and was refused, or the offer was withdrawn: a benchmark
    // that waited for it may start.
    void grant_settled(const std::string& job_id) {
        // An id that is not listed changes nothing here. The attempt below is harmless too, since
        // it starts a benchmark only on an idle device.
        if (awaiting_grant_.erase(job_id) > 0) publish_awaited();
        start_queued_bench();
    }

    // Starts a benchmark, shown in the same change of the status that finds
    // quor-core not handing its place to a new program, with `queued` offers
    // left in the queue; false while it hands over.
    bool start_bench(const pb::BenchmarkOffer& offer, std::size_t queued) {
        if (!work_) return true;
        const auto taken = [queued](Status& s) {
            if (s.handing_over) return false;
            s.benchmark_taken = true;
            s.benchmarks_queued = queued;
            return true;
        };
        if (deps_->status && !deps_->status->update(taken)) return false;
        // Started after the status shows it as taken, so a program about to take over cannot see
        // an idle agent in between.
        bench_ = work_->start_bench(offer, sender());
        return true;
    }

    // Queues a benchmark offer behind the work in progress; the queue counts
    // as work, decided in the same change of the status that finds quor-core
    // not handing its place to a new program. False while it hands over or
    // when the queue is full: the offer is to be declined.
    bool queue_bench(const pb::BenchmarkOffer& offer) {
        if (bench_queue_.size() >= bench_queue_cap) return false;
        // Counts the offer that is about to be added: with 3 waiting the status shows 4, and the
        // push then makes it so.
        const auto queued = bench_queue_.size() + 1;
        const auto taken = [queued](Status& s) {
            if (s.handing_over) return false;
            s.benchmarks_queued = queued;
            return true;
        };
        if (deps_->status && !deps_->status->update(taken)) return false;
        bench_queue_.push_back(offer);
        return true;
    }

    // Nothing runs and no accepted offer waits for its grant.
    bool idle() const { return jobs_.empty() && !bench_ && !grant_awaited(server_now()); }

    void start_queued_bench() {
        // The front offer leaves the queue only after it has started, so it keeps its place while
        // the agent hands over. The count given is what remains: with 2 waiting, 1 is shown. This
        // is called wherever the device may have become free.
        if (idle() && !bench_queue_.empty() && start_bench(bench_queue_.front(), bench_queue_.size() - 1))
            bench_queue_.pop_front();
    }

    // Work is shown until its last message was handed to the stream: a new
    // program started before that would never send it.
    void show_bench_ended() {
        if (deps_->status) deps_->status->update([](Status& s) { s.benchmark_taken = false; });
    }
    void show_job_ended() {
        // Another job still listed keeps the status as it is.
        if (deps_->status && jobs_.empty()) deps_->status->update([](Status& s) { s.job.reset(); });
    }

    asio::awaitable<std::optional<SessionEnd>> on_event(Event& ev) {
        if (auto* s = std::get_if<SendEvent>(&ev)) {
            (void)co_await send(s->message);
            co_return std::nullopt;
        }
        if (auto* b = std::get_if<BenchFinished>(&ev)) {
            // Cleared before the awaited send, so a pre-emption from here on does not call into a
            // benchmark that has finished.
            bench_.reset();
            if (b->message) (void)co_await send(*b->message);
            // Must come before the next benchmark starts: the other way round it would clear the
            // flag the new one had just set.
            show_bench_ended();
            start_queued_bench();
            co_return std::nullopt;
        }
        auto& j = std::get<JobFinished>(ev);
        jobs_.erase(j.job_id);
        if (deps_->worked_ms) deps_->worked_ms->fetch_add(j.elapsed_ms);
        // A revoked job's outcome is dropped: it is neither sent, counted, nor passed to work_.
        // The time it ran was added above all the same.
        if (!revoked_.contains(j.job_id)) {
            const bool result = std::holds_alternative<pb::JobResult>(j.message);
            if (work_) {
                if (result) {
                    work_->on_result_sent(j.job_id);
                } else {
                    work_->on_abandon(j.job_id);
                }
            }
            if (deps_->status)
                deps_->status->update([result](Status& s) { ++(result ? s.jobs_completed : s.jobs_abandoned); });
            // The counters and work_ are updated before this write, so a failed write ends the
            // session with the job already recorded.
            if (!co_await send(j.message)) {
                show_job_ended();
                fire_all();
                co_return SessionEnd::reconnect();
            }
        }
        show_job_ended();
        start_queued_bench();
        co_return std::nullopt;
    }

    // Gives 0 to accept, else the code for the Decline. The first ground that applies is the one
    // reported: a pause, then a busy device, a missing model, and last a deadline already past.
    std::int32_t decline_reason(const pb::Offer& offer, std::uint64_t now) {
        const Decision d = deps_->decision->borrow();
        if (d.pause) {
            switch (*d.pause) {
                case PauseReason::on_battery:
                case PauseReason::battery_low: return 5;
                case PauseReason::thermal: return 3;
                default: return 4;
            }
        }
        // One job at a time: an accepted offer holds the device until its
        // grant, refusal, withdrawal or deadline, as a running job does.
        if (!jobs_.empty() || bench_ || grant_awaited(now)) return 1;
        if (!deps_->registry || !deps_->registry->get(offer.model_hash)) return 2;
        // Clamped before the cast: a deadline of -1 becomes 0 and counts as past, where a plain
        // cast would place it in the far future.
        if (static_cast<std::uint64_t>(std::max<std::int64_t>(offer.deadline_ms, 0)) <= now) return 6;
        return 0;
    }

    asio::awaitable<std::optional<SessionEnd>> on_body(pb::ServerBody& body) {
        auto log = log::get(log_module);
        if (auto* offer = std::get_if<pb::Offer>(&body)) {
            const std::string job_id = offer->job_id;
            const auto now = server_now();
            // The work's own records see the offer first. One they refuse is declined without
            // looking at the device's state.
            if (!work_ || !work_->on_offer(*offer, now)) {
                pb::NodeBody decline(pb::Decline{job_id, 6});
                (void)co_await send(decline);
                co_return std::nullopt;
            }
            auto reason = decline_reason(*offer, now);
            // Work from now on, shown before the engine can grant it; while
            // quor-core hands its place to a new program, busy.
            const auto deadline = static_cast<std::uint64_t>(std::max<std::int64_t>(offer->deadline_ms, 0));
            // Registered before the Accept is written, because the grant may follow it at once. A
            // refusal turns the answer into a decline as busy.
            if (reason == 0 && !await_grant(job_id, deadline)) reason = 1;
            bool sent = true;
            if (reason == 0) {
                pb::NodeBody accept(pb::Accept{job_id});
                // Asked again with a fresh time. On a refusal no Accept is sent, and
                // grant_settled() takes back the entry made just above.
                if (work_->accept(job_id, server_now())) {
                    sent = co_await send(accept);
                } else {
                    grant_settled(job_id);
                }
            } else if (work_->decline(job_id, reason)) {
                pb::NodeBody decline(pb::Decline{job_id, reason});
                sent = co_await send(decline);
            }
            // sent stays true in the branches that had nothing to write, so the session ends here
            // on a failed write alone.
            if (!sent) {
                fire_all();
                co_return SessionEnd::reconnect();
            }
        } else if (auto* grant = std::get_if<pb::LeaseGrant>(&body)) {
            if (!work_) co_return std::nullopt;
            auto r = work_->on_lease_grant(*grant, server_now());
            if (!r) {
                // A refused grant frees the device first; only an invalid lease is then answered
                // with an Abandon, other refusals are just logged.
                grant_settled(grant->job_id);
                if (r.error().lease_invalid) {
                    log->warn("lease envelope rejected for {}: {}", grant->job_id, r.error().text);
                    pb::NodeBody abandon(pb::Abandon{grant->job_id, grant->lease_id, 5});
                    (void)co_await send(abandon);
                } else {
                    log->warn("ignoring lease grant (no input fetched): {}", r.error().text);
                }
                co_return std::nullopt;
            }
            const auto since = server_now();
            // Erased before the deadline is worked out, so this job no longer counts, but not yet
            // published: the status change below does that together with the job's start.
            awaiting_grant_.erase(grant->job_id);
            const auto until = grant_awaited_until();
            // The job and the grant no longer awaited in one change: the
            // status never shows the agent idle in between. While quor-core
            // hands its place to a new program (its wait for the grant ended
            // by the clock) the job does not start: the engine hears so at once.
            const auto started = [&](Status& s) {
                // Set before the test, so the wait for this grant disappears from the status even
                // when the job does not start.
                s.grant_awaited_until = until;
                if (s.handing_over) {
                    ++s.jobs_abandoned;
                    return false;
                }
                s.job = std::make_pair(r->model_id, since);
                return true;
            };
            if (deps_->status && !deps_->status->update(started)) {
                log->info("not starting job {}: quor-core is handing its place to a new program", grant->job_id);
                work_->on_abandon(grant->job_id);
                pb::NodeBody abandon(pb::Abandon{grant->job_id, grant->lease_id, 1});
                (void)co_await send(abandon);
                start_queued_bench();
                co_return std::nullopt;
            }
            // The job may finish before this assignment is done. Its JobFinished then waits in the
            // inbox until this handler returns, so it finds the entry to erase.
            jobs_[grant->job_id] = work_->start_job(grant->job_id, sender());
        } else if (auto* rev = std::get_if<pb::LeaseRevoked>(&body)) {
            if (work_ && work_->on_revoked(*rev)) {
                grant_settled(rev->job_id);
                // Remembered before the job is told to stop, so on_event() drops its outcome. The
                // entry in jobs_ stays until the job has really ended, and the device is busy
                // until then.
                revoked_.insert(rev->job_id);
                if (auto it = jobs_.find(rev->job_id); it != jobs_.end() && it->second) it->second();
            }
        } else if (auto* receipt = std::get_if<pb::ResultReceipt>(&body)) {
            if (work_) work_->on_receipt(*receipt);
        } else if (auto* bo = std::get_if<pb::BenchmarkOffer>(&body)) {
            // Behind a job, a benchmark or an offer awaiting its grant, it
            // waits in the queue; with the queue full, or while quor-core
            // hands its place to a new program, it is declined as busy.
            const bool started = idle() && start_bench(*bo, bench_queue_.size());
            if (!started && !queue_bench(*bo)) {
                pb::NodeBody busy(pb::BenchmarkDecline{bo->benchmark_id, false, 1});
                (void)co_await send(busy);
            }
        } else if (auto* br = std::get_if<pb::BenchmarkReceipt>(&body)) {
            if (br->status == 1) {
                if (deps_->status)
                    deps_->status->update([&](Status& s) {
                        // A receipt for an earlier benchmark must not mark the one now shown, so
                        // the ids have to match.
                        if (s.benchmark && s.benchmark->benchmark_id == br->benchmark_id) s.benchmark->state = "received";
                    });
                if (deps_->on_bench_received) deps_->on_bench_received(br->benchmark_id);
            }
        } else if (auto* hint = std::get_if<pb::ModelHint>(&body)) {
            // Caching a model can take long, so it runs beside the session instead of holding up
            // the loop. It needs all three parts of Deps; without one the hint is ignored.
            if (deps_->registry && deps_->fetcher && deps_->keyset)
                spawn_detached(ex_, model_hint_task(*hint, deps_, sender()));
        } else if (auto* err = std::get_if<pb::ServerError>(&body)) {
            log->warn("server error {}: {}", err->code, err->message);
        } else if (auto* g = std::get_if<pb::Goodbye>(&body)) {
            fire_all();
            co_return goodbye_end(*g);
        } else if (auto* notice = std::get_if<pb::AccountNotice>(&body)) {
            log->info("account notice {}", notice->kind);
            if (deps_->status)
                deps_->status->update([&](Status& s) { s.notices.apply(static_cast<std::uint32_t>(notice->kind)); });
        } else {
            fire_all();
            co_return SessionEnd::protocol_error("handshake message mid-session");
        }
        co_return std::nullopt;
    }

    std::shared_ptr<EngineStream> ws_;
    std::shared_ptr<const Deps> deps_;
    std::optional<EdgeBinding> edge_;
    asio::any_io_executor ex_;
    // Created before the inbox and the stamp, yet it uses neither: each helper task holds its own
    // shared_ptr to what it needs.
    Helpers helpers_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<std::atomic<SteadyNs>> last_rx_;
    quor_proto::frame::Inbound inbound_{1};
    quor_proto::frame::Outbound outbound_{1};
    // Raised before each handshake wait, so the first wait has gen 1 and the 0 of ordinary ticks
    // belongs to none.
    std::uint64_t timeout_gen_ = 0;
    std::uint64_t dead_after_s_ = 0;
    // Null during the handshake and, without a factory, for the whole session, so each use tests
    // it first.
    std::unique_ptr<Work> work_;
    // Pre-emption per running job (a job finishing clears only its own entry).
    std::map<std::string, FireFn> jobs_;
    // A value means that a benchmark runs; the function inside may still be empty, so both are
    // tested before a call.
    std::optional<FireFn> bench_;
    std::deque<pb::BenchmarkOffer> bench_queue_;
    // Ids stay until the session ends, because a job's finish event can come well after its
    // revocation.
    std::set<std::string> revoked_;
    // Accepted offers waiting for their grants: job id, offer deadline (server ms).
    std::map<std::string, std::uint64_t> awaiting_grant_;
};

}  // namespace

// The session lives in this coroutine's frame and works on the caller's executor. Its helpers hold
// shared pieces and not the session itself, so it can be destroyed here while some of them are
// still ending.
asio::awaitable<SessionEnd> run(std::shared_ptr<EngineStream> ws, std::shared_ptr<const Deps> deps,
                                std::optional<EdgeBinding> edge) {
    auto ex = co_await asio::this_coro::executor;
    Session s(std::move(ws), std::move(deps), std::move(edge), ex);
    co_return co_await s.run();
}

}  // namespace quor_core::session
