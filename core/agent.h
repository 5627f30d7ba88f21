// Agent: quor-core's one shared object. The start-up builds it once; every
// background loop and control connection holds a reference to it until the
// process ends. It owns the configuration, the persisted state behind the
// state lock, the status record, the latest-value channels between the tasks
// (settings, decisions, session stop, registration cancel), the session
// wake-up, the registration lock and the worked-time counter. Operations are
// thread-safe; no blocking lock is held across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config.h"
#include "core/governor.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/status.h"
#include "proto/result.h"

namespace quor_core {

// Where the device key is kept.
enum class KeyStorage { tpm, software };
const char* key_storage_name(KeyStorage k);  // "Tpm", "Software"

// The connection state at start: connecting when the state holds a device id
// and a device key id equal to the current key's; else not enrolled when it
// holds a refresh token; else not signed in.
ConnectionState initial_connection(const State& s, const std::optional<std::string>& current_key_id);

class Agent : public std::enable_shared_from_this<Agent> {
public:
    // Creates the data directory (and its "models" folder, failures there
    // ignored), loads the state and builds the object. The error is a text
    // for the person.
    static quor::Result<std::shared_ptr<Agent>, std::string> with_platform(std::filesystem::path data_dir,
                                                                           Config config);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const Config& config() const { return config_; }

    // The kind of storage of the current device key.
    KeyStorage key_storage() const;

    // Starts the background tasks and returns when all of them have ended
    // (in practice never).
    static boost::asio::awaitable<void> run(std::shared_ptr<Agent> self);

    // Wakes the session loop if it is waiting.
    void reconnect_now() { wake_.notify_waiters(); }

    // A copy of the stored settings.
    Settings settings() const;

    // Clamps s, stores it, saves the state file (a failure is logged) and
    // publishes it on the settings channel; returns what was stored. Changes
    // run one at a time from store to publication, so the file and the
    // channel always end with the same record.
    Settings set_settings(Settings s);

    // The control interface's changes, each answered with the stored settings:
    // "settings.set" (a reading error is "bad settings: {}" and changes
    // nothing), "pause", "resume", "benchmark.now". Each reads the stored
    // record and sets the changed one under the same settings lock.
    quor::Result<Settings, std::string> replace_settings(const nlohmann::json& params);
    Settings pause(const nlohmann::json& params);
    Settings resume();
    Settings benchmark_now(const nlohmann::json& params);

    // Writes state.json under the state lock; logs "saving state: {}" at
    // error level and returns false on failure.
    bool try_save();

    // Runs f on the state under the state lock (short work only; f must not
    // throw: a failure while the lock is held ends the process).
    template <typename F>
    auto with_state(F&& f) noexcept {
        std::lock_guard lock(state_mu_);
        return f(state_);
    }

    StatusHub& status() { return *status_; }
    const std::shared_ptr<StatusHub>& status_hub() const { return status_; }
    rt::Watch<Settings>& settings_channel() { return settings_tx_; }
    rt::Watch<Decision>& decision_channel() { return decision_tx_; }
    rt::Watch<std::uint64_t>& session_stop() { return session_stop_; }
    rt::Watch<std::uint64_t>& enroll_cancel() { return enroll_cancel_; }
    rt::Notify& wake() { return wake_; }
    rt::AsyncMutex& enroll_lock() { return enroll_lock_; }
    std::atomic<std::uint64_t>& worked_ms() { return *worked_ms_; }

private:
    Agent(std::filesystem::path data_dir, Config config, State state);

    // Read, change and set under the settings lock.
    template <typename F>
    Settings change_settings(F&& change);
    Settings set_settings_locked(Settings s);

    std::filesystem::path data_dir_;
    Config config_;
    mutable std::mutex state_mu_;
    State state_;
    std::shared_ptr<StatusHub> status_;
    rt::Watch<Decision> decision_tx_;
    rt::Watch<Settings> settings_tx_;
    rt::Watch<std::uint64_t> session_stop_{0};
    std::shared_ptr<std::atomic<std::uint64_t>> worked_ms_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    rt::Watch<std::uint64_t> enroll_cancel_{0};
    rt::Notify wake_;
    rt::AsyncMutex enroll_lock_;
    // Serialises settings changes from the read of the stored record to the
    // publication of the new one.
    std::mutex settings_mu_;
};

}  // namespace quor_core
