// Our declaration of the few ONNX Runtime C entry points we call. The library
// exports one function, OrtGetApiBase; its GetApi(version) returns a table of
// function pointers that only ever grows at its end, so each entry is reached
// by its fixed slot number. Only the slots below are used; the types are
// opaque handles. Internal to the ONNX Runtime binding (ort.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;

// A slot of the table; cast to its real type before calling.
typedef void (*OrtApiSlot)(void);

struct OrtApiBase {
    const OrtApiSlot* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)(void);
};

typedef const OrtApiBase* (*OrtGetApiBaseFn)(void);

}  // extern "C"

namespace ort_api {

// The table version we ask for (the library of the pinned pack serves 1 to 22).
inline constexpr std::uint32_t api_version = 22;

// Element types and enumerations used.
inline constexpr int element_float = 1;
inline constexpr int element_int64 = 7;
inline constexpr int logging_warning = 2;
inline constexpr int arena_allocator = 1;
inline constexpr int mem_type_default = 0;

// Slot numbers and the signatures of the functions behind them.
template <std::size_t Slot, typename Fn>
struct Entry {
    static constexpr std::size_t slot = Slot;
    using type = Fn;
};

using GetErrorMessage = Entry<2, const char* (*)(const OrtStatus*)>;
using CreateEnv = Entry<3, OrtStatus* (*)(int level, const char* log_id, OrtEnv** out)>;
using CreateSessionFromArray = Entry<8, OrtStatus* (*)(const OrtEnv*, const void* model, std::size_t len,
                                                        const OrtSessionOptions*, OrtSession** out)>;
using Run = Entry<9, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                                     const OrtValue* const* inputs, std::size_t input_count,
                                     const char* const* output_names, std::size_t output_count, OrtValue** outputs)>;
using CreateSessionOptions = Entry<10, OrtStatus* (*)(OrtSessionOptions** out)>;
using SessionGetInputCount = Entry<30, OrtStatus* (*)(const OrtSession*, std::size_t* out)>;
using SessionGetOutputCount = Entry<31, OrtStatus* (*)(const OrtSession*, std::size_t* out)>;
using SessionGetInputName = Entry<36, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using SessionGetOutputName = Entry<37, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using CreateTensorWithDataAsOrtValue =
    Entry<49, OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t bytes, const std::int64_t* shape,
                             std::size_t rank, int element_type, OrtValue** out)>;
using IsTensor = Entry<50, OrtStatus* (*)(const OrtValue*, int* out)>;
using GetTensorMutableData = Entry<51, OrtStatus* (*)(OrtValue*, void** out)>;
using GetTensorElementType = Entry<60, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out)>;
using GetDimensionsCount = Entry<61, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetDimensions = Entry<62, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t len)>;
using GetTensorShapeElementCount = Entry<64, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetTensorTypeAndShape = Entry<65, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out)>;
using CreateCpuMemoryInfo = Entry<69, OrtStatus* (*)(int allocator_type, int mem_type, OrtMemoryInfo** out)>;
using AllocatorFree = Entry<76, OrtStatus* (*)(OrtAllocator*, void* p)>;
using GetAllocatorWithDefaultOptions = Entry<78, OrtStatus* (*)(OrtAllocator** out)>;
using ReleaseStatus = Entry<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo = Entry<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession = Entry<95, void (*)(OrtSession*)>;
using ReleaseValue = Entry<96, void (*)(OrtValue*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using SetIntraOpNumThreads = Entry<24, OrtStatus* (*)(OrtSessionOptions*, int)>;
using ReleaseSessionOptions = Entry<100, void (*)(OrtSessionOptions*)>;
using AddExternalInitializersFromFilesInMemory =
    Entry<279, OrtStatus* (*)(OrtSessionOptions*, const char* const* names, char* const* buffers,
                              const std::size_t* lengths, std::size_t count)>;

}  // namespace ort_api
