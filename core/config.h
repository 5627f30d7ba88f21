// quor-core's configuration: config.json in the data directory, then a few
// environment overrides, then the pinning step that puts the service
// endpoints back to the values built into this program and switches every
// development option off. Also the path rules needed before anything else:
// the data directory, the quor-runner executable and the runtime-pack folder.
// Plain values; the functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace quor_core {

struct Config {
    std::string engine_ws_url;  // always the built-in value after pinning
    std::string zelvo_url;      // always the built-in value after pinning
    std::string web_url;        // always the built-in value after pinning
    std::string oauth_client_id = "quor-desktop";
    bool dev = false;  // always false after pinning
    std::optional<std::uint64_t> bench_duration_override_s;  // always absent after pinning
    std::optional<std::filesystem::path> runner_path;       // explicit quor-runner
    std::uint32_t model_cache_gb = 20;                       // model cache cap in GiB
    bool prefer_tpm = true;                                  // carried only
    std::optional<std::filesystem::path> ort_pack_dir;       // always absent after pinning
    bool use_gpu = true;                                     // carried only
    std::vector<std::string> dev_trust_roots;                // always empty after pinning

    // The defaults: built-in endpoints and the values above.
    static Config defaults();

    // Reads config.json in data_dir (a missing, unreadable or malformed file
    // means defaults, silently), applies QUOR_ENGINE_WS_URL, QUOR_ZELVO_URL,
    // QUOR_WEB_URL and QUOR_RUNNER_PATH when set and UTF-8, then pins. Never fails.
    static Config load(const std::filesystem::path& data_dir, const Env& env);

    // The config with each differing endpoint replaced by the built-in one
    // (warning "release build: endpoint {} ignored, using {}") and the
    // development options cleared.
    static Config pinned_to_release(Config c);
};

namespace config {

// The record read from config.json text, or none when the text breaks any
// rule (repeated key, wrong type or range, syntax, trailing text).
std::optional<Config> parse(std::string_view text);

// QUOR_DATA_DIR when set and UTF-8; else the XDG data home joined with the
// application identifier; else the temporary directory joined with it.
// Nothing is created.
std::filesystem::path default_data_dir(const Env& env);

// The running executable's path (from /proc/self/exe), or none.
std::optional<std::filesystem::path> self_exe();

// runner_path when present; else "quor-runner" beside exe; else the bare
// name "quor-runner" (exe unknown or without a directory part).
std::filesystem::path runner_exe(const Config& c, const std::optional<std::filesystem::path>& exe);

// Candidate pack folders for exe and a pack's dir, most preferred first:
// "<exe dir>/backends/<dir>", then "<exe dir>/../lib/Brelo Compute/backends/<dir>".
std::vector<std::filesystem::path> default_pack_dirs(const std::filesystem::path& exe, std::string_view dir);

// ort_pack_dir when present; else the first candidate whose files match
// their pins; else the first candidate that is a directory; else none.
std::optional<std::filesystem::path> ort_pack_dir(const Config& c, const std::optional<std::filesystem::path>& exe);

}  // namespace config
}  // namespace quor_core
