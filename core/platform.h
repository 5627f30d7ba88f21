// Platform probes: the facts about this computer that the work governor, the
// engine heartbeat, the status snapshot and the registration request read.
// Probes::read takes one Readings sample (user idle time, power, temperatures,
// GPU load); device_name names the computer. A Probes object is shared by all
// its callers for the life of the process and may be called from any thread;
// every call blocks its thread for a moment and never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proto/claims.h"

namespace quor::nvml {
class Library;
}

namespace quor::platform {

// One sample of the platform facts. A field is none when its source could
// not be read; consumers check temperatures for finiteness themselves.
struct Readings {
    std::optional<std::uint64_t> idle_s;      // seconds the desktop session has been idle, 0 while in use
    std::optional<float> gpu_temp_c;          // GPU 0, degrees Celsius
    std::optional<float> cpu_temp_c;          // hottest hardware-monitor sensor, degrees Celsius
    std::optional<std::uint32_t> gpu_util_pct;  // GPU 0 utilisation in percent
    std::optional<std::uint8_t> battery_pct;  // battery charge in percent
    bool fullscreen = false;                  // a full-screen application is in front (never known here)
    std::optional<bool> on_ac;                // mains power online; none when no mains supply was read
    std::optional<std::uint8_t> os_thermal;   // the system's thermal pressure level (never known here)

    friend bool operator==(const Readings&, const Readings&) = default;
};

// Where the probes look. Production fills it once at start-up from the real
// environment (sources_from_environment); tests point it at fixtures.
struct Sources {
    std::filesystem::path root = "/";                 // prefix of /sys
    std::optional<std::string> session_id;            // XDG_SESSION_ID, when set and valid UTF-8
    std::optional<std::string> processor_identifier;  // PROCESSOR_IDENTIFIER, when set and valid UTF-8
    std::optional<std::string> path;                  // PATH, for finding "loginctl"
    std::string nvml_library = "libnvidia-ml.so.1";   // file name or path of the GPU library
    std::chrono::milliseconds loginctl_limit{2000};   // a hung session manager must not stall the caller
    std::function<std::uint64_t()> now_ms;            // local wall clock, ms since the epoch; empty = system clock
};

// Sources for this process: root "/", the variables read once now.
Sources sources_from_environment();

class Probes {
public:
    explicit Probes(Sources sources);
    ~Probes();
    Probes(const Probes&) = delete;
    Probes& operator=(const Probes&) = delete;

    // One fresh sample; nothing is cached between samples. Starts one
    // "loginctl" when a session id is known and waits for it at most
    // loginctl_limit (then kills it, and idle_s is none).
    Readings read() const;

    // The hardware summary of this machine: "linux", "x86_64", the processor
    // identifier (else "x86_64"), main memory, GPU 0's name, memory and driver
    // when the GPU library answers, and the built-in CPU backend's name.
    quor_proto::HwClaims hw_claims() const;

private:
    // The session manager's idle hint; none when it cannot be had in time.
    std::optional<std::uint64_t> idle_seconds() const;
    // The GPU library, loaded and initialised on first use and held until the
    // Probes object goes; null for good when loading or initialising failed.
    const nvml::Library* gpu() const;

    Sources sources_;
    mutable std::once_flag gpu_once_;
    mutable std::unique_ptr<nvml::Library> gpu_;
};

// idle_s from the output of "loginctl show-session ... -p IdleHint -p
// IdleSinceHint" at local time now_ms: 0 unless the session is idle with a
// known idle start, else the whole seconds since that start.
std::uint64_t idle_from_session_hints(std::string_view output, std::uint64_t now_ms);

// Main memory in MiB from the system's page count and page size; 0 when
// either is 0 or less.
std::uint64_t ram_mb(long pages, long page_size);

// A readable name of this computer from its host name; never empty.
std::string device_name();
// The same from the raw bytes of a host-name buffer (up to the first zero).
std::string device_name_from(std::string_view host_name_buffer);

}  // namespace quor::platform
