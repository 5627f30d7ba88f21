// The agent's background loops: Agent::run and the governor loop.

#include <time.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <tuple>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agent.h"
#include "core/clock.h"
#include "core/log.h"

namespace quor_core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* module = "quor_core::agent";
constexpr std::chrono::milliseconds governor_tick_period{500};
// How long a stop waits for the loops to end (they end at their next wait).
constexpr std::chrono::seconds loops_stop_limit{10};
}  // namespace

namespace agent {

std::uint64_t local_day_at(std::uint64_t now_ms, std::uint16_t minute_of_day) {
    const std::uint64_t minutes = now_ms / 60'000;
    return minutes < minute_of_day ? 0 : (minutes - minute_of_day) / 1440;
}

LocalTime local_time_now() {
    LocalTime t;
    t.now_ms = clock::local_now_ms();
    const time_t secs = static_cast<time_t>(t.now_ms / 1000);
    tm local{};
    if (::localtime_r(&secs, &local) == nullptr) return t;
    t.minute_of_day = static_cast<std::uint16_t>(local.tm_hour * 60 + local.tm_min);
    t.weekday = static_cast<std::uint8_t>((local.tm_wday + 6) % 7);  // tm counts from Sunday
    t.day = local_day_at(t.now_ms, t.minute_of_day);
    return t;
}

std::uint64_t local_day() { return local_time_now().day; }

}  // namespace agent

namespace {

// Moves secs of work into the day's count at local day `day` (a new day
// starts from them alone). True when work was counted and the day's worked
// whole minutes changed: worked time grows no faster than time passes, so
// this holds at most once a minute, and never while nothing is counted.
bool add_worked(State& s, std::uint64_t day, std::uint64_t secs) {
    const std::uint64_t before = s.worked_day == day ? s.worked_today_s : 0;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    s.worked_day = day;
    s.worked_today_s = before > max - secs ? max : before + secs;
    return secs > 0 && before / 60 != s.worked_today_s / 60;
}

}  // namespace

std::uint64_t Agent::count_worked(const LocalTime& now, bool save) {
    bool minute_passed = false;
    bool unsaved = false;
    const std::uint64_t worked_today = with_state([&](State& s) noexcept {
        // Whole seconds only: the milliseconds below a second stay in the
        // count for a later tick, so that many short jobs add up. Job ends
        // only add to the count, so taking what was read cannot go below 0.
        const std::uint64_t secs = worked_ms_->load() / 1000;
        worked_ms_->fetch_sub(secs * 1000);
        minute_passed = add_worked(s, now.day, secs);
        if (secs > 0) worked_copy_ = copies_ + 1;
        unsaved = writer_.written() < worked_copy_;
        return s.worked_today_s;
    });
    if (save) {
        // The stop: after this the process ends, so the newest state goes to
        // disk now, after any save still under way.
        if (unsaved || !writer_.settled()) std::ignore = save_copy(state_copy());  // a failure is logged there
    } else if (minute_passed) {
        // Saved as the minutes go by, so that however the process ends at
        // most a minute of the day's work is forgotten and a daily cap still
        // binds after a restart; the governor does not wait for the disk.
        save_soon();
    }
    return worked_today;
}

void Agent::keep_worked_time() { std::ignore = count_worked(agent::local_time_now(), true); }

Decision Agent::governor_tick(Governor& governor, const LocalTime& now) {
    const quor::platform::Readings readings = platform_->read();
    const std::uint64_t worked_today = count_worked(now, false);
    const Settings settings = settings_tx_.borrow();
    const GovernorInputs inputs =
        inputs_from(readings, now.now_ms, worked_today, now.minute_of_day, now.weekday);
    const Decision decision = governor.decide(settings, inputs);
    const bool changed = decision_tx_.send_if_modified([&](Decision& current) {
        if (current == decision) return false;
        current = decision;
        return true;
    });
    if (changed) log::get(module)->info("governor: {}", decision.debug_text());
    status_->update([&](Status& s) noexcept { s.decision = decision; });
    return decision;
}

asio::awaitable<void> Agent::governor_loop(std::shared_ptr<Agent> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Governor governor;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        std::ignore = self->governor_tick(governor, agent::local_time_now());
        // A tick that comes late is followed at once by the ones missed.
        next += governor_tick_period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Agent::session_loop and Agent::hw_report_loop live in session_loop.cpp.

asio::awaitable<void> Agent::run(std::shared_ptr<Agent> self) {
    // Each loop is its own task on its own strand; none of them ends on its
    // own, and how one ended does not matter here.
    struct Joined {
        std::atomic<int> running{3};
        rt::WaitList ended;
    };
    auto joined = std::make_shared<Joined>();
    auto on_end = [joined](std::exception_ptr) {
        if (joined->running.fetch_sub(1) == 1) joined->ended.wake_all();
    };
    auto ex = co_await asio::this_coro::executor;
    // The registration resume runs first and is not waited for.
    rt::spawn(ex, resume_enrollment(self), asio::detached);
    const rt::TaskHandle loops[] = {rt::spawn_cancellable(ex, governor_loop(self), on_end),
                                    rt::spawn_cancellable(ex, session_loop(self), on_end),
                                    rt::spawn_cancellable(ex, hw_report_loop(self), on_end)};
    const std::function<bool()> all_ended = [joined] { return joined->running.load() == 0; };
    bool stopping = false;
    try {
        co_await joined->ended.wait(all_ended);
    } catch (const boost::system::system_error&) {
        stopping = true;  // cancelled: the agent stops
    }
    if (!stopping) co_return;
    // The loops stop before this returns, so that whatever they count (a
    // job's worked time) comes before what the caller saves next.
    co_await asio::this_coro::reset_cancellation_state();
    for (const auto& loop : loops) loop.cancel();
    auto ended = joined->ended.wait(all_ended);
    auto bounded = co_await (std::move(ended) || rt::sleep_for(loops_stop_limit));
    if (bounded.index() == 1)
        log::get(module)->warn("the agent's loops did not stop within {} s", loops_stop_limit.count());
}

}  // namespace quor_core
