/*
 * Turns config.json text, environment variables and built-in values into one Config, and derives
 * from it the paths needed to start the runner. load begins with the defaults, lets a successful
 * parse replace them whole, writes the environment values over that and passes the result through
 * pinned_to_release. parse fills its own copy of the defaults through read_into, so a rejected
 * file leaves nothing behind. default_data_dir supplies a directory suited to load, and self_exe
 * the path that runner_exe and ort_pack_dir take as their exe.
 */
#include "core/config.h"

#include <pwd.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "core/log.h"
#include "core/pack.h"
#include "proto/strict_json.h"
#include "proto/sys.h"
#include "quor_build_settings.h"

namespace quor_core {

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

constexpr const char* module = "quor_core::config";
// config.json is a handful of keys; anything this large is not ours.
constexpr std::size_t max_config_bytes = 1 << 20;

using Fault = sj::Fault;

// Writes each recognised key straight into c and stops at the first fault. Keys handled before the
// fault have already changed c, so a caller must drop c on failure, as parse does.
quor::Result<void, Fault> read_into(const sj::Json& doc, Config& c) {
    if (auto r = sj::expect_object(doc, "config"); !r) return r;
    for (const auto& [key, v] : doc.items()) {
        // Starts as success, so a key that matches no branch passes the check at the end of the
        // loop. The branches that return their own faults leave it untouched.
        quor::Result<void, Fault> r;
        auto text = [&](std::string& out) -> quor::Result<void, Fault> {
            auto s = sj::read_string(v, key);
            if (!s) return quor::Err(std::move(s).error());
            out = std::move(*s);
            return {};
        };
        auto flag = [&](bool& out) -> quor::Result<void, Fault> {
            auto b = sj::read_bool(v, key);
            if (!b) return quor::Err(std::move(b).error());
            out = *b;
            return {};
        };
        auto opt_path = [&](std::optional<fs::path>& out) -> quor::Result<void, Fault> {
            // An explicit null leaves the same state as a missing key, since these paths are
            // absent in the defaults.
            if (v.is_null()) { out.reset(); return {}; }
            auto s = sj::read_string(v, key);
            if (!s) return quor::Err(std::move(s).error());
            out = fs::path(*s);
            return {};
        };
        if (key == "engine_ws_url") r = text(c.engine_ws_url);
        else if (key == "zelvo_url") r = text(c.zelvo_url);
        else if (key == "web_url") r = text(c.web_url);
        else if (key == "oauth_client_id") r = text(c.oauth_client_id);
        else if (key == "dev") r = flag(c.dev);
        else if (key == "prefer_tpm") r = flag(c.prefer_tpm);
        else if (key == "use_gpu") r = flag(c.use_gpu);
        else if (key == "runner_path") r = opt_path(c.runner_path);
        else if (key == "ort_pack_dir") r = opt_path(c.ort_pack_dir);
        else if (key == "bench_duration_override_s") {
            if (v.is_null()) {
                c.bench_duration_override_s.reset();
            } else {
                auto n = sj::read_unsigned(v, key, std::numeric_limits<std::uint64_t>::max());
                if (!n) return quor::Err(std::move(n).error());
                c.bench_duration_override_s = *n;
            }
        } else if (key == "model_cache_gb") {
            // The bound makes the narrowing below lossless: without it 4294967296 would wrap to a
            // cache cap of 0.
            auto n = sj::read_unsigned(v, key, std::numeric_limits<std::uint32_t>::max());
            if (!n) return quor::Err(std::move(n).error());
            c.model_cache_gb = static_cast<std::uint32_t>(*n);
        } else if (key == "dev_trust_roots") {
            if (!v.is_array()) return quor::Err("`dev_trust_roots`: expected an array, found " + sj::describe(v));
            c.dev_trust_roots.clear();
            for (const auto& item : v) {
                auto s = sj::read_string(item, key);
                if (!s) return quor::Err(std::move(s).error());
                c.dev_trust_roots.push_back(std::move(*s));
            }
        }
        // Keys not listed are ignored.
        if (!r) return r;
    }
    return {};
}

// The comparison is byte for byte, so a mere trailing slash counts as a difference and is logged.
void pin_endpoint(std::string& value, std::string_view builtin) {
    if (value == builtin) return;
    // Logged before the assignment, while value still holds the rejected endpoint.
    log::get(module)->warn("release build: endpoint {} ignored, using {}", value, builtin);
    value = std::string(builtin);
}

}  // namespace

Config Config::defaults() {
    Config c;
    c.engine_ws_url = std::string(quor_build::engine_ws_url);
    c.zelvo_url = std::string(quor_build::zelvo_url);
    c.web_url = std::string(quor_build::web_url);
    return c;
}

// Other fields pass through as given, among them runner_path and model_cache_gb. With ort_pack_dir
// cleared, config::ort_pack_dir goes on to search the default folders.
Config Config::pinned_to_release(Config c) {
    pin_endpoint(c.engine_ws_url, quor_build::engine_ws_url);
    pin_endpoint(c.zelvo_url, quor_build::zelvo_url);
    pin_endpoint(c.web_url, quor_build::web_url);
    c.dev = false;
    c.bench_duration_override_s.reset();
    c.ort_pack_dir.reset();
    c.dev_trust_roots.clear();
    return c;
}

Config Config::load(const fs::path& data_dir, const Env& env) {
    Config c = Config::defaults();
    if (auto bytes = quor::read_file(data_dir / "config.json", max_config_bytes)) {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (auto parsed = config::parse(text)) c = std::move(*parsed);
    }
    // These come after the file because a parsed Config replaces c entirely and would wipe them
    // out. Pinning then undoes the three URLs, leaving a differing one visible only as a warning,
    // while the runner path stays in force.
    if (auto v = env.utf8("QUOR_ENGINE_WS_URL")) c.engine_ws_url = *v;
    if (auto v = env.utf8("QUOR_ZELVO_URL")) c.zelvo_url = *v;
    if (auto v = env.utf8("QUOR_WEB_URL")) c.web_url = *v;
    if (auto v = env.utf8("QUOR_RUNNER_PATH")) c.runner_path = fs::path(*v);
    return pinned_to_release(std::move(c));
}

namespace config {

std::optional<Config> parse(std::string_view text) {
    auto doc = sj::parse(text);
    if (!doc) return std::nullopt;
    // Keys missing from the text keep their defaults: {"model_cache_gb": 5} changes that one
    // field, and {} gives the defaults unchanged.
    Config c = Config::defaults();
    if (!read_into(*doc, c)) return std::nullopt;
    return c;
}

fs::path default_data_dir(const Env& env) {
    const fs::path app_id{std::string(quor_build::app_id)};
    // Taken as the complete directory; the application identifier is not appended, unlike in the
    // cases below.
    if (auto v = env.utf8("QUOR_DATA_DIR")) return fs::path(*v);
    std::optional<fs::path> home;
    // An empty HOME counts as unset and falls through to the password database.
    if (auto h = env.utf8("HOME"); h && !h->empty()) {
        home = fs::path(*h);
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
        home = fs::path(pw->pw_dir);
    }
    if (home) {
        // A relative value is ignored, as the XDG rules ask. With HOME=/home/u,
        // XDG_DATA_HOME=/data gives /data/<app id>, while XDG_DATA_HOME=data gives
        // /home/u/.local/share/<app id>.
        if (auto x = env.utf8("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x) / app_id;
        return *home / ".local" / "share" / app_id;
    }
    fs::path tmp = "/tmp";
    if (auto t = env.utf8("TMPDIR"); t && fs::path(*t).is_absolute()) tmp = fs::path(*t);
    return tmp / app_id;
}

std::optional<fs::path> self_exe() {
    std::error_code ec;
    // If the running executable has been unlinked, Linux appends " (deleted)" to this target. The
    // functions below use only its parent directory, which the suffix does not alter.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

fs::path runner_exe(const Config& c, const std::optional<fs::path>& exe) {
    if (c.runner_path) return *c.runner_path;
    if (!exe || !exe->has_parent_path()) return "quor-runner";
    return exe->parent_path() / "quor-runner";
}

std::vector<fs::path> default_pack_dirs(const fs::path& exe, std::string_view dir) {
    if (!exe.has_parent_path()) return {};
    const auto base = exe.parent_path();
    // The ".." stays in the path and is resolved by the file system: for /usr/bin/app the second
    // candidate starts with /usr/bin/../lib.
    return {base / "backends" / dir, base / ".." / "lib" / "Brelo Compute" / "backends" / dir};
}

std::optional<fs::path> ort_pack_dir(const Config& c, const std::optional<fs::path>& exe) {
    // A configured folder is returned without checking its files or even its existence.
    if (c.ort_pack_dir) return *c.ort_pack_dir;
    if (!exe) return std::nullopt;
    const auto pack = accel::ort_pack();
    if (!pack) return std::nullopt;
    const auto candidates = default_pack_dirs(*exe, pack->dir);
    // A full pass for matching files comes first, so a matching second folder wins over a first
    // one that exists with other contents.
    for (const auto& cand : candidates) {
        if (accel::verify_files(cand, pack->files)) return cand;
    }
    // None matched: the first existing folder; the runner client checks it
    // again before every start and says why it is not used.
    for (const auto& cand : candidates) {
        // With an error code, a folder that cannot be examined counts as no directory instead of
        // throwing.
        std::error_code ec;
        if (fs::is_directory(cand, ec)) return cand;
    }
    return std::nullopt;
}

}  // namespace config
}  // namespace quor_core
