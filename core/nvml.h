// The GPU management library of NVIDIA's driver, reached through our own small
// declaration of the entry points we call and loaded at run time. A loaded
// Library is initialised until it is destroyed; its calls are thread-safe (the
// vendor library is). Every query gives none when the library refuses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proto/result.h"

namespace quor::nvml {

// The library's file name as the driver installs it.
inline constexpr const char* default_library = "libnvidia-ml.so.1";

struct Utilization {
    std::uint32_t gpu = 0;     // percent of time a kernel ran
    std::uint32_t memory = 0;  // percent of time memory was read or written
};

class Library {
public:
    // An opaque device handle, valid while the library is loaded.
    using Device = struct DeviceTag*;

    // Loads the library by file name or path and initialises it. Fails with
    // the loader's text or "initialisation failed ({code})".
    static Result<std::unique_ptr<Library>, std::string> open(const std::string& name);
    // Shuts the library down and unloads it.
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    std::optional<std::uint32_t> device_count() const;
    std::optional<Device> device(std::uint32_t index) const;
    std::optional<std::uint32_t> temperature_c(Device d) const;  // the GPU die's sensor
    std::optional<Utilization> utilization(Device d) const;
    std::optional<std::string> name(Device d) const;
    std::optional<std::uint64_t> memory_total_bytes(Device d) const;
    std::optional<std::string> uuid(Device d) const;
    std::optional<std::string> driver_version() const;

private:
    struct Api;
    Library(void* handle, std::unique_ptr<Api> api);
    void* handle_;
    std::unique_ptr<Api> api_;
};

}  // namespace quor::nvml
