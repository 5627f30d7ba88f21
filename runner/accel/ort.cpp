#include "runner/accel/ort.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "runner/accel/ort_api.h"

namespace ort {
namespace {

// The table and the environment: set once by bring_up, kept until exit (the
// runner leaves with _exit, so nothing is torn down).
const OrtApiSlot* g_api = nullptr;
OrtEnv* g_env = nullptr;

template <typename E>
typename E::type fn() {
    QUOR_CHECK(g_api != nullptr);
    return reinterpret_cast<typename E::type>(g_api[E::slot]);
}

// How ONNX Runtime words a failure to get memory or a thread: the C++
// allocation failure it caught, its arena's refusal, and the system's texts
// for a thread that could not start or memory that could not be mapped.
constexpr std::string_view allocation_failures[] = {
    "bad_alloc",
    "Failed to allocate memory",
    "Resource temporarily unavailable",
    "Cannot allocate memory",
};

// The message of a failed status (releasing it), or nothing for success. A
// failure to get memory is std::bad_alloc, as anywhere else in the runner.
std::optional<std::string> failed(OrtStatus* status) {
    if (status == nullptr) return std::nullopt;
    const char* msg = fn<ort_api::GetErrorMessage>()(status);
    std::string text = msg ? msg : "unknown ONNX Runtime error";
    fn<ort_api::ReleaseStatus>()(status);
    for (const auto words : allocation_failures)
        if (text.find(words) != std::string::npos) throw std::bad_alloc();
    return text;
}

// Per thread besides its stack: the guard page, thread-local data and the
// first part of its own malloc arena.
constexpr std::size_t thread_extra_bytes = std::size_t{1} << 20;
// The session's own set-up besides its threads and its copies of the graph.
constexpr std::size_t set_up_bytes = std::size_t{16} << 20;

// The stack size a new thread gets when nothing else is asked for.
std::size_t default_stack_bytes() {
    constexpr std::size_t fallback = std::size_t{8} << 20;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return fallback;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstacksize(&attr, &size) == 0 && size > 0;
    std::ignore = ::pthread_attr_destroy(&attr);  // nothing was allocated for it
    return known ? size : fallback;
}

// Whether `bytes` more of writable memory fit under the data limit now; the
// probe is given back at once and never touched.
bool room_for(std::size_t bytes) {
    void* probe = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    std::ignore = ::munmap(probe, bytes);  // a mapping just made cannot fail to go
    return true;
}

// ONNX Runtime starts a session's thread pool before anything else, and a
// pool that could start only some of its threads is never undone: the
// runtime then waits for ever on the threads it did start. So the room for
// every thread (as many as there are processors, at least what the runtime
// starts by default) and for the graph's parsed copy is made sure of first;
// without it the set-up does not begin, and the job ends as out of memory.
void ensure_room_for_session(std::size_t graph_bytes, int intra_op_threads) {
    const std::size_t threads = intra_op_threads > 0 ? static_cast<std::size_t>(intra_op_threads)
                                                     : std::max(1u, std::thread::hardware_concurrency());
    const std::size_t per_thread = default_stack_bytes() + thread_extra_bytes;
    std::size_t threads_bytes = 0, need = 0;
    const bool too_much = __builtin_mul_overflow(threads, per_thread, &threads_bytes) ||
                          __builtin_add_overflow(threads_bytes, graph_bytes, &need) ||
                          __builtin_add_overflow(need, set_up_bytes, &need);
    if (too_much || !room_for(need)) throw std::bad_alloc();
}

// Releases a runtime object at scope exit.
template <typename T, typename E>
struct Held {
    T* p = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    ~Held() {
        if (p) fn<E>()(p);
    }
};

// Reads all input or output names of a session.
quor::Result<std::vector<std::string>, std::string> names(const OrtSession* s, bool outputs) {
    OrtAllocator* alloc = nullptr;
    if (auto e = failed(fn<ort_api::GetAllocatorWithDefaultOptions>()(&alloc))) return quor::Err(*e);
    std::size_t count = 0;
    auto st = outputs ? fn<ort_api::SessionGetOutputCount>()(s, &count) : fn<ort_api::SessionGetInputCount>()(s, &count);
    if (auto e = failed(st)) return quor::Err(*e);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        st = outputs ? fn<ort_api::SessionGetOutputName>()(s, i, alloc, &name)
                     : fn<ort_api::SessionGetInputName>()(s, i, alloc, &name);
        if (auto e = failed(st)) return quor::Err(*e);
        out.emplace_back(name);
        std::ignore = failed(fn<ort_api::AllocatorFree>()(alloc, name));  // freeing a name cannot fail usefully
    }
    return out;
}

// Reads the first output of a run as float values with its shape.
quor::Result<FloatOutput, std::string> float_output(OrtValue* value) {
    int is_tensor = 0;
    if (auto e = failed(fn<ort_api::IsTensor>()(value, &is_tensor))) return quor::Err(*e);
    if (!is_tensor) return quor::Err(std::string("the first output of the graph is not a tensor"));
    Held<OrtTensorTypeAndShapeInfo, ort_api::ReleaseTensorTypeAndShapeInfo> info;
    if (auto e = failed(fn<ort_api::GetTensorTypeAndShape>()(value, &info.p))) return quor::Err(*e);
    int type = 0;
    std::size_t rank = 0, count = 0;
    if (auto e = failed(fn<ort_api::GetTensorElementType>()(info.p, &type))) return quor::Err(*e);
    if (type != ort_api::element_float) return quor::Err(std::string("the first output of the graph is not a float tensor"));
    if (auto e = failed(fn<ort_api::GetDimensionsCount>()(info.p, &rank))) return quor::Err(*e);
    std::vector<std::int64_t> shape(rank);
    if (auto e = failed(fn<ort_api::GetDimensions>()(info.p, shape.data(), rank))) return quor::Err(*e);
    if (auto e = failed(fn<ort_api::GetTensorShapeElementCount>()(info.p, &count))) return quor::Err(*e);
    void* data = nullptr;
    if (count > 0) {
        if (auto e = failed(fn<ort_api::GetTensorMutableData>()(value, &data))) return quor::Err(*e);
    }
    return FloatOutput(value, std::move(shape), std::span<const float>(static_cast<const float*>(data), count));
}

}  // namespace

quor::Result<void, std::string> bring_up(const std::string& library_path) {
    QUOR_CHECK(g_api == nullptr);
    void* handle = ::dlopen(library_path.c_str(), RTLD_NOW);  // already loaded: same handle
    if (!handle) {
        const char* err = ::dlerror();
        return quor::Err(std::string(err ? err : "dlopen failed"));
    }
    auto base_fn = reinterpret_cast<OrtGetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
    if (!base_fn) return quor::Err(std::string("the library exports no OrtGetApiBase"));
    const OrtApiBase* base = base_fn();
    const OrtApiSlot* api = base ? base->GetApi(ort_api::api_version) : nullptr;
    if (!api) return quor::Err("ONNX Runtime API version " + std::to_string(ort_api::api_version) + " is not available");
    g_api = api;
    OrtEnv* env = nullptr;
    if (auto e = failed(fn<ort_api::CreateEnv>()(ort_api::logging_warning, "quor-runner", &env))) {
        g_api = nullptr;
        return quor::Err(*e);
    }
    g_env = env;
    return {};
}

bool ready() { return g_env != nullptr; }

FloatOutput::FloatOutput(OrtValue* value, std::vector<std::int64_t> shape, std::span<const float> values)
    : value_(value), shape_(std::move(shape)), values_(values) {}
FloatOutput::FloatOutput(FloatOutput&& o) noexcept
    : value_(std::exchange(o.value_, nullptr)), shape_(std::move(o.shape_)), values_(o.values_) {}
FloatOutput::~FloatOutput() {
    if (value_) fn<ort_api::ReleaseValue>()(value_);
}

Session::Session(Session&& o) noexcept
    : session_(std::exchange(o.session_, nullptr)), inputs_(std::move(o.inputs_)), outputs_(std::move(o.outputs_)) {}
Session::~Session() {
    if (session_) fn<ort_api::ReleaseSession>()(session_);
}

quor::Result<Session, std::string> Session::create(std::span<const std::uint8_t> graph,
                                                   const std::vector<ExternalFile>& external, int intra_op_threads) {
    QUOR_CHECK(ready());
    Held<OrtSessionOptions, ort_api::ReleaseSessionOptions> options;
    if (auto e = failed(fn<ort_api::CreateSessionOptions>()(&options.p))) return quor::Err(*e);
    if (intra_op_threads > 0) {
        if (auto e = failed(fn<ort_api::SetIntraOpNumThreads>()(options.p, intra_op_threads))) return quor::Err(*e);
    }
    for (const auto& file : external) {
        const char* name = file.name.c_str();
        // The runtime reads the buffer and never writes it; the signature is not const.
        char* buffer = const_cast<char*>(reinterpret_cast<const char*>(file.bytes.data()));
        std::size_t length = file.bytes.size();
        auto st = fn<ort_api::AddExternalInitializersFromFilesInMemory>()(options.p, &name, &buffer, &length, 1);
        if (auto e = failed(st)) return quor::Err(*e);
    }
    ensure_room_for_session(graph.size(), intra_op_threads);
    OrtSession* raw = nullptr;
    auto st = fn<ort_api::CreateSessionFromArray>()(g_env, graph.data(), graph.size(), options.p, &raw);
    if (auto e = failed(st)) return quor::Err(*e);
    Session session(raw);
    session.inputs_ = QUOR_TRY(names(raw, false));
    session.outputs_ = QUOR_TRY(names(raw, true));
    return session;
}

quor::Result<FloatOutput, std::string> Session::run_first_output(const std::vector<Int64Input>& inputs) {
    if (outputs_.empty()) return quor::Err(std::string("the graph has no outputs"));
    Held<OrtMemoryInfo, ort_api::ReleaseMemoryInfo> memory;
    auto st = fn<ort_api::CreateCpuMemoryInfo>()(ort_api::arena_allocator, ort_api::mem_type_default, &memory.p);
    if (auto e = failed(st)) return quor::Err(*e);
    std::vector<std::unique_ptr<Held<OrtValue, ort_api::ReleaseValue>>> tensors;
    std::vector<const OrtValue*> values;
    std::vector<const char*> in_names;
    for (const auto& in : inputs) {
        QUOR_CHECK(in.rows >= 0 && in.cols >= 0 && in.values.size() == static_cast<std::size_t>(in.rows * in.cols));
        const std::int64_t shape[2] = {in.rows, in.cols};
        auto& t = *tensors.emplace_back(std::make_unique<Held<OrtValue, ort_api::ReleaseValue>>());
        // The runtime only reads input tensors; the buffer outlives the run.
        void* data = const_cast<std::int64_t*>(in.values.data());
        st = fn<ort_api::CreateTensorWithDataAsOrtValue>()(memory.p, data, in.values.size() * sizeof(std::int64_t),
                                                           shape, 2, ort_api::element_int64, &t.p);
        if (auto e = failed(st)) return quor::Err(*e);
        values.push_back(t.p);
        in_names.push_back(in.name.c_str());
    }
    std::vector<const char*> out_names;
    for (const auto& n : outputs_) out_names.push_back(n.c_str());
    std::vector<OrtValue*> outs(out_names.size(), nullptr);
    st = fn<ort_api::Run>()(session_, nullptr, in_names.data(), values.data(), values.size(), out_names.data(),
                            out_names.size(), outs.data());
    if (auto e = failed(st)) return quor::Err(*e);
    for (std::size_t i = 1; i < outs.size(); ++i) {
        if (outs[i]) fn<ort_api::ReleaseValue>()(outs[i]);
    }
    auto first = float_output(outs[0]);
    if (!first) fn<ort_api::ReleaseValue>()(outs[0]);
    return first;
}

}  // namespace ort
