// A stand-in for the GPU management library, built as libnvidia-ml.so.1 in
// the test tree. It reports one fake GPU per UUID listed in FAKE_NVML_UUIDS
// (comma-separated; default one GPU), and every entry point named in
// FAKE_NVML_FAIL (comma-separated) fails with status 999.
// fake_nvml_open_sessions() tells the tests how many initialisations have not
// been shut down yet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int open_sessions = 0;

bool fails(const char* entry) {
    const char* list = std::getenv("FAKE_NVML_FAIL");
    if (!list) return false;
    std::string all = std::string(",") + list + ",";
    return all.find(std::string(",") + entry + ",") != std::string::npos;
}

std::vector<std::string> uuids() {
    const char* list = std::getenv("FAKE_NVML_UUIDS");
    std::string s = list ? list : "GPU-3b5c2d9e-0000-4000-8000-000000000001";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size() && !s.empty()) {
        const auto comma = s.find(',', start);
        out.push_back(s.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

int put_text(const std::string& text, char* buf, unsigned len) {
    if (text.size() + 1 > len) return 7;  // buffer too small
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};
struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
constexpr int failure = 999;

// Device handles are 1-based indices disguised as pointers.
void* handle_of(unsigned index) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(index) + 1); }
unsigned index_of(void* handle) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle) - 1); }

}  // namespace

extern "C" {

int fake_nvml_open_sessions() { return open_sessions; }

int nvmlInit_v2() {
    if (fails("nvmlInit_v2")) return failure;
    ++open_sessions;
    return 0;
}

int nvmlShutdown() {
    if (fails("nvmlShutdown")) return failure;
    --open_sessions;
    return 0;
}

int nvmlDeviceGetCount_v2(unsigned* count) {
    if (fails("nvmlDeviceGetCount_v2")) return failure;
    *count = static_cast<unsigned>(uuids().size());
    return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
    if (fails("nvmlDeviceGetHandleByIndex_v2") || index >= uuids().size()) return failure;
    *device = handle_of(index);
    return 0;
}

int nvmlDeviceGetTemperature(void*, unsigned sensor, unsigned* temp) {
    if (fails("nvmlDeviceGetTemperature") || sensor != 0) return failure;
    *temp = 67;
    return 0;
}

int nvmlDeviceGetUtilizationRates(void*, Utilization* u) {
    if (fails("nvmlDeviceGetUtilizationRates")) return failure;
    *u = Utilization{42, 13};
    return 0;
}

int nvmlDeviceGetName(void*, char* name, unsigned len) {
    if (fails("nvmlDeviceGetName")) return failure;
    return put_text("Fake GPU 24G", name, len);
}

int nvmlDeviceGetMemoryInfo(void*, Memory* m) {
    if (fails("nvmlDeviceGetMemoryInfo")) return failure;
    *m = Memory{25769803776ULL + 1048575ULL, 1ULL << 30, 1ULL << 31};  // 24 GiB and a bit less than 1 MiB
    return 0;
}

int nvmlDeviceGetUUID(void* device, char* uuid, unsigned len) {
    const auto all = uuids();
    const unsigned i = index_of(device);
    // "FAKE_NVML_FAIL=uuid1" fails the UUID query of the device at index 1 only.
    if (fails("nvmlDeviceGetUUID") || fails(("uuid" + std::to_string(i)).c_str()) || i >= all.size()) return failure;
    return put_text(all[i], uuid, len);
}

int nvmlSystemGetDriverVersion(char* version, unsigned len) {
    if (fails("nvmlSystemGetDriverVersion")) return failure;
    return put_text("550.54.14", version, len);
}

}  // extern "C"
