#include "core/agent.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"

namespace quor_core {

namespace fs = std::filesystem;

namespace {
constexpr const char* module = "quor_core::agent";
}

const char* key_storage_name(KeyStorage k) { return k == KeyStorage::tpm ? "Tpm" : "Software"; }

ConnectionState initial_connection(const State& s, const std::optional<std::string>& current_key_id) {
    if (s.device_id && s.device_key_id && current_key_id && *s.device_key_id == *current_key_id)
        return ConnectionState::connecting;
    if (s.refresh_token_sealed) return ConnectionState::not_enrolled;
    return ConnectionState::not_signed_in;
}

Agent::Agent(fs::path data_dir, Config config, State state)
    : data_dir_(std::move(data_dir)),
      config_(std::move(config)),
      state_(std::move(state)),
      decision_tx_(Decision::paused(PauseReason::user_active)),
      settings_tx_(state_.settings) {
    Status initial;
    // No device key is held yet, so a registered state counts as not yet
    // confirmed for this computer.
    initial.connection = initial_connection(state_, std::nullopt);
    status_ = std::make_shared<StatusHub>(std::move(initial));
}

quor::Result<std::shared_ptr<Agent>, std::string> Agent::with_platform(fs::path data_dir, Config config) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return quor::Err(data_dir.string() + ": " + ec.message());
    State state = State::load(data_dir);
    // Without it the model cache stays empty; not a reason to stop.
    fs::create_directories(data_dir / "models", ec);
    return std::shared_ptr<Agent>(new Agent(std::move(data_dir), std::move(config), std::move(state)));
}

// This build keeps the device key in software only.
KeyStorage Agent::key_storage() const { return KeyStorage::software; }

boost::asio::awaitable<void> Agent::run(std::shared_ptr<Agent> self) {
    // The governor, session and hardware-report loops join here as they are
    // built; none of them ends on its own, so neither does this.
    rt::Notify never;
    co_await never.wait();
    std::ignore = self;
}

Settings Agent::settings() const {
    std::lock_guard lock(state_mu_);
    return state_.settings;
}

bool Agent::try_save() {
    std::lock_guard lock(state_mu_);
    if (auto r = State::save(state_, data_dir_); !r) {
        log::get(module)->error("saving state: {}", r.error().text());
        return false;
    }
    return true;
}

Settings Agent::set_settings_locked(Settings s) {
    s = settings::clamped(std::move(s));
    with_state([&](State& st) noexcept { st.settings = s; });
    std::ignore = try_save();  // logged there; the change stands either way
    settings_tx_.send(s);
    return s;
}

template <typename F>
Settings Agent::change_settings(F&& change) {
    std::lock_guard lock(settings_mu_);
    return set_settings_locked(change(settings()));
}

Settings Agent::set_settings(Settings s) {
    std::lock_guard lock(settings_mu_);
    return set_settings_locked(std::move(s));
}

quor::Result<Settings, std::string> Agent::replace_settings(const nlohmann::json& params) {
    auto read = settings::read(params);
    if (!read) return quor::Err("bad settings: " + read.error());
    return set_settings(std::move(*read));
}

Settings Agent::pause(const nlohmann::json& params) {
    return change_settings([&](Settings s) { return settings::paused(std::move(s), clock::local_now_ms(), params); });
}

Settings Agent::resume() {
    return change_settings([](Settings s) { return settings::resumed(std::move(s)); });
}

Settings Agent::benchmark_now(const nlohmann::json& params) {
    return change_settings([&](Settings s) { return settings::with_benchmark_now(std::move(s), params); });
}

}  // namespace quor_core
