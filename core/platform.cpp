/*
 * Gathers facts about this computer from sysfs, loginctl, the GPU library and libc. Probes holds
 * the Sources it was given and reads through them, so another root, clock or library name
 * redirects it. Probes::read and hw_claims share one GPU library, opened by whichever needs it
 * first, while the other facts are read afresh on each call. A source that fails leaves its own
 * field empty and does not stop the rest. The parsing and arithmetic sit in free functions that
 * take plain values.
 */
#include "core/platform.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "quor_build_settings.h"

#include "core/command.h"
#include "core/nvml.h"
#include "core/systext.h"

namespace quor::platform {

namespace {

namespace fs = std::filesystem;

// "loginctl show-session" prints two short lines; anything longer is not it.
constexpr std::size_t loginctl_output_bytes = 64 * 1024;
// Hardware-monitor sensors temp1 to temp7 are read; higher numbers never.
constexpr int hwmon_sensors = 7;
constexpr std::string_view fallback_device_name = "This computer";
constexpr std::uint64_t bytes_per_mib = 1024 * 1024;

// The value is copied because getenv's storage may change with a later change to the environment.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !systext::valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::uint64_t system_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// A decimal number as a 32-bit float ("nan" and "inf" included), or none.
std::optional<float> parse_float(std::string_view s) {
    // from_chars refuses a leading plus, so one is dropped: "+5" reads as 5. "+-5" and "++5" keep
    // theirs and are refused.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: "42C" gives none, not 42.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return static_cast<float>(v);
}

struct Power {
    std::optional<bool> on_ac;
    std::optional<std::uint8_t> battery_pct;
};

Power read_power(const fs::path& root) {
    Power p;
    const auto entries = systext::list_dir(root / "sys/class/power_supply");
    if (!entries) return p;
    for (const auto& entry : *entries) {  // a later supply of a kind replaces an earlier one
        const auto kind = systext::read_trimmed(entry / "type").value_or("");
        if (kind == "Mains") {
            // Cleared first, so that a later mains supply whose "online" cannot be read leaves
            // none, not the earlier supply's state.
            p.on_ac.reset();
            if (const auto online = systext::read_trimmed(entry / "online")) p.on_ac = *online == "1";
        } else if (kind == "Battery") {
            p.battery_pct.reset();
            const auto capacity = systext::read_trimmed(entry / "capacity");
            // The limit passed to the parser keeps the narrowing cast below from cutting the
            // number down.
            if (const auto pct = capacity ? systext::parse_unsigned(*capacity, UINT8_MAX) : std::nullopt)
                p.battery_pct = static_cast<std::uint8_t>(*pct);
        }
    }
    return p;
}

// The hottest sensor; a reading that is not a number loses against any number.
std::optional<float> read_hwmon(const fs::path& root) {
    const auto entries = systext::list_dir(root / "sys/class/hwmon");
    if (!entries) return std::nullopt;
    std::optional<float> hottest;
    for (const auto& entry : *entries) {
        for (int n = 1; n <= hwmon_sensors; ++n) {
            const auto text = systext::read_trimmed(entry / ("temp" + std::to_string(n) + "_input"));
            const auto milli = text ? parse_float(*text) : std::nullopt;
            if (!milli) continue;
            // The kernel reports thousandths of a degree: 45500 becomes 45.5.
            const float c = *milli / 1000.0f;
            // The first reading is taken even if it is NaN. Any number then replaces a NaN, but a
            // NaN never replaces a number; a plain comparison with a stored NaN would be false
            // forever.
            if (!hottest || std::isnan(*hottest) || (!std::isnan(c) && c > *hottest)) hottest = c;
        }
    }
    return hottest;
}

}  // namespace

Sources sources_from_environment() {
    Sources s;
    s.session_id = env_text("XDG_SESSION_ID");
    s.processor_identifier = env_text("PROCESSOR_IDENTIFIER");
    // Taken without the UTF-8 test applied to the other two, since directory names on Linux can be
    // any bytes.
    if (const char* path = std::getenv("PATH")) s.path = path;
    return s;
}

Probes::Probes(Sources sources) : sources_(std::move(sources)) {
    // Calling an empty std::function throws, so the default is filled in once here and
    // idle_seconds can call it untested.
    if (!sources_.now_ms) sources_.now_ms = system_now_ms;
}

// Defined here because the header only declares nvml::Library, and destroying the unique_ptr needs
// the complete type.
Probes::~Probes() = default;

const nvml::Library* Probes::gpu() const {
    // Threads arriving during the first load wait for it to finish. After that gpu_ is not written
    // again, so it can be read without a lock.
    std::call_once(gpu_once_, [this] {
        auto lib = nvml::Library::open(sources_.nvml_library);
        // Without the library there are simply no GPU facts; its loader's
        // text is of no use to anyone, so it is dropped here.
        if (lib) gpu_ = std::move(*lib);
    });
    return gpu_.get();
}

std::optional<std::uint64_t> Probes::idle_seconds() const {
    if (!sources_.session_id) return std::nullopt;
    const auto program = command::find_program("loginctl", sources_.path);
    if (!program) return std::nullopt;
    // The list begins with the program's own name, as argv does.
    const std::vector<std::string> args = {
        "loginctl", "show-session", *sources_.session_id, "-p", "IdleHint", "-p", "IdleSinceHint"};
    const auto out = command::run(*program, args, sources_.loginctl_limit, loginctl_output_bytes);
    if (!out || out->exit_status != 0) return std::nullopt;
    return idle_from_session_hints(out->out, sources_.now_ms());
}

Readings Probes::read() const {
    Readings r;
    r.idle_s = idle_seconds();
    const Power power = read_power(sources_.root);
    r.on_ac = power.on_ac;
    r.battery_pct = power.battery_pct;
    r.cpu_temp_c = read_hwmon(sources_.root);
    // Temperature and load are asked for separately, so a refusal of one still leaves the other
    // filled in.
    if (const auto* lib = gpu()) {
        if (const auto dev = lib->device(0))
            if (const auto t = lib->temperature_c(*dev)) r.gpu_temp_c = static_cast<float>(*t);
        if (const auto dev = lib->device(0))
            if (const auto u = lib->utilization(*dev)) r.gpu_util_pct = u->gpu;
    }
    return r;
}

quor_proto::HwClaims Probes::hw_claims() const {
    quor_proto::HwClaims c;
    c.os = "linux";
    c.arch = "x86_64";
    c.cpu = sources_.processor_identifier.value_or("x86_64");
    // sysconf returns -1 when it cannot tell, which ram_mb turns into 0.
    c.ram_mb = ram_mb(::sysconf(_SC_PHYS_PAGES), ::sysconf(_SC_PAGESIZE));
    const auto* lib = gpu();
    // A null library gives no device, so lib is known to be non-null inside the block.
    if (const auto dev = lib ? lib->device(0) : std::nullopt) {
        c.gpu = lib->name(*dev);
        if (const auto total = lib->memory_total_bytes(*dev)) c.vram_mb = *total / bytes_per_mib;
        c.driver = lib->driver_version();
    }
    c.backend = quor_build::tensor_backend;
    return c;
}

// Example: 4194304 pages of 4096 bytes are 17179869184 bytes, giving 16384. A product too large
// for 64 bits gives the largest MiB count instead of a wrapped, small one.
std::uint64_t ram_mb(long pages, long page_size) {
    if (pages <= 0 || page_size <= 0) return 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes))
        return UINT64_MAX / bytes_per_mib;
    return bytes / bytes_per_mib;
}

// Example: with IdleHint=yes, IdleSinceHint=1000000000 and now_ms 1090500, now is 1090500000
// microseconds; the difference of 90500000 gives 90 whole seconds.
std::uint64_t idle_from_session_hints(std::string_view output, std::uint64_t now_ms) {
    // The views below point into this string, so it must live until parsing ends.
    const std::string text = systext::utf8_lossy(output);
    const bool idle_hint = text.find("IdleHint=yes") != std::string::npos;
    std::optional<std::uint64_t> since_us;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Without a newline, nl is npos and substr takes all that remains, so an unterminated last
        // line still counts.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view key = "IdleSinceHint=";
        if (line.substr(0, key.size()) != key) continue;
        since_us = systext::parse_unsigned(systext::trim(line.substr(key.size())));
        break;  // only the first such line counts
    }
    if (!idle_hint || !since_us || *since_us == 0) return 0;
    // Capped at the maximum, because multiplying a very large now_ms by 1000 would wrap round.
    const std::uint64_t now_us = now_ms > UINT64_MAX / 1000 ? UINT64_MAX : now_ms * 1000;
    // The clock may have been set back since the session went idle; the unsigned subtraction would
    // then wrap to an enormous time.
    if (now_us <= *since_us) return 0;
    return (now_us - *since_us) / 1'000'000;
}

std::string device_name_from(std::string_view buffer) {
    // If the buffer holds no zero, find gives npos and the whole buffer is used.
    const std::string name = systext::utf8_lossy(buffer.substr(0, buffer.find('\0')));
    const std::string_view trimmed = systext::trim(name);
    return std::string(trimmed.empty() ? fallback_device_name : trimmed);
}

std::string device_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf) != 0) return std::string(fallback_device_name);
    // A cut-off host name may lack its terminator, so the view's length, not a zero byte, bounds
    // the search.
    return device_name_from(std::string_view(buf, sizeof buf));
}

}  // namespace quor::platform
