// Reading a safetensors weights file held in memory: the header is checked
// once (names, dtypes, shapes, byte ranges in range and not overlapping, sizes
// equal to shape × dtype), then tensors are handed out as 32-bit floats. F32
// data is used in place when aligned; F16 and BF16 are converted. The file's
// bytes are taken over, never copied. get() is thread-safe; take_packed()
// rearranges the file's bytes and is for loading a model, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "proto/result.h"
#include "runner/backends/bundle_files.h"
#include "runner/backends/gemm.h"
#include "runner/backends/tensor.h"

namespace tensor {

struct TensorEntry {
    std::string dtype;        // as the header writes it: "F32", "F16", "BF16", "I64", ...
    Shape shape;
    std::size_t begin = 0;    // byte range inside the data section
    std::size_t end = 0;
};

class SafeTensors {
public:
    // Takes the file's bytes and checks the header; a failure names what is wrong,
    // e.g. "safetensors: tensor a.weight: data_offsets [0, 12] do not match shape [2, 2] of F32".
    static quor::Result<SafeTensors, std::string> open(backends::FileBytes bytes);

    // Every tensor of the file, by name in bytewise order.
    const std::map<std::string, TensorEntry>& entries() const { return entries_; }

    // The named tensor as 32-bit floats; it must exist, have a float dtype
    // (F32, F16, BF16) and exactly the expected shape.
    quor::Result<Tensor, std::string> get(const std::string& name, const Shape& expected) const;

    // The named [out, in] weight laid out for the products. Aligned F32 data
    // is rearranged where it lies, so nothing else may read it: get() then
    // refuses the name, and the caller must not hold a view of it.
    quor::Result<PackedWeight, std::string> take_packed(const std::string& name, const Shape& expected);

private:
    std::shared_ptr<backends::FileBytes> bytes_;
    std::set<std::string> packed_;
    std::size_t data_offset_ = 0;
    std::map<std::string, TensorEntry> entries_;
};

// Takes a model's tensors out of a SafeTensors file one by one. Tensors the
// model does not read (pooler, pre-training heads, further layers) are left
// alone: a model fails only on a needed tensor that is missing or misshaped.
class WeightLoader {
public:
    explicit WeightLoader(const SafeTensors& file) : file_(file) {}
    // A loader that may also lay weights out for the products.
    explicit WeightLoader(SafeTensors& file) : file_(file), packable_(&file) {}

    // As SafeTensors::get, and marks the name as used.
    quor::Result<Tensor, std::string> take(const std::string& name, const Shape& expected);
    // As SafeTensors::take_packed, for a name this loader has not handed out
    // as a tensor (a weight shared by two layers stays a plain tensor).
    quor::Result<PackedWeight, std::string> take_packed(const std::string& name, const Shape& expected);
    // The shape stored for name, when the file has it.
    const Shape* shape_of(const std::string& name) const;

private:
    const SafeTensors& file_;
    SafeTensors* packable_ = nullptr;
    std::set<std::string> taken_;
};

// Half-precision conversions (exact: every F16 and BF16 value is an f32 value).
float f16_to_f32(std::uint16_t h);
float bf16_to_f32(std::uint16_t h);

}  // namespace tensor
