// The persisted state of quor-core: one record (State) kept in state.json in
// the data directory. Loading is strict (any fault gives the default state,
// and a file that does not read is moved aside with a warning); saving writes the whole file to state.json.tmp (mode 0600),
// syncs it and renames it into place, so a crash leaves the old or the new
// file, never a partial one. Plain values; the agent guards its State with
// the state lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "core/status.h"
#include "proto/result.h"
#include "proto/sys.h"

namespace quor_core {

struct BenchmarkStatus {
    std::string benchmark_id;
    std::string state;
    std::uint64_t started_ms = 0;
    std::uint64_t duration_s = 0;
    std::optional<std::uint64_t> finished_ms;
    friend bool operator==(const BenchmarkStatus&, const BenchmarkStatus&) = default;
};

struct HwConsent {
    bool accepted = false;
    std::string version;
    std::string text_sha256;
    std::uint64_t at_ms = 0;
    friend bool operator==(const HwConsent&, const HwConsent&) = default;
};

struct State {
    std::optional<std::string> device_id;
    std::optional<std::string> device_key_id;
    std::optional<std::string> trust_ceiling;
    std::uint64_t keyset_max_version = 0;
    Settings settings;
    std::optional<std::string> refresh_token_sealed;  // "sealed1:..." or the older plain form; opaque here
    std::optional<std::string> account_email;
    std::uint64_t worked_day = 0;
    std::uint64_t worked_today_s = 0;
    std::optional<BenchmarkStatus> benchmark;
    std::optional<HwConsent> hw_consent;
    std::optional<std::uint64_t> hw_report_last_sent_ms;
    std::optional<std::uint64_t> hw_report_last_attempt_ms;
    std::optional<std::string> tpm_key_name;
    bool software_key = false;
    std::vector<MeasuredPerformance> performance;  // newest first, at most 8
    std::optional<std::string> enroll_stop;
    // The Idempotency-Key of a registration sent but not answered: sent again
    // when the registration resumes, so the account server cannot register
    // the computer twice.
    std::optional<std::string> enroll_idempotency_key;
    // The key id of a rotation sent to the account server whose outcome is
    // not known here yet: its key stays in "device-key.rotating.sealed"
    // until the account's device record says which key it holds.
    std::optional<std::string> rotation_key_id;

    // state.json of data_dir; the default state when it is missing,
    // unreadable or breaks any rule. Never fails. A file that exists but does
    // not read is renamed to state.json.unreadable (or .unreadable.N, never
    // over an earlier one) and a warning logged, so the next save cannot
    // replace what it held.
    static State load(const std::filesystem::path& data_dir);

    // Writes the whole record (creating data_dir when needed). On failure the
    // previous state.json is untouched. Once the new file is renamed into
    // place the save has happened: a failed sync of the folder after it is
    // logged, not returned.
    static quor::Result<void, quor::IoError> save(const State& s, const std::filesystem::path& data_dir);

    friend bool operator==(const State&, const State&) = default;
};

namespace state {

// The record of a state.json text, or the description of the first fault.
quor::Result<State, std::string> parse(std::string_view text);

// The file text: two-space indentation, keys in field order, every key
// present, no trailing newline.
std::string to_text(const State& s);

// How save() syncs the data folder after the rename; tests replace it to
// make the sync fail.
using SyncFolder = quor::Result<void, quor::IoError> (*)(const std::filesystem::path&);
extern SyncFolder sync_folder;

}  // namespace state
}  // namespace quor_core
