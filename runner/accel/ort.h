// The ONNX Runtime binding: reaches the C API of the library that the runtime
// pack loaded, holds the process's one environment, and wraps sessions, int64
// input tensors and float outputs. Every failure is ONNX Runtime's message,
// except that memory or a thread that cannot be had is std::bad_alloc.
// bring_up runs once per process; sessions are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proto/result.h"

struct OrtSession;
struct OrtValue;

namespace ort {

// Reaches the C API of the library at `library_path` (already loaded by the
// pack check) and creates the environment with the binding's defaults.
// Returns the runtime's (or the loader's) text on failure.
quor::Result<void, std::string> bring_up(const std::string& library_path);

// True once bring_up succeeded.
bool ready();

// One external weight file held in memory: its name relative to the graph's
// folder and its bytes, which must outlive every session made with it.
struct ExternalFile {
    std::string name;
    std::span<const std::uint8_t> bytes;
};

// A two-dimensional int64 input, row-major.
struct Int64Input {
    std::string name;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<std::int64_t> values;
};

// The first output of a run, read as 32-bit floats. Owns the runtime's value.
class FloatOutput {
public:
    FloatOutput(OrtValue* value, std::vector<std::int64_t> shape, std::span<const float> values);
    FloatOutput(FloatOutput&&) noexcept;
    FloatOutput& operator=(FloatOutput&&) = delete;
    ~FloatOutput();

    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::span<const float> values() const { return values_; }

private:
    OrtValue* value_;
    std::vector<std::int64_t> shape_;
    std::span<const float> values_;
};

class Session {
public:
    // Makes a session from the graph's bytes and the external files, with
    // default session options (CPU; intra-op threads as given, or the
    // runtime's default for 0). Needs ready(). Throws std::bad_alloc without
    // beginning when the data limit leaves no room for the session's threads
    // and the graph, and when the runtime could not get memory or a thread.
    static quor::Result<Session, std::string> create(std::span<const std::uint8_t> graph,
                                                     const std::vector<ExternalFile>& external,
                                                     int intra_op_threads = 0);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }

    // Runs with the named inputs (in the given order) and returns the graph's
    // first output; fails when it is not a tensor of 32-bit floats.
    quor::Result<FloatOutput, std::string> run_first_output(const std::vector<Int64Input>& inputs);

private:
    explicit Session(OrtSession* s) : session_(s) {}
    OrtSession* session_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
};

}  // namespace ort
