#include "core/agent.h"
#include "core/registry.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/zelvo.h"
#include "core/log.h"
#include "core/runner_client.h"
#include "proto/keys.h"

namespace quor_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr const char* module = "quor_core::agent";
}

ConnectionState initial_connection(const State& s, const std::optional<std::string>& current_key_id) {
    if (s.device_id && s.device_key_id && current_key_id && *s.device_key_id == *current_key_id)
        return ConnectionState::connecting;
    if (s.refresh_token_sealed) return ConnectionState::not_enrolled;
    return ConnectionState::not_signed_in;
}

Platform Platform::from_probes(std::shared_ptr<const quor::platform::Probes> probes) {
    return Platform{[probes] { return probes->read(); }, [probes] { return probes->hw_claims(); }};
}

Agent::Agent(fs::path data_dir, Config config, State state, SharedKey key, Platform platform)
    : data_dir_(std::move(data_dir)),
      config_(std::move(config)),
      state_(std::move(state)),
      key_(std::move(key)),
      decision_tx_(Decision::paused(PauseReason::user_active)),
      settings_tx_(state_.settings),
      platform_(std::make_shared<const Platform>(std::move(platform))),
      hw_collector_(std::make_shared<const HwCollector>([] { return quor::hwids::collect(); })) {
    // quor-runner beside this program (or as configured) and the checked
    // runtime-pack folder; the client checks the pack again before each run.
    const auto exe = config::self_exe();
    runner_ = std::make_shared<RunnerClient>(config::runner_exe(config_, exe), config::ort_pack_dir(config_, exe));
    Status initial;
    initial.connection = initial_connection(state_, key_->device_key_id());
    status_ = std::make_shared<StatusHub>(std::move(initial));
    registry_ = std::make_shared<Registry>(data_dir_ / "models",
                                           static_cast<std::uint64_t>(config_.model_cache_gb) * 1'073'741'824);
}

quor::Result<std::shared_ptr<Agent>, std::string> Agent::with_platform(fs::path data_dir, Config config,
                                                                       Platform platform) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return quor::Err(data_dir.string() + ": " + ec.message());
    State state = State::load(data_dir);
    auto key = identity::load_or_create(data_dir);
    if (!key) return quor::Err(std::move(key).error());
    // A key change whose key went in place (only after the account server
    // accepted it) while the process ended before the state named it.
    if (state.rotation_key_id && *state.rotation_key_id == (*key)->device_key_id()) {
        state.device_key_id = state.rotation_key_id;
        state.tpm_key_name = (*key)->key_name();
        state.rotation_key_id.reset();
        log::get(module)->info("device key {} was put in place before the last exit: now named in the state",
                               *state.device_key_id);
        if (auto saved = State::save(state, data_dir); !saved)
            log::get(module)->error("saving state: {}", saved.error().text());
    }
    if (state.device_key_id && *state.device_key_id != (*key)->device_key_id())
        log::get(module)->warn("device key changed since enrollment: re-enrollment needed");
    // Without it the model cache stays empty; not a reason to stop.
    fs::create_directories(data_dir / "models", ec);
    // The one HTTP client (its defaults are the agent's limits and roots).
    auto http = http::make_client();
    if (!http) return quor::Err("HTTP client: " + http.error().text);
    auto agent = std::shared_ptr<Agent>(
        new Agent(std::move(data_dir), std::move(config), std::move(state), std::move(*key), std::move(platform)));
    agent->set_account_transport(std::move(*http));
    return agent;
}

SharedKey Agent::key() const {
    std::shared_lock lock(key_mu_);
    return key_;
}

KeyStorage Agent::key_storage() const { return key()->storage(); }

std::optional<std::string> Agent::device_id() const {
    auto registered = registered_key();
    if (!registered) return std::nullopt;
    return std::move(registered->device_id);
}

std::optional<RegisteredKey> Agent::registered_key() const {
    std::lock_guard state_lock(state_mu_);
    if (!state_.device_id || !state_.device_key_id) return std::nullopt;
    std::shared_lock key_lock(key_mu_);
    if (key_->device_key_id() != *state_.device_key_id) return std::nullopt;
    return RegisteredKey{*state_.device_id, key_};
}

SharedKey Agent::change_identity(SharedKey key, const std::function<void(State&)>& change) {
    // A failure while the locks are held ends the process.
    return [&]() noexcept {
        std::lock_guard state_lock(state_mu_);
        std::unique_lock key_lock(key_mu_);
        change(state_);
        return std::exchange(key_, std::move(key));
    }();
}

Settings Agent::settings() const {
    std::lock_guard lock(state_mu_);
    return state_.settings;
}

StateCopy Agent::state_copy() {
    std::lock_guard lock(state_mu_);
    return StateCopy{state_, ++copies_};
}

bool Agent::save_copy(const StateCopy& copy) {
    if (auto r = writer_.write(copy); !r) {
        log::get(module)->error("saving state: {}", r.error().text());
        return false;
    }
    return true;
}

asio::awaitable<quor::Result<void, std::string>> agent::destroy_key(SharedKey key) {
    auto destroy = [key = std::move(key)] { return key->destroy(); };
    auto destroying = rt::blocking(std::move(destroy));
    co_return co_await std::move(destroying);
}

asio::awaitable<bool> Agent::save_on_disk(StateCopy copy) {
    // The write owns what it uses: a caller that stops waiting (its task
    // ended) leaves it to finish on its own.
    auto write = [self = shared_from_this(), copy = std::move(copy)] { return self->save_copy(copy); };
    auto writing = rt::blocking(std::move(write));
    co_return co_await std::move(writing);
}

asio::awaitable<bool> Agent::save() {
    auto saving = save_on_disk(state_copy());
    co_return co_await std::move(saving);
}

void Agent::save_soon() { writer_.write_soon(state_copy()); }

void Agent::record_performance(const PerfUpdate& update) {
    const bool changed = with_state([&](State& s) noexcept {
        if (const auto* got = std::get_if<PerfUpdate::Received>(&update.update)) {
            for (auto& p : s.performance) {
                if (p.benchmark_id == got->benchmark_id && !p.received) {
                    p.received = true;
                    return true;
                }
            }
            return false;
        }
        status::record_performance(s.performance, std::get<PerfUpdate::Measurement>(update.update).entry);
        return true;
    });
    // Reached from the session, which must not wait for the disk.
    if (changed) save_soon();
}

void Agent::raise_enroll_cancel() {
    std::ignore = enroll_cancel_.send_if_modified([](std::uint64_t& g) {
        ++g;
        return true;
    });
}

void Agent::set_signin_idle() {
    signin_generation_.fetch_add(1);  // a device-code poll still running stops
    set_signin(SignInIdle{});
}

nlohmann::json Agent::signin_json() const { return signin_to_json(signin_state()); }

asio::awaitable<void> Agent::sign_out() {
    auto cancelling = cancel_enrollment();
    std::ignore = co_await std::move(cancelling);  // the state after it does not matter here
    {
        std::lock_guard lock(auth_mu_);
        auth_.reset();
    }
    with_state([](State& s) noexcept { s.refresh_token_sealed.reset(); });
    std::ignore = co_await save();  // logged there
    set_signin_idle();
    if (!device_id()) status_->update([](Status& s) noexcept { s.connection = ConnectionState::not_signed_in; });
}

asio::awaitable<quor::Result<void, std::string>> Agent::wipe_local_identity() {
    using R = quor::Result<void, std::string>;
    // The fresh key comes first, beside the old one: when it cannot be made
    // nothing has changed, and there is never a moment without a key.
    auto create = [dir = data_dir_] { return identity::create_rotation_key(dir); };
    auto creating = rt::blocking(std::move(create));
    auto fresh = co_await std::move(creating);
    if (!fresh) co_return R(quor::Err(std::move(fresh).error()));
    {
        std::lock_guard lock(auth_mu_);
        auth_.reset();
    }
    const SharedKey old_key = change_identity(*fresh, [](State& s) noexcept {
        s.device_id.reset();
        s.device_key_id.reset();
        s.trust_ceiling.reset();
        s.refresh_token_sealed.reset();
        s.hw_report_last_sent_ms.reset();
        s.hw_report_last_attempt_ms.reset();
        s.tpm_key_name.reset();
        s.software_key = false;
        s.benchmark.reset();
        s.performance.clear();
        s.rotation_key_id.reset();  // its file now holds the fresh key
    });
    // Destroyed only now that no reader can take it any more, and before the
    // cleared state is saved, so that a removed key never signs a later
    // registration. Its file is replaced by the rename below even when it
    // could not be removed; a file that the rename cannot replace is the
    // error reported.
    std::ignore = co_await agent::destroy_key(old_key);
    std::ignore = co_await save();  // logged there
    auto commit = [dir = data_dir_, key = *fresh] { return identity::commit_rotation_key(dir, *key); };
    auto committing = rt::blocking(std::move(commit));
    auto placed = co_await std::move(committing);
    if (placed && (*placed)->device_key_id() == (*fresh)->device_key_id()) {
        // The same key, read back from its own file: no reader sees a change.
        std::unique_lock lock(key_mu_);
        if (key_ == *fresh) key_ = *placed;
    }
    std::ignore = session_stop_.send_if_modified([](std::uint64_t& g) {
        ++g;
        return true;
    });
    set_signin_idle();
    status_->update([](Status& s) noexcept {
        s.connection = ConnectionState::not_signed_in;
        s.notices = Notices{};
    });
    reconnect_now();
    if (!placed) co_return R(quor::Err(std::move(placed).error()));
    log::get(module)->info("device removed: key and device-link token wiped");
    co_return R();
}

bool Agent::consent_given() const {
    std::lock_guard lock(state_mu_);
    return state_.hw_consent && state_.hw_consent->accepted;
}

void Agent::set_hw_collector(HwCollector collector) {
    auto shared = std::make_shared<const HwCollector>(std::move(collector));
    std::lock_guard lock(collector_mu_);
    hw_collector_ = std::move(shared);
}

quor::Result<std::string, std::string> Agent::signed_hw_ids(const std::string& device_id, const DeviceKey& key) {
    if (!consent_given()) return quor::Err(std::string("no hardware-identifier consent"));
    std::shared_ptr<const HwCollector> collect;
    {
        std::lock_guard lock(collector_mu_);
        collect = hw_collector_;
    }
    const quor::hwids::RawHw raw = (*collect)();
    std::optional<quor_proto::Hash32> ek_hash;
    if (const auto tpm = key.tpm()) {
        if (auto ek = tpm->endorsement()) ek_hash = quor_proto::sha256(ek->ek_public);
    }
    const auto ids = quor::hwids::build(raw, device_id, ek_hash, clock::server_now_ms());
    log::get(module)->info("hardware identifiers: {} NIC(s), {} GPU(s), {} VM indicator(s)", ids.nics.size(),
                           ids.gpu_uuid.size(), ids.vm_indicators.size());
    auto signed_ids = quor::hwids::sign(ids, key);
    if (!signed_ids) return quor::Err(signed_ids.error().text());
    return std::move(*signed_ids);
}

std::pair<Settings, StateCopy> Agent::set_settings_locked(Settings s) {
    s = settings::clamped(std::move(s));
    with_state([&](State& st) noexcept { st.settings = s; });
    StateCopy copy = state_copy();
    settings_tx_.send(s);
    return {std::move(s), std::move(copy)};
}

template <typename F>
asio::awaitable<Settings> Agent::change_settings(F change) {
    auto stored = [&] {
        std::lock_guard lock(settings_mu_);
        return set_settings_locked(change(settings()));
    }();
    // Outside the settings lock: the next change need not wait for this
    // one's disk, and the writer keeps the copies in order.
    auto saving = save_on_disk(std::move(stored.second));
    std::ignore = co_await std::move(saving);  // logged there; the change stands either way
    co_return std::move(stored.first);
}

asio::awaitable<Settings> Agent::set_settings(Settings s) {
    auto replace = [s = std::move(s)](const Settings&) { return s; };
    auto changing = change_settings(std::move(replace));
    co_return co_await std::move(changing);
}

asio::awaitable<quor::Result<Settings, std::string>> Agent::replace_settings(nlohmann::json params) {
    using R = quor::Result<Settings, std::string>;
    auto read = settings::read(params);
    if (!read) co_return R(quor::Err("bad settings: " + read.error()));
    auto setting = set_settings(std::move(*read));
    co_return R(co_await std::move(setting));
}

asio::awaitable<Settings> Agent::pause(nlohmann::json params) {
    auto paused = [params = std::move(params)](Settings s) {
        return settings::paused(std::move(s), clock::local_now_ms(), params);
    };
    auto changing = change_settings(std::move(paused));
    co_return co_await std::move(changing);
}

asio::awaitable<Settings> Agent::resume() {
    auto resumed = [](Settings s) { return settings::resumed(std::move(s)); };
    auto changing = change_settings(std::move(resumed));
    co_return co_await std::move(changing);
}

asio::awaitable<Settings> Agent::benchmark_now(nlohmann::json params) {
    auto asked = [params = std::move(params)](Settings s) { return settings::with_benchmark_now(std::move(s), params); };
    auto changing = change_settings(std::move(asked));
    co_return co_await std::move(changing);
}

}  // namespace quor_core
