#include "core/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/runtime.h"
#include "core/runner_client.h"
#include "proto/keys.h"
#include "await_now.h"
#include "fake_tpm_key.h"
#include "held_sync.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;

// A platform whose readings the test sets; no GPU.
struct TestPlatform {
    std::shared_ptr<quor::platform::Readings> readings = std::make_shared<quor::platform::Readings>();
    Platform platform() const {
        auto r = readings;
        return Platform{[r] { return *r; },
                        [] { return quor_proto::HwClaims{"linux", "x86_64", "x86_64", 2048, {}, {}, {}, "quortensor-cpu"}; }};
    }
};

class AgentDir : public TempDir {
protected:
    std::shared_ptr<Agent> make() {
        auto a = Agent::with_platform(dir_ / "data", Config::defaults(), platform_.platform());
        EXPECT_TRUE(a) << (a ? "" : a.error());
        return a ? *a : nullptr;
    }
    Settings on_disk() { return State::load(dir_ / "data").settings; }
    TestPlatform platform_;
};

TEST(Agent, InitialConnection) {
    State registered;
    registered.device_id = "d";
    registered.device_key_id = "dk_1";
    State signed_in;
    signed_in.refresh_token_sealed = "sealed1:x";
    State both = registered;
    both.refresh_token_sealed = "sealed1:x";
    EXPECT_EQ(initial_connection(registered, "dk_1"), ConnectionState::connecting);
    EXPECT_EQ(initial_connection(both, "dk_2"), ConnectionState::not_enrolled);  // the key changed
    EXPECT_EQ(initial_connection(registered, "dk_2"), ConnectionState::not_signed_in);
    EXPECT_EQ(initial_connection(signed_in, "dk_1"), ConnectionState::not_enrolled);
    EXPECT_EQ(initial_connection(State{}, std::nullopt), ConnectionState::not_signed_in);
}

TEST_F(AgentDir, SetSettingsClampsStoresSavesAndPublishes) {
    auto agent = make();
    auto rx = agent->settings_channel().subscribe();
    Settings wanted;
    wanted.temp_cap_c = 95;
    wanted.idle_minutes = 0;
    const Settings stored = await_now(agent->set_settings(wanted));
    EXPECT_EQ(stored.temp_cap_c, 85);
    EXPECT_EQ(stored.idle_minutes, 1u);
    EXPECT_EQ(agent->settings(), stored);
    EXPECT_EQ(on_disk(), stored);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), stored);
}

TEST_F(AgentDir, ChangesFromTheControlInterface) {
    auto agent = make();
    await_now(agent->pause(Json::parse(R"({"minutes":60})")));
    auto r = await_now(agent->replace_settings(Json::parse(R"({"mode":"always_on"})")));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->paused_until_ms);  // a whole new record: the pause ends
    EXPECT_EQ(r->mode, Mode::always_on);
    auto bad = await_now(agent->replace_settings(Json::parse(R"({"mode":"turbo"})")));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("bad settings: ")) << bad.error();
    EXPECT_NE(bad.error().find("`idle_only`, `scheduled`, `always_on`"), std::string::npos);
    EXPECT_EQ(agent->settings().mode, Mode::always_on);
    EXPECT_FALSE(await_now(agent->benchmark_now(Json::parse(R"({"enabled":false})"))).benchmark_now);
    EXPECT_TRUE(await_now(agent->pause(nullptr)).paused_until_ms);
    EXPECT_FALSE(await_now(agent->resume()).paused_until_ms);
    EXPECT_EQ(on_disk(), agent->settings());
}

TEST_F(AgentDir, LoadedSettingsStayUnclampedUntilTheNextChange) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "state.json") << R"({"settings":{"power_pct":0}})";
    auto agent = make();
    EXPECT_EQ(agent->settings().power_pct, 0);
    EXPECT_EQ(agent->settings_channel().borrow().power_pct, 0);
    EXPECT_EQ(await_now(agent->resume()).power_pct, 10);
}

TEST_F(AgentDir, ConcurrentChangesLeaveFileAndChannelAgreeing) {
    auto agent = make();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([agent, t] {
            for (int i = 0; i < 15; ++i) {
                switch ((t + i) % 3) {
                    case 0: {
                        Settings s;
                        s.power_pct = static_cast<std::uint8_t>(10 + t * 20 + i);
                        await_now(agent->set_settings(s));
                        break;
                    }
                    case 1: await_now(agent->pause(Json{{"minutes", t * 100 + i}})); break;
                    default: await_now(agent->benchmark_now(Json{{"enabled", i % 2 == 0}})); break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const Settings final = agent->settings();
    EXPECT_EQ(agent->settings_channel().borrow(), final);
    EXPECT_EQ(on_disk(), final);
}

TEST_F(AgentDir, FailedSaveIsLogged) {
    auto agent = make();
    fs::create_directory(dir_ / "data" / "state.json.tmp");
    LogCapture logs;
    EXPECT_FALSE(await_now(agent->save()));
    EXPECT_EQ(logs.count("error quor_core::agent: saving state: "), 1) << logs.text();
    // The change itself stands and is published.
    EXPECT_EQ(await_now(agent->resume()), agent->settings_channel().borrow());
}


TEST_F(AgentDir, FreshSnapshot) {
    auto agent = make();
    Config c = Config::defaults();
    const std::string web = c.web_url;
    Json want = Json::parse(R"({
      "version": "0.2.1",
      "build": {"dev_build": false, "info": "BRELO-BUILD-INFO dev-trust=no channel=release"},
      "status": {"connection": "not_signed_in", "decision": {"state": "pause", "reason": "user_active"},
                 "job": null, "jobs_completed": 0, "jobs_abandoned": 0, "benchmark": null, "sandbox": null,
                 "last_error": null, "reconnect_in_s": null, "reconnect_attempts": 0,
                 "notices": {"paused_by": null, "recovery_in_progress": false, "reverify_required": false},
                 "clock_offset_s": null, "backend": null},
      "signed_in": false, "device_id": null, "trust_ceiling": null, "key_storage": "software_dev",
      "settings": {"mode": "idle_only", "idle_minutes": 10, "temp_cap_c": 80, "power_pct": 100,
                   "never_on_battery": false, "pause_in_fullscreen": true, "schedule": [],
                   "daily_cap_hours": null, "paused_until_ms": null, "benchmark_now": true},
      "worked_today_s": 0, "performance": [], "signin": {"state": "idle"}, "hw_consent": null,
      "hardware": {"os": "linux", "arch": "x86_64", "cpu": "x86_64", "ram_mb": 2048, "gpu": null, "vram_mb": null}
    })");
    want["links"] = Json{{"wallet", web + "/app/wallet"}, {"verify", web + "/app/wallet"}, {"dashboard", web + "/app"},
                         {"devices", web + "/app/devices"}, {"recover", web + "/recover"}, {"earn", web + "/earn"},
                         {"trust", web + "/trust"}, {"contributor_agreement", web + "/legal/contributor-agreement"},
                         {"acceptable_use", web + "/legal/acceptable-use"}};
    const Json got = agent->snapshot();
    EXPECT_EQ(got, want) << got.dump(2);
    // Keys come out in ascending byte order.
    EXPECT_EQ(got.dump().substr(0, 40), R"({"build":{"dev_build":false,"info":"BREL)");
}

// The state file names a device whose key id is not this key's.
TEST_F(AgentDir, KeyMismatchCountsAsUnregistered) {
    fs::create_directories(dir_ / "data");
    const std::string text =
        R"({"device_id":"5b0c3f0e-3c8e-4f55-9d8e-0d6b1f0f9a11","device_key_id":"dk_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
        R"("trust_ceiling":"standard","refresh_token_sealed":"cnQ="})";
    std::ofstream(dir_ / "data" / "state.json") << text;
    LogCapture logs;
    auto agent = make();
    EXPECT_EQ(logs.count("warning quor_core::agent: device key changed since enrollment: re-enrollment needed"), 1)
        << logs.text();
    EXPECT_EQ(agent->status().get().connection, ConnectionState::not_enrolled);
    EXPECT_FALSE(agent->device_id());
    const Json snap = agent->snapshot();
    EXPECT_TRUE(snap["device_id"].is_null());
    EXPECT_EQ(snap["trust_ceiling"], "standard");
    EXPECT_EQ(snap["signed_in"], true);
    EXPECT_EQ(read("data/state.json"), text);

    // With the key's own id the computer is registered.
    const std::string id = agent->key()->device_key_id();
    std::ofstream(dir_ / "data" / "state.json") << R"({"device_id":"d-1","device_key_id":")" + id + R"("})";
    auto registered = make();
    EXPECT_EQ(registered->status().get().connection, ConnectionState::connecting);
    EXPECT_EQ(registered->device_id(), "d-1");
}

TEST_F(AgentDir, SignOut) {
    auto agent = make();
    const std::string id = agent->key()->device_key_id();
    struct Case {
        const char* name;
        bool registered;
        ConnectionState after;
    };
    const Case cases[] = {
        {"signed in, not registered", false, ConnectionState::not_signed_in},
        {"registered", true, ConnectionState::connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent->with_state([&](State& s) noexcept {
            s.refresh_token_sealed = "sealed1:abc";
            if (c.registered) {
                s.device_id = "d-1";
                s.device_key_id = id;
            }
        });
        agent->status().update([](Status& s) noexcept { s.connection = ConnectionState::connected; });
        auto cancel = agent->enroll_cancel().subscribe();
        await_now(agent->sign_out());
        EXPECT_TRUE(cancel.has_changed());
        EXPECT_EQ(agent->status().get().connection, c.after);
        EXPECT_FALSE(State::load(dir_ / "data").refresh_token_sealed);
        EXPECT_EQ(agent->device_id().has_value(), c.registered);
        EXPECT_EQ(agent->key()->device_key_id(), id);
        EXPECT_EQ(agent->signin_json(), (Json{{"state", "idle"}}));
    }
}

// The fresh key is made first, in the rotation key file: when that fails
// nothing changes. Otherwise the identity is cleared and the fresh key used
// in one step, the old key destroyed after that, and the fresh key's file
// moved in its place; a pending key change goes with the identity.
TEST_F(AgentDir, WipeLocalIdentity) {
    auto agent = make();
    const std::string first = agent->key()->device_key_id();
    agent->with_state([&](State& s) noexcept {
        s.device_id = "d-1";
        s.device_key_id = first;
        s.trust_ceiling = "standard";
        s.refresh_token_sealed = "sealed1:abc";
        s.account_email = "a@example.org";
        s.hw_consent = HwConsent{true, "v", "h", 1};
        s.hw_report_last_sent_ms = 5;
        s.software_key = true;
        s.worked_today_s = 77;
        s.performance.push_back(MeasuredPerformance{"m", "b", Measured{"tok", 1.0, 1, {}}, 1, false});
    });
    std::ignore = await_now(agent->save());
    agent->status().update([](Status& s) noexcept {
        s.connection = ConnectionState::connected;
        s.notices.paused_by = "user";
        s.notices.reverify_required = true;
    });

    // No fresh key can be made (the rotation key file cannot be written):
    // nothing changes, on disk or in memory.
    const fs::path key_file = dir_ / "data" / identity::key_file;
    const fs::path rotating = dir_ / "data" / identity::rotating_key_file;
    fs::create_directories(rotating / "blocker");
    const std::string state_before = read("data/state.json");
    const std::string sealed = read("data/device-key.sealed");
    ASSERT_FALSE(await_now(agent->wipe_local_identity()));
    EXPECT_EQ(read("data/state.json"), state_before);
    EXPECT_EQ(read("data/device-key.sealed"), sealed);
    EXPECT_EQ(agent->device_id(), "d-1");
    EXPECT_EQ(agent->key()->device_key_id(), first);
    EXPECT_EQ(agent->status().get().connection, ConnectionState::connected);
    fs::remove_all(rotating);

    // A key change sent but not settled: its key file and its id.
    auto pending = identity::create_rotation_key(dir_ / "data");
    ASSERT_TRUE(pending) << pending.error();
    agent->with_state([&](State& s) noexcept { s.rotation_key_id = (*pending)->device_key_id(); });
    std::ignore = await_now(agent->save());

    const SharedKey old_key = agent->key();  // as a signer still holding it
    auto stop = agent->session_stop().subscribe();
    LogCapture logs;
    ASSERT_TRUE(await_now(agent->wipe_local_identity()));
    const std::string second = agent->key()->device_key_id();
    EXPECT_NE(second, first);
    EXPECT_EQ((*identity::open_existing(dir_ / "data"))->device_key_id(), second);
    // In use is the key read back from its own file, and no other key file is left.
    EXPECT_EQ(dynamic_cast<const SoftwareDeviceKey&>(*agent->key()).path(), key_file);
    EXPECT_FALSE(fs::exists(rotating));
    EXPECT_FALSE(old_key->sign_es256(quor_proto::Bytes{1, 2, 3})) << "the old key was not destroyed";
    EXPECT_TRUE(stop.has_changed());
    EXPECT_EQ(logs.count("info quor_core::agent: device removed: key and device-link token wiped"), 1);
    const State s = State::load(dir_ / "data");
    EXPECT_FALSE(s.device_id || s.device_key_id || s.trust_ceiling || s.refresh_token_sealed ||
                 s.hw_report_last_sent_ms || s.software_key || s.rotation_key_id);
    EXPECT_TRUE(s.performance.empty());
    EXPECT_EQ(s.account_email, "a@example.org");
    EXPECT_TRUE(s.hw_consent);
    EXPECT_EQ(s.worked_today_s, 77u);
    const Status st = agent->status().get();
    EXPECT_EQ(st.connection, ConnectionState::not_signed_in);
    EXPECT_EQ(st.notices, Notices{});
    // A second removal works too.
    ASSERT_TRUE(await_now(agent->wipe_local_identity()));
    EXPECT_NE(agent->key()->device_key_id(), second);
    EXPECT_FALSE(fs::exists(rotating));
}

TEST_F(AgentDir, WorkedTimeAcrossADayChange) {
    auto agent = make();
    Governor g;
    struct Step {
        std::uint64_t day;
        std::uint64_t add_ms;
        std::uint64_t want_s;
    };
    const Step steps[] = {
        {20'000, 1'999, 1},  // the 999 ms below a second wait for a later tick
        {20'000, 0, 1},
        {20'000, 2'500, 4},  // 999 + 2,500 ms: 3 s more, 499 ms wait
        {20'001, 1'000, 1},  // the new day starts with this tick's seconds alone
        {20'001, 999, 2},
    };
    for (const auto& st : steps) {
        agent->worked_ms().fetch_add(st.add_ms);
        std::ignore = agent->governor_tick(g, LocalTime{st.day * 86'400'000, st.day, 0, 0});
        const auto [day, secs] = agent->with_state([](State& s) noexcept { return std::pair(s.worked_day, s.worked_today_s); });
        EXPECT_EQ(day, st.day);
        EXPECT_EQ(secs, st.want_s) << "day " << st.day << " +" << st.add_ms;
        EXPECT_LT(agent->worked_ms().load(), 1'000u);
    }
}

// The state file gets the day's worked time whenever its whole minutes
// change, and only then: nothing is written while no work is counted.
TEST_F(AgentDir, WorkedMinutesReachTheStateFile) {
    auto agent = make();
    Governor g;
    const fs::path file = dir_ / "data" / "state.json";
    struct Step {
        std::uint64_t day;
        std::uint64_t add_ms;
        std::optional<std::uint64_t> saved_s;  // what the file holds after the tick, or no write
    };
    const Step steps[] = {
        {20'000, 0, std::nullopt},        // idle
        {20'000, 59'000, std::nullopt},   // 59 s: still minute 0
        {20'000, 999, std::nullopt},      // below a second: nothing counted
        {20'000, 1, 60},                  // minute 1 begins
        {20'000, 0, std::nullopt},        // idle again
        {20'000, 119'000, 179},           // minutes 1 to 2 in one job
        {20'001, 30'000, std::nullopt},   // a new day: 30 s, minute 0
        {20'001, 30'000, 60},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE("day " + std::to_string(st.day) + " +" + std::to_string(st.add_ms) + " ms");
        fs::remove(file);
        agent->worked_ms().fetch_add(st.add_ms);
        std::ignore = agent->governor_tick(g, LocalTime{st.day * 86'400'000, st.day, 0, 0});
        agent->drain_saves();
        ASSERT_EQ(fs::exists(file), st.saved_s.has_value());
        if (!st.saved_s) continue;
        const State saved = State::load(dir_ / "data");
        EXPECT_EQ(saved.worked_day, st.day);
        EXPECT_EQ(saved.worked_today_s, *st.saved_s);
    }
    // Before the program gives way to a new one, the count is saved whatever
    // its minutes, with the seconds not yet moved.
    fs::remove(file);
    agent->worked_ms().fetch_add(2'500);
    agent->keep_worked_time();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(State::load(dir_ / "data").worked_today_s, 2u);  // today is not the test's day 20,001
    EXPECT_LT(agent->worked_ms().load(), 1'000u);
    // Nothing counted since that save: the file is left as it is.
    fs::remove(file);
    agent->keep_worked_time();
    EXPECT_FALSE(fs::exists(file));
    // Seconds that a tick counted within the same minute are kept too.
    const LocalTime today = agent::local_time_now();
    agent->worked_ms().fetch_add(3'000);
    std::ignore = agent->governor_tick(g, today);
    agent->drain_saves();
    ASSERT_FALSE(fs::exists(file));
    agent->keep_worked_time();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(State::load(dir_ / "data").worked_today_s, 5u);
}

MeasuredPerformance measured(const char* model) {
    return MeasuredPerformance{model, "b1", Measured{"tok", 2.0, 3, {}}, 9, false};
}

// While a save waits for the disk, only its caller waits: the state lock and
// the settings lock guard memory alone, and the governor and the session
// hand their saves to the background.
TEST_F(AgentDir, ASaveWaitingForTheDiskHoldsUpOnlyItsCaller) {
    auto agent = make();
    Governor governor;
    const LocalTime now = agent::local_time_now();
    HeldSync disk;
    Settings first = agent->settings();
    first.idle_minutes = 30;
    auto saving = std::async(std::launch::async, [&] { return await_now(agent->set_settings(first)); });
    ASSERT_TRUE(disk.wait_entered(1));

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"the status snapshot", [&] { std::ignore = agent->snapshot(); }},
        {"settings.get", [&] { std::ignore = agent->settings(); }},
        {"a governor tick that counts a worked minute",
         [&] {
             agent->worked_ms().fetch_add(61'000);
             std::ignore = agent->governor_tick(governor, now);
         }},
        {"a benchmark measurement from the session", [&] { agent->record_performance({PerfUpdate::Measurement{measured("m1")}}); }},
        {"the device id (state, then key lock)", [&] { std::ignore = agent->device_id(); }},
    };
    std::vector<std::future<void>> running;  // joined after the disk is let go, whatever happened
    for (const auto& step : steps) {
        running.push_back(std::async(std::launch::async, step.run));
        EXPECT_TRUE(running.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready) << step.name;
    }
    // The next change is stored and published at once; its own save waits.
    auto pausing = std::async(std::launch::async, [&] { return await_now(agent->pause(Json::object())); });
    auto rx = agent->settings_channel().subscribe();
    const auto published = [&] { return rx.borrow().paused_until_ms.has_value(); };
    for (int i = 0; i < 1000 && !published(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(published());
    EXPECT_EQ(disk.entered(), 1);  // nothing more has reached the disk

    disk.release();  // before anything else that a fault could keep waiting
    EXPECT_EQ(saving.get().idle_minutes, 30u);
    const Settings paused = pausing.get();
    running.clear();
    agent->drain_saves();
    const State saved = State::load(dir_ / "data");
    EXPECT_EQ(saved.settings, paused);
    EXPECT_EQ(saved.settings.idle_minutes, 30u);
    EXPECT_EQ(saved.worked_today_s, 61u);
    ASSERT_EQ(saved.performance.size(), 1u);
    EXPECT_EQ(saved.performance[0].model_id, "m1");
}

// A change waiting for its save's flush holds no worker thread: on a runtime
// of one worker, two such changes (as from two control clients) and the
// other tasks go on, and each change completes once its save is on disk.
TEST_F(AgentDir, ChangesWaitingForTheDiskHoldNoWorker) {
    auto agent = make();
    HeldSync disk;
    // Should a save hold the worker, the disk is let go after a generous
    // while, so that the test ends and says so.
    std::promise<void> ended;
    auto safety = std::async(std::launch::async, [&disk, end = ended.get_future()] {
        std::ignore = end.wait_for(std::chrono::seconds(30));
        disk.release();
    });
    rt::Runtime runtime(1, 2);
    struct Seen {
        std::atomic<int> saved{0};
        bool entered = false;
        int saved_while_held = -1;
    };
    auto seen = std::make_shared<Seen>();
    const auto result = runtime.run([](std::shared_ptr<Agent> a, std::shared_ptr<Seen> s, HeldSync* held) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto change = [](std::shared_ptr<Agent> to, std::shared_ptr<Seen> count, std::uint32_t idle) -> asio::awaitable<void> {
            Settings wanted = to->settings();
            wanted.idle_minutes = idle;
            auto setting = to->set_settings(wanted);
            co_await std::move(setting);
            ++count->saved;
        };
        rt::spawn(ex, change(a, s, 30), asio::detached);
        rt::spawn(ex, change(a, s, 40), asio::detached);
        // The first save to reach the disk is held in its flush; the other
        // waits for that write to end.
        for (int i = 0; i < 2'000 && held->entered() < 1; ++i) co_await rt::sleep_for(std::chrono::milliseconds(5));
        s->entered = held->entered() >= 1;
        for (int i = 0; i < 10; ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
        std::ignore = a->snapshot();
        s->saved_while_held = s->saved.load();
        held->release();
        while (s->saved.load() < 2) co_await rt::sleep_for(std::chrono::milliseconds(1));
        co_return 0;
    }(agent, seen, &disk));
    ended.set_value();
    safety.wait();
    EXPECT_EQ(result, std::optional<int>(0));
    EXPECT_TRUE(seen->entered);
    EXPECT_EQ(seen->saved_while_held, 0) << "a change ended before its save, or the worker waited for the disk";
    EXPECT_EQ(on_disk().idle_minutes, agent->settings().idle_minutes);
}

// The stop's save comes after every save handed to the background, and
// writes the newest state: nothing counted or stored before the stop is lost.
TEST_F(AgentDir, TheStopsSaveWritesWhatTheBackgroundHasNotYet) {
    auto agent = make();
    {
        HeldSync disk;
        agent->record_performance({PerfUpdate::Measurement{measured("m1")}});
        ASSERT_TRUE(disk.wait_entered(1));  // on the background's way to the disk
        agent->record_performance({PerfUpdate::Measurement{measured("m2")}});
        agent->worked_ms().fetch_add(2'000);
        disk.release();
        agent->keep_worked_time();
        const State saved = State::load(dir_ / "data");
        ASSERT_EQ(saved.performance.size(), 2u);
        EXPECT_EQ(saved.performance[0].model_id, "m2");
        EXPECT_EQ(saved.worked_today_s, 2u);
    }
    // A benchmark receipt alone, with no work counted, is kept too.
    HeldSync disk;
    agent->record_performance({PerfUpdate::Received{"b1"}});
    ASSERT_TRUE(disk.wait_entered(1));
    agent->with_state([](State& s) noexcept { s.keyset_max_version = 5; });
    agent->save_soon();
    disk.release();
    agent->keep_worked_time();
    const State saved = State::load(dir_ / "data");
    EXPECT_TRUE(saved.performance[0].received);
    EXPECT_EQ(saved.keyset_max_version, 5u);
}

// Saves from many threads at once, waited for or not: the file ends with the
// state as the last change left it.
TEST_F(AgentDir, SavesFromManyThreadsLeaveTheLastState) {
    auto agent = make();
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&agent, t] {
            for (std::uint32_t i = 1; i <= 20; ++i) {
                Settings s = agent->settings();
                s.idle_minutes = t * 20 + i;
                std::ignore = await_now(agent->set_settings(s));
                agent->with_state([&](State& st) noexcept { st.keyset_max_version = t * 100 + i; });
                agent->save_soon();
            }
        });
    }
    for (auto& t : threads) t.join();
    agent->drain_saves();
    const State saved = State::load(dir_ / "data");
    EXPECT_EQ(saved, agent->with_state([](State& s) noexcept { return s; }));
    EXPECT_EQ(on_disk(), agent->settings_channel().borrow());
}

// A stop cancels Agent::run: it returns only once its loops have ended, so
// that nothing they count comes after the worked time saved next. Then no
// governor tick takes the worked-time counter any more.
TEST_F(AgentDir, AStoppedRunLeavesNoLoopRunning) {
    auto agent = make();
    agent->worked_ms().store(1'000);
    rt::Runtime runtime(4, 2);
    const auto stopped = runtime.run([](std::shared_ptr<Agent> a) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto running = rt::spawn(ex, Agent::run(a), asio::use_awaitable);
        // The governor's first tick takes the second counted before the start.
        auto ticked = [](std::shared_ptr<Agent> b) -> asio::awaitable<void> {
            while (b->worked_ms().load() != 0) co_await rt::sleep_for(std::chrono::milliseconds(5));
        };
        auto raced = co_await (std::move(running) || ticked(a));
        if (raced.index() != 1) co_return 1;
        // Four governor periods on the running runtime: a loop still running
        // would take this count.
        a->worked_ms().store(120'000);
        co_await rt::sleep_for(std::chrono::seconds(2));
        co_return 0;
    }(agent));
    ASSERT_EQ(stopped, std::optional<int>(0));
    EXPECT_EQ(agent->worked_ms().load(), 120'000u);
    EXPECT_EQ(agent->with_state([](State& s) noexcept { return s.worked_today_s; }), 1u);
}

// Jobs shorter than a second count in full, and the daily cap binds on them.
TEST_F(AgentDir, ShortJobsAddUpToTheDailyCap) {
    auto agent = make();
    await_now(agent->set_settings([] {
        Settings s;
        s.mode = Mode::always_on;
        s.daily_cap_hours = 0.5f;
        return s;
    }()));
    constexpr std::uint64_t day = 20'000;
    agent->with_state([](State& s) noexcept {
        s.worked_day = day;
        s.worked_today_s = 1'500;
    });
    Governor g;
    const LocalTime t{day * 86'400'000, day, 600, 2};
    int first_paused = 0;
    for (int job = 1; job <= 2'000; ++job) {
        agent->worked_ms().fetch_add(300);  // what the session adds as each job ends
        const Decision d = agent->governor_tick(g, t);
        if (first_paused == 0 && d != Decision::run()) {
            EXPECT_EQ(d, Decision::paused(PauseReason::daily_cap_reached));
            first_paused = job;
        }
    }
    // 1,000 jobs of 300 ms are the 300 s left below the cap of 1,800 s.
    EXPECT_EQ(first_paused, 1'000);
    const std::uint64_t worked = agent->with_state([](State& s) noexcept { return s.worked_today_s; });
    EXPECT_EQ(worked, 1'500u + 600u);
}

TEST_F(AgentDir, GovernorPublishesAndLogsOnlyChanges) {
    auto agent = make();
    await_now(agent->set_settings([] {
        Settings s;
        s.mode = Mode::always_on;
        return s;
    }()));
    auto rx = agent->decision_channel().subscribe();
    LogCapture logs;
    Governor g;
    const LocalTime t{1'700'000'000'000, agent::local_day_at(1'700'000'000'000, 600), 600, 2};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(agent->governor_tick(g, t), Decision::run());
    EXPECT_EQ(logs.count("info quor_core::agent: governor: Run"), 1) << logs.text();
    EXPECT_EQ(rx.borrow_and_update(), Decision::run());
    await_now(agent->pause(Json{{"minutes", 60}}));
    // The pause is judged against the tick's own clock.
    const LocalTime later{clock::local_now_ms(), t.day, 600, 2};
    agent->status().update([](Status& s) noexcept { s.decision = Decision::run(); });
    EXPECT_EQ(agent->governor_tick(g, later), Decision::paused(PauseReason::paused_by_user));
    EXPECT_EQ(logs.count("governor: Pause(PausedByUser)"), 1);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(agent->status().get().decision, Decision::paused(PauseReason::paused_by_user));
}

TEST(AgentTime, LocalDay) {
    // 2023-11-14 22:13:20 UTC is minute 1333 of that day in UTC.
    constexpr std::uint64_t t = 1'700'000'000'000;
    constexpr std::uint64_t minute = 60'000;
    EXPECT_EQ(agent::local_day_at(t, 1333), 19'675u);
    EXPECT_EQ(agent::local_day_at(t - 1333 * minute, 0), 19'675u);
    EXPECT_EQ(agent::local_day_at(t - 1334 * minute, 1439), 19'674u);
    // Two hours ahead of UTC the same instant is 00:13 local: the day
    // changed at local midnight, 13 minutes earlier, and not before.
    const auto day = agent::local_day_at(t, 13);
    EXPECT_EQ(agent::local_day_at(t - 13 * minute, 0), day);
    EXPECT_EQ(agent::local_day_at(t - 14 * minute, 1439), day - 1);
    EXPECT_EQ(agent::local_day_at(0, 60), 0u);
}

TEST_F(AgentDir, RecordPerformance) {
    auto agent = make();
    auto entry = [](const char* model, const char* bench) {
        return MeasuredPerformance{model, bench, Measured{"tok", 2.0, 3, {}}, 9, false};
    };
    agent->record_performance(PerfUpdate{PerfUpdate::Measurement{entry("m1", "b1")}});
    agent->record_performance(PerfUpdate{PerfUpdate::Measurement{entry("m2", "b1")}});
    agent->record_performance(PerfUpdate{PerfUpdate::Received{"b1"}});
    agent->drain_saves();
    auto stored = State::load(dir_ / "data").performance;
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].model_id, "m2");
    EXPECT_TRUE(stored[0].received);  // the first unreceived entry of b1
    EXPECT_FALSE(stored[1].received);
    // A receipt for an id that no entry carries saves nothing.
    fs::remove(dir_ / "data" / "state.json");
    agent->record_performance(PerfUpdate{PerfUpdate::Received{"b9"}});
    agent->drain_saves();
    EXPECT_FALSE(fs::exists(dir_ / "data" / "state.json"));
}

TEST_F(AgentDir, SignedHardwareIdentifiers) {
    auto agent = make();
    int collected = 0;
    agent->set_hw_collector([&collected] {
        ++collected;
        quor::hwids::RawHw raw;
        raw.container = true;
        raw.gpu_uuids = {"GPU-b", "GPU-a", "GPU-b"};
        return raw;
    });
    const auto key = agent->key();
    auto refused = agent->signed_hw_ids("d-1", *key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no hardware-identifier consent");
    EXPECT_EQ(collected, 0);

    agent->with_state([](State& s) noexcept { s.hw_consent = HwConsent{true, "v", "h", 1}; });
    LogCapture logs;
    auto b64 = agent->signed_hw_ids("d-1", *key);
    ASSERT_TRUE(b64) << b64.error();
    EXPECT_EQ(collected, 1);
    EXPECT_EQ(logs.count("info quor_core::agent: hardware identifiers: 0 NIC(s), 2 GPU(s), 1 VM indicator(s)"), 1)
        << logs.text();
    auto cose = quor_proto::keys::b64_decode(*b64);
    ASSERT_TRUE(cose);
    auto parsed = quor_proto::cose::parse_sign1(*cose, quor_proto::tag_hw_ids);
    ASSERT_TRUE(parsed);
    auto pub = quor_proto::keys::parse_spki(key->spki_der());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(parsed->verify(*pub));
    EXPECT_EQ(parsed->kid, key->device_key_id());

    // A destroyed key cannot sign.
    FakeTpmKey gone;
    gone.destroyed = true;
    auto failed = agent->signed_hw_ids("d-1", gone);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "signer error: the device key was destroyed");
}

}  // namespace
}  // namespace quor_core

namespace quor_core {
namespace {

// The agent builds its runner client from the configuration: the configured
// quor-runner, else the one beside this program.
TEST_F(AgentDir, RunnerClientFollowsTheConfiguration) {
    Config c = Config::defaults();
    c.runner_path = "/opt/brelo/quor-runner";
    auto configured = Agent::with_platform(dir_ / "data", c, platform_.platform());
    ASSERT_TRUE(configured);
    ASSERT_NE((*configured)->runner(), nullptr);
    EXPECT_EQ((*configured)->runner()->exe(), "/opt/brelo/quor-runner");
    auto beside = make();
    EXPECT_EQ(beside->runner()->exe(), config::self_exe()->parent_path() / "quor-runner");
}

}  // namespace
}  // namespace quor_core
