// Agent: quor-core's one shared object. The start-up builds it once; every
// background loop and control connection holds a reference to it until the
// process ends. It owns the configuration, the persisted state behind the
// state lock, the device key behind the key lock, the status record, the
// latest-value channels between the tasks (settings, decisions, session stop,
// registration cancel), the session wake-up, the registration lock and the
// worked-time counter. Operations are thread-safe; no blocking lock is held
// across a suspension or a disk write, and where two are held together the
// state lock comes before the key lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/governor.h"
#include "core/hwids.h"
#include "core/http.h"
#include "core/identity/device_key.h"
#include "core/platform.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/signin.h"
#include "core/state.h"
#include "core/state_writer.h"
#include "core/status.h"
#include "proto/claims.h"
#include "proto/result.h"

namespace quor_core {

// Parts that later modules fill in; the agent holds them by shared reference.
class ZelvoClient;
class Registry;
class RunnerClient;
class NonceBook;

// The connection state at start: connecting when the state holds a device id
// and a device key id equal to the current key's; else not enrolled when it
// holds a refresh token; else not signed in.
ConnectionState initial_connection(const State& s, const std::optional<std::string>& current_key_id);

// The platform facts the agent reads: one readings sample (governor loop,
// heartbeat) and the hardware summary (snapshot, registration, benchmark).
struct Platform {
    std::function<quor::platform::Readings()> read;
    std::function<quor_proto::HwClaims()> hw_claims;

    // Both from one set of probes shared for the life of the process.
    static Platform from_probes(std::shared_ptr<const quor::platform::Probes> probes);
};

// The snapshot's "hardware" object: os, arch, cpu, ram_mb, gpu, vram_mb.
nlohmann::json hw_claims_json(const quor_proto::HwClaims& hw);

using HwCollector = std::function<quor::hwids::RawHw()>;

// A benchmark outcome to store: a new measurement, or the engine's receipt of
// the result of one benchmark id.
struct PerfUpdate {
    struct Measurement {
        MeasuredPerformance entry;
    };
    struct Received {
        std::string benchmark_id;
    };
    std::variant<Measurement, Received> update;
};

// The challenge nonces accepted by any session of this process, newest last.
struct ChallengeNonces {
    std::mutex mu;
    std::deque<quor_proto::Bytes> nonces;
};

// The registered device id and the device key that signs for it, read
// together.
struct RegisteredKey {
    std::string device_id;
    SharedKey key;
};

// A device control object and the device id it was signed for.
struct SignedControl {
    std::string device_id;
    quor_proto::Bytes cose;
};

// The access token kept in memory with its expiry (local clock, ms).
struct CachedToken {
    std::string access_token;
    std::uint64_t expires_ms = 0;
};

// The local time facts of one governor tick.
struct LocalTime {
    std::uint64_t now_ms = 0;        // wall clock, ms since the epoch
    std::uint64_t day = 0;           // local day index (changes at local midnight)
    std::uint16_t minute_of_day = 0; // local hour * 60 + minute
    std::uint8_t weekday = 0;        // Monday 0 ... Sunday 6
};

namespace agent {
// The local time now (system clock and time zone).
LocalTime local_time_now();
// The local day index at now_ms with the given local minute of the day.
std::uint64_t local_day_at(std::uint64_t now_ms, std::uint16_t minute_of_day);
// The local day index now.
std::uint64_t local_day();
// Destroys a key (its file goes from the disk) on a blocking thread.
boost::asio::awaitable<quor::Result<void, std::string>> destroy_key(SharedKey key);
}  // namespace agent

class Agent : public std::enable_shared_from_this<Agent> {
public:
    // Creates the data directory, loads the state, opens or creates the
    // device key, creates "models" (a failure there is ignored) and builds
    // the object. Fails with a text for the person when the directory or the
    // key cannot be had; a state whose key id differs from the key's is
    // logged and counts as unregistered.
    static quor::Result<std::shared_ptr<Agent>, std::string> with_platform(std::filesystem::path data_dir,
                                                                           Config config, Platform platform);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const Config& config() const { return config_; }

    // A new reference to the current device key, and its storage kind.
    SharedKey key() const;
    KeyStorage key_storage() const;

    // The registered device id: none when the state holds no device id or
    // key id, or when the key id is not the current key's.
    std::optional<std::string> device_id() const;
    // The registered device id with the current key, read in one step (the
    // state lock, then the key lock): a signer never pairs the id of one
    // identity with the key of another. None when device_id() gives none.
    std::optional<RegisteredKey> registered_key() const;

    // Starts the background loops and returns when all of them have ended
    // (in practice never). Cancelled (the agent stops), it cancels the loops
    // and returns once they have ended (at most 10 s later).
    static boost::asio::awaitable<void> run(std::shared_ptr<Agent> self);
    // Every 500 ms: one governor tick (the first at once; late ticks catch up).
    static boost::asio::awaitable<void> governor_loop(std::shared_ptr<Agent> self);
    // One tick at the given local time: moves the whole seconds of the worked
    // time into the day's count (the rest waits for a later tick; the state
    // file is saved when the day's worked whole minutes change), decides,
    // publishes and logs a changed decision, stores the decision in the
    // status record. Returns the decision.
    Decision governor_tick(Governor& governor, const LocalTime& now);
    // Moves the whole seconds of the worked time into the day's count now and
    // saves the state file, waiting for the disk, when work was counted since
    // its last save or a save handed to the background is not on disk yet (a
    // failure is logged): before this process gives way to a new program or
    // ends on a signal. Otherwise the file is left as it is. It waits for the
    // disk where it runs: call it where blocking is allowed.
    void keep_worked_time();
    // The engine session loop (a pending key change settled before its first
    // connection) and the weekly hardware report.
    static boost::asio::awaitable<void> session_loop(std::shared_ptr<Agent> self);
    static boost::asio::awaitable<void> hw_report_loop(std::shared_ptr<Agent> self);

    // Wakes the session loop: counts the wake-up first, then notifies, so a
    // loop that armed itself before (see wake_count) never misses it.
    void reconnect_now() {
        wake_count_.fetch_add(1);
        wake_.notify_waiters();
    }

    // A copy of the stored settings.
    Settings settings() const;

    // Clamps s, stores it, publishes it on the settings channel and saves
    // the state file (a failure is logged); completes with what was stored
    // once the save is done. Changes run one at a time from store to
    // publication, and their saves reach the file in the same order, so the
    // file and the channel always end with the same record. The save waits
    // for the disk outside every lock, on a blocking thread.
    boost::asio::awaitable<Settings> set_settings(Settings s);

    // The control interface's changes, each answered with the stored settings
    // once saved: "settings.set" (a reading error is "bad settings: {}" and
    // changes nothing), "pause", "resume", "benchmark.now". Each reads the
    // stored record and sets the changed one under the same settings lock.
    boost::asio::awaitable<quor::Result<Settings, std::string>> replace_settings(nlohmann::json params);
    boost::asio::awaitable<Settings> pause(nlohmann::json params);
    boost::asio::awaitable<Settings> resume();
    boost::asio::awaitable<Settings> benchmark_now(nlohmann::json params);

    // Writes state.json with a copy of the state taken under the state lock
    // and completes once it is on disk; the write runs on a blocking thread
    // and no lock is held meanwhile. Logs "saving state: {}" at error level
    // and gives false on failure.
    boost::asio::awaitable<bool> save();
    // The same save without waiting for it: a thread of the state file's
    // own writes it (a failure is logged there). For callers that other
    // work waits on: the session, its loop and the governor.
    void save_soon();
    // Waits until the saves handed to the background so far are written or
    // given up (tests).
    void drain_saves() { writer_.drain(); }

    // Stores a benchmark outcome in the state and saves it, without waiting
    // for the disk, when something changed: a receipt marks the first
    // unreceived entry of that benchmark id; a measurement goes first in the
    // performance list.
    void record_performance(const PerfUpdate& update);

    // Forgets the sign-in (refresh and access token), cancels a registration
    // in progress; an unregistered computer shows "not_signed_in". A
    // registered computer keeps its device id, key and session. Never fails.
    boost::asio::awaitable<void> sign_out();

    // After the account server removed this device: makes a fresh key in
    // the rotation key file (its failure is returned with nothing changed),
    // then in one step clears the device identity and sign-in from the state
    // (a pending key change too) and puts the fresh key in use; destroys the
    // old key, saves, moves the fresh key's file in place of the old one,
    // ends the session and shows "not_signed_in". Fails when the fresh key's
    // file could not be put in place.
    boost::asio::awaitable<quor::Result<void, std::string>> wipe_local_identity();

    // A device control object with action ("pause", "resume", "self_revoke")
    // signed by the current key, with the device id it was signed for (both
    // read in one step); "this computer is not registered" without a device
    // id, "bad action" for any other action.
    quor::Result<SignedControl, std::string> device_control_cose(const std::string& action) const;

    // identity.repair: registers a new device key that the current one
    // endorses, then puts it in place; {"device_key_id": new id}. One
    // rotation at a time; any failure before the account server's answer
    // leaves the old key in use and removes the new one. A rotation sent but
    // not answered (no answer, a server failure, a failed commit) stays
    // pending (State.rotation_key_id, its key file kept) until settled.
    static boost::asio::awaitable<quor::Result<nlohmann::json, std::string>> rotate_key(std::shared_ptr<Agent> self);
    // Settles a pending rotation: asks the account server which key its
    // device record holds, then puts the rotation key in place (the account
    // holds it) or deletes it (the account holds the current key). When the
    // account cannot say, everything stays as it is and the reason is
    // returned. Run before the first engine connection, before every
    // rotation and when the engine refuses the current key.
    static boost::asio::awaitable<quor::Result<void, std::string>> settle_rotation(std::shared_ptr<Agent> self);
    // settle_rotation when a rotation is pending; a failure is logged.
    static boost::asio::awaitable<void> settle_pending_rotation(std::shared_ptr<Agent> self);
    // recovery.prove: answers a recovery case with a proof signed by the
    // device key; {"message": ..., "sent": true}.
    static boost::asio::awaitable<quor::Result<nlohmann::json, std::string>> recovery_prove(std::shared_ptr<Agent> self,
                                                                                           std::string code);

    // Whether an accepted hardware-identifier consent is stored.
    bool consent_given() const;

    // ---- Account server access (core/signin.cpp).
    // The one HTTP client and the account server client on it.
    const std::shared_ptr<http::Transport>& http() const { return http_client_; }
    const std::shared_ptr<ZelvoClient>& zelvo() const { return zelvo_; }
    // Tests: account requests go through transport; flows use clock.
    void set_account_transport(std::shared_ptr<http::Transport> transport);
    void set_signin_clock(SignInClock clock);

    // The sign-in state and its writes. set_signin_if replaces the state only
    // while the registration-cancel counter still holds `generation`.
    SignIn signin_state() const;
    void set_signin(SignIn s);
    void set_signin_if(std::uint64_t generation, SignIn s);
    // Raises the registration-cancel counter; a state choosing a device or
    // enrolling becomes idle (with the stop code "cancelled" when
    // unregistered). Returns the state after the call.
    boost::asio::awaitable<SignIn> cancel_enrollment();
    // Stores why the last registration stopped; saves only on a change.
    boost::asio::awaitable<void> set_enroll_stop(std::optional<std::string> code);
    // Turns a registration error into the blocked or error state (a
    // cancelled or overtaken run changes nothing).
    boost::asio::awaitable<void> enrollment_failed(std::uint64_t generation, AgentError error, bool replacing);
    // Records a finished registration with the key it registered: the
    // device id, the key's id, the trust ceiling and the fields `also` sets
    // go into the state in the same step as key becomes the device key; then
    // saves, shows connecting and wakes the session loop. Whether the state
    // file was saved.
    boost::asio::awaitable<bool> set_enrollment(std::string device_id, std::string trust_ceiling, SharedKey key,
                                                std::function<void(State&)> also);
    // The consent view: kind, version, text, text_sha256, decision, refused_message.
    nlohmann::json hw_consent_view() const;

    // Starts a device-code sign-in: the pending state's JSON, or the error
    // of the device authorization request (the state is then unchanged).
    static boost::asio::awaitable<quor::Result<nlohmann::json, AgentError>> signin_start(std::shared_ptr<Agent> self);
    // A valid access token: the cached one when it lives 30 s more, else a
    // refresh with the stored refresh token (one refresh at a time).
    boost::asio::awaitable<quor::Result<std::string, AgentError>> access_token();
    // Drops the cached access token when it is `token` (the account server
    // answered 401 to it), so that the next caller refreshes.
    void forget_access_token(std::string_view token);
    // Keeps the tokens (the access token in memory, the refresh token sealed
    // in the state) and saves the state file when it changed.
    boost::asio::awaitable<void> store_tokens(Tokens tokens);
    boost::asio::awaitable<void> forget_sign_in();
    // Start over on an unregistered computer.
    static boost::asio::awaitable<quor::Result<nlohmann::json, AgentError>> reset_signin(std::shared_ptr<Agent> self);
    // One registration run (core/enroll.cpp): outcomes go to the sign-in
    // state, the status record and the state file.
    static boost::asio::awaitable<void> continue_enrollment(std::shared_ptr<Agent> self, EnrollChoice choice);
    // At start: resumes an unfinished registration or shows its refusal again.
    static boost::asio::awaitable<void> resume_enrollment(std::shared_ptr<Agent> self);
    // Tests: replaces the current device key.
    void replace_key_for_tests(SharedKey key);
    // Tests: the time limit of a registration's preparation (40 s).
    void set_enroll_prepare_limit(std::chrono::milliseconds limit) { enroll_prepare_limit_ = limit; }

    // The signed hardware-identifier report of this computer for device_id,
    // signed by key, in standard Base64. Fails without consent (nothing is
    // read then) or when the key cannot sign.
    quor::Result<std::string, std::string> signed_hw_ids(const std::string& device_id, const DeviceKey& key);

    // Replaces the hardware-fact collector (tests).
    void set_hw_collector(HwCollector collector);

    // The status document of the desktop program; never fails.
    nlohmann::json snapshot() const;

    // The sign-in state in its JSON form.
    nlohmann::json signin_json() const;

    // Runs f on the state under the state lock (short work only; f must not
    // throw: a failure while the lock is held ends the process).
    template <typename F>
    auto with_state(F&& f) noexcept {
        std::lock_guard lock(state_mu_);
        return f(state_);
    }

    StatusHub& status() { return *status_; }
    const std::shared_ptr<StatusHub>& status_hub() const { return status_; }
    const std::shared_ptr<const Platform>& platform() const { return platform_; }
    // The runner client, built once with the agent and shared.
    const std::shared_ptr<RunnerClient>& runner() const { return runner_; }
    rt::Watch<Settings>& settings_channel() { return settings_tx_; }
    rt::Watch<Decision>& decision_channel() { return decision_tx_; }
    rt::Watch<std::uint64_t>& session_stop() { return session_stop_; }
    rt::Watch<std::uint64_t>& enroll_cancel() { return enroll_cancel_; }
    rt::Notify& wake() { return wake_; }
    // Wake-ups so far (reconnect_now); read under wake()'s wait_until.
    const std::atomic<std::uint64_t>& wake_count() const { return wake_count_; }
    rt::AsyncMutex& enroll_lock() { return enroll_lock_; }
    // Held by a key change for its whole length (rotate_key, settle_rotation,
    // which take it themselves). Requests that the device key signs for the
    // account server hold it from reading the key until the answer, so each
    // is signed with the key the account server holds when it arrives. Not
    // reentrant: a holder never takes it again.
    rt::AsyncMutex& rotate_lock() { return rotate_lock_; }
    std::atomic<std::uint64_t>& worked_ms() { return *worked_ms_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& worked_ms_counter() const { return worked_ms_; }
    const std::shared_ptr<ChallengeNonces>& challenge_nonces() const { return challenge_nonces_; }

private:
    Agent(std::filesystem::path data_dir, Config config, State state, SharedKey key, Platform platform);

    // Moves the whole seconds of the worked time into the day's count at
    // `now`; saves the state file when the day's worked whole minutes changed
    // or `save` asks for it. Returns the day's count.
    std::uint64_t count_worked(const LocalTime& now, bool save);
    // A copy of the state, numbered under the state lock.
    StateCopy state_copy();
    // Writes a copy and waits for it where it runs; false (logged) on failure.
    bool save_copy(const StateCopy& copy);
    // Writes a copy on a blocking thread and completes once it is written.
    boost::asio::awaitable<bool> save_on_disk(StateCopy copy);
    // Read, change, store and publish under the settings lock; saved after it.
    template <typename F>
    boost::asio::awaitable<Settings> change_settings(F change);
    // Clamps, stores and publishes s (the settings lock held); what was
    // stored and the state copy that holds it.
    std::pair<Settings, StateCopy> set_settings_locked(Settings s);
    // Raises the registration-cancel generation by 1.
    void raise_enroll_cancel();
    // Puts the sign-in state back to idle.
    void set_signin_idle();
    // settle_rotation with the rotation lock held.
    static boost::asio::awaitable<quor::Result<void, std::string>> settle_rotation_locked(std::shared_ptr<Agent> self);
    // Puts a rotation key that the account server holds in place: renames
    // its file over the device key, then in one step names it in the state
    // (the rotation is no longer pending) and signs with it; connects again.
    // Its id.
    static boost::asio::awaitable<quor::Result<std::string, std::string>> use_rotated_key(std::shared_ptr<Agent> self,
                                                                                          SharedKey rotated);
    // Changes the state and replaces the device key in one step: under the
    // state lock, then the key lock's write side, so that no reader sees the
    // new key with the old state or the reverse. Returns the key it
    // replaced; the caller saves the state file afterwards.
    SharedKey change_identity(SharedKey key, const std::function<void(State&)>& change);

    // Fields in the order they are released.
    std::filesystem::path data_dir_;
    Config config_;
    mutable std::mutex state_mu_;
    State state_;
    std::uint64_t copies_ = 0;      // copies of state_ taken for saving (state_mu_)
    std::uint64_t worked_copy_ = 0; // the first copy that holds the worked time counted last (state_mu_)
    StateWriter writer_{data_dir_};
    mutable std::shared_mutex key_mu_;
    SharedKey key_;
    std::shared_ptr<ZelvoClient> zelvo_;       // the account server client
    std::shared_ptr<http::Transport> http_client_;  // the one HTTP client
    std::shared_ptr<Registry> registry_;       // the model cache
    std::shared_ptr<RunnerClient> runner_;     // the runner client
    std::shared_ptr<StatusHub> status_;
    rt::Watch<Decision> decision_tx_;
    rt::Watch<Settings> settings_tx_;
    rt::Watch<std::uint64_t> session_stop_{0};
    mutable std::mutex auth_mu_;
    std::optional<CachedToken> auth_;
    mutable std::mutex signin_mu_;  // guards the sign-in state
    SignIn signin_ = SignInIdle{};
    // Raised by every sign-in start and reset: an older device-code poll
    // stops at its next wake and writes nothing.
    std::atomic<std::uint64_t> signin_generation_{0};
    rt::AsyncMutex refresh_mu_;  // one token refresh at a time
    std::shared_ptr<const SignInClock> signin_clock_ = std::make_shared<const SignInClock>(SignInClock::system());
    // The device-code poll.
    static boost::asio::awaitable<void> poll_device_code(std::shared_ptr<Agent> self, std::uint64_t generation,
                                                         std::string device_code, std::uint64_t expires_in_s,
                                                         std::uint64_t interval_s);
    static boost::asio::awaitable<quor::Result<void, std::string>> poll_loop(std::shared_ptr<Agent> self,
                                                                              std::uint64_t generation,
                                                                              std::string device_code,
                                                                              std::uint64_t expires_in_s,
                                                                              std::uint64_t interval_s);
    // Refreshes with the stored refresh token; `held` (the refresh lock) is
    // let go once the new tokens are kept, before the state file is saved.
    boost::asio::awaitable<quor::Result<std::string, AgentError>> refresh_access_token(rt::AsyncMutex::Guard held);
    // store_tokens without the save: whether the state changed.
    bool keep_tokens(const Tokens& tokens);
    // Registration steps.
    std::chrono::milliseconds enroll_prepare_limit_{40'000};
    boost::asio::awaitable<std::vector<ReplaceCandidate>> replace_candidates();
    boost::asio::awaitable<quor::Result<EnrollAttestation, AgentError>> enrollment_attestation(SharedKey key);
    boost::asio::awaitable<quor::Result<std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>, AgentError>>
    prepare_enrollment(EnrollChoice choice);
    boost::asio::awaitable<quor::Result<PreparedEnrollment, AgentError>> prepare_request(
        std::string token, std::optional<std::string> replaces);
    boost::asio::awaitable<quor::Result<void, AgentError>> submit_enrollment(PreparedEnrollment p);
    boost::asio::awaitable<void> generation_changed(std::uint64_t generation);
    std::uint64_t raise_enroll_generation();
    boost::asio::awaitable<std::optional<SignIn>> enrollment_checks(std::uint64_t generation);
    boost::asio::awaitable<quor::Result<std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>, AgentError>>
    guarded_prepare(std::uint64_t generation, EnrollChoice choice);
    std::optional<std::string> cached_access_token() const;
    std::shared_ptr<const Platform> platform_;
    mutable std::mutex collector_mu_;
    std::shared_ptr<const HwCollector> hw_collector_;
    std::shared_ptr<ChallengeNonces> challenge_nonces_ = std::make_shared<ChallengeNonces>();
    std::shared_ptr<NonceBook> nonce_book_;
    std::shared_ptr<std::atomic<std::uint64_t>> worked_ms_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    rt::Watch<std::uint64_t> enroll_cancel_{0};
    rt::Notify wake_;
    std::atomic<std::uint64_t> wake_count_{0};
    rt::AsyncMutex enroll_lock_;
    // Rotations share one rotation key file: held for a whole rotation.
    rt::AsyncMutex rotate_lock_;
    // Serialises settings changes from the read of the stored record to the
    // publication of the new one.
    std::mutex settings_mu_;
};

}  // namespace quor_core
