/*
 * Loads NVIDIA's management library at run time and turns its status codes into optionals.
 * Library::open loads the file, looks up the entry points and runs the library's initialisation;
 * only when that succeeds does it build a Library, so an existing object is an initialised one.
 * The queries share one pattern: test the pointer, make the call, and give none on a null pointer
 * or a non-zero status. Handles from device() feed the per-device queries and must not outlive the
 * object, whose destructor shuts the library down before unloading it.
 */
#include "core/nvml.h"

#include <dlfcn.h>

#include <cstring>
#include <tuple>

#include "core/systext.h"

namespace quor::nvml {

namespace {

// The library's calling conventions, as its published API describes them: every
// call returns a status code, 0 meaning success; results come back through
// pointers; texts are written NUL-terminated into the caller's buffer.
using Status = int;
using Device = Library::Device;
constexpr Status success = 0;
constexpr unsigned temperature_sensor_gpu = 0;
// Size of the text queries' stack buffers and also the limit of the scan in text_result; the two
// must stay equal.
constexpr unsigned text_buffer_bytes = 256;

// The library fills this through a pointer, so the order and width of the fields are a binary
// contract: reordering or resizing them would misplace the values or let the call write past the
// object.
struct RawUtilization {
    unsigned int gpu;
    unsigned int memory;
};
// Bound to the library's layout in the same way. The call writes all three fields, so the two
// unread ones must stay.
struct RawMemory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

// Gives null when the name is missing, so a pointer must be tested before it is called. The cast
// is unchecked: a wrong Fn still compiles and then calls with the wrong arguments.
template <typename Fn>
Fn* symbol(void* handle, const char* name) {
    return reinterpret_cast<Fn*>(::dlsym(handle, name));
}

// The scan stops at the buffer's size even if no terminator was written. Text that is not valid
// UTF-8 is refused as a whole, not repaired.
std::optional<std::string> text_result(const char* buf) {
    std::string text(buf, ::strnlen(buf, text_buffer_bytes));
    if (!systext::valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

// Pointers start out null and stay so when a symbol is absent. open() insists on init alone; the
// other pointers are tested where they are used.
struct Library::Api {
    Status (*init)() = nullptr;
    Status (*shutdown)() = nullptr;
    Status (*count)(unsigned*) = nullptr;
    Status (*handle_by_index)(unsigned, Device*) = nullptr;
    Status (*temperature)(Device, unsigned, unsigned*) = nullptr;
    Status (*utilization)(Device, RawUtilization*) = nullptr;
    Status (*name)(Device, char*, unsigned) = nullptr;
    Status (*memory)(Device, RawMemory*) = nullptr;
    Status (*uuid)(Device, char*, unsigned) = nullptr;
    Status (*driver_version)(char*, unsigned) = nullptr;
};

Result<std::unique_ptr<Library>, std::string> Library::open(const std::string& name) {
    // RTLD_NOW makes unresolved functions fail here instead of at some later call; RTLD_LOCAL
    // keeps the library's symbols from satisfying lookups by libraries loaded later.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror can return null, and building a std::string from null is undefined, hence the
        // substitute text.
        const char* why = ::dlerror();
        return Err(std::string(why ? why : "cannot load " + name));
    }
    auto api = std::make_unique<Api>();
    // A missing optional entry point only makes its query give none.
    api->init = symbol<Status()>(handle, "nvmlInit_v2");
    api->shutdown = symbol<Status()>(handle, "nvmlShutdown");
    api->count = symbol<Status(unsigned*)>(handle, "nvmlDeviceGetCount_v2");
    api->handle_by_index = symbol<Status(unsigned, Device*)>(handle, "nvmlDeviceGetHandleByIndex_v2");
    api->temperature = symbol<Status(Device, unsigned, unsigned*)>(handle, "nvmlDeviceGetTemperature");
    api->utilization = symbol<Status(Device, RawUtilization*)>(handle, "nvmlDeviceGetUtilizationRates");
    api->name = symbol<Status(Device, char*, unsigned)>(handle, "nvmlDeviceGetName");
    api->memory = symbol<Status(Device, RawMemory*)>(handle, "nvmlDeviceGetMemoryInfo");
    api->uuid = symbol<Status(Device, char*, unsigned)>(handle, "nvmlDeviceGetUUID");
    api->driver_version = symbol<Status(char*, unsigned)>(handle, "nvmlSystemGetDriverVersion");
    if (!api->init) {
        std::ignore = ::dlclose(handle);  // nothing was initialised; the unload result changes nothing
        return Err(std::string("nvmlInit_v2: symbol not found"));
    }
    // After a failed initialisation there is nothing to shut down, so the file is only unloaded.
    // The pointers in api then lead nowhere, but api is destroyed without another call.
    if (const Status s = api->init(); s != success) {
        std::ignore = ::dlclose(handle);
        return Err("initialisation failed (" + std::to_string(s) + ")");
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<Library>(new Library(handle, std::move(api)));
}

Library::Library(void* handle, std::unique_ptr<Api> api) : handle_(handle), api_(std::move(api)) {}

// Shutdown is code inside the library and must run before dlclose unmaps it.
Library::~Library() {
    // Both results are ignored on purpose: nothing can be done about a library
    // that will not shut down, and the process goes on without it either way.
    if (api_->shutdown) std::ignore = api_->shutdown();
    std::ignore = ::dlclose(handle_);
}

std::optional<std::uint32_t> Library::device_count() const {
    unsigned n = 0;
    if (!api_->count || api_->count(&n) != success) return std::nullopt;
    return n;
}

std::optional<Library::Device> Library::device(std::uint32_t index) const {
    Device d = nullptr;
    if (!api_->handle_by_index || api_->handle_by_index(index, &d) != success) return std::nullopt;
    return d;
}

std::optional<std::uint32_t> Library::temperature_c(Device d) const {
    unsigned t = 0;
    if (!api_->temperature || api_->temperature(d, temperature_sensor_gpu, &t) != success) return std::nullopt;
    return t;
}

std::optional<Utilization> Library::utilization(Device d) const {
    RawUtilization u{};
    if (!api_->utilization || api_->utilization(d, &u) != success) return std::nullopt;
    return Utilization{u.gpu, u.memory};
}

// The buffer's real size goes along with it, which tells the library where to stop writing.
std::optional<std::string> Library::name(Device d) const {
    char buf[text_buffer_bytes] = {};
    if (!api_->name || api_->name(d, buf, sizeof buf) != success) return std::nullopt;
    return text_result(buf);
}

std::optional<std::uint64_t> Library::memory_total_bytes(Device d) const {
    RawMemory m{};
    if (!api_->memory || api_->memory(d, &m) != success) return std::nullopt;
    return m.total;
}

std::optional<std::string> Library::uuid(Device d) const {
    char buf[text_buffer_bytes] = {};
    if (!api_->uuid || api_->uuid(d, buf, sizeof buf) != success) return std::nullopt;
    return text_result(buf);
}

std::optional<std::string> Library::driver_version() const {
    char buf[text_buffer_bytes] = {};
    if (!api_->driver_version || api_->driver_version(buf, sizeof buf) != success) return std::nullopt;
    return text_result(buf);
}

}  // namespace quor::nvml
