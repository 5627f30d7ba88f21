#include "core/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "temp_dir.h"

namespace quor_core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class AgentDir : public TempDir {
protected:
    std::shared_ptr<Agent> make() {
        auto a = Agent::with_platform(dir_ / "data", Config::defaults());
        EXPECT_TRUE(a);
        return a ? *a : nullptr;
    }
    Settings on_disk() { return State::load(dir_ / "data").settings; }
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
    const Settings stored = agent->set_settings(wanted);
    EXPECT_EQ(stored.temp_cap_c, 85);
    EXPECT_EQ(stored.idle_minutes, 1u);
    EXPECT_EQ(agent->settings(), stored);
    EXPECT_EQ(on_disk(), stored);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), stored);
}

TEST_F(AgentDir, ChangesFromTheControlInterface) {
    auto agent = make();
    agent->pause(Json::parse(R"({"minutes":60})"));
    auto r = agent->replace_settings(Json::parse(R"({"mode":"always_on"})"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->paused_until_ms);  // a whole new record: the pause ends
    EXPECT_EQ(r->mode, Mode::always_on);
    auto bad = agent->replace_settings(Json::parse(R"({"mode":"turbo"})"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("bad settings: ")) << bad.error();
    EXPECT_NE(bad.error().find("`idle_only`, `scheduled`, `always_on`"), std::string::npos);
    EXPECT_EQ(agent->settings().mode, Mode::always_on);
    EXPECT_FALSE(agent->benchmark_now(Json::parse(R"({"enabled":false})")).benchmark_now);
    EXPECT_TRUE(agent->pause(nullptr).paused_until_ms);
    EXPECT_FALSE(agent->resume().paused_until_ms);
    EXPECT_EQ(on_disk(), agent->settings());
}

TEST_F(AgentDir, LoadedSettingsStayUnclampedUntilTheNextChange) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "state.json") << R"({"settings":{"power_pct":0}})";
    auto agent = make();
    EXPECT_EQ(agent->settings().power_pct, 0);
    EXPECT_EQ(agent->settings_channel().borrow().power_pct, 0);
    EXPECT_EQ(agent->resume().power_pct, 10);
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
                        agent->set_settings(s);
                        break;
                    }
                    case 1: agent->pause(Json{{"minutes", t * 100 + i}}); break;
                    default: agent->benchmark_now(Json{{"enabled", i % 2 == 0}}); break;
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
    EXPECT_FALSE(agent->try_save());
    EXPECT_EQ(logs.count("error quor_core::agent: saving state: "), 1) << logs.text();
    // The change itself stands and is published.
    EXPECT_EQ(agent->resume(), agent->settings_channel().borrow());
}

}  // namespace
}  // namespace quor_core
