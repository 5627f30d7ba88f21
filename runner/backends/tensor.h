// Tensor: a dense, row-major array of 32-bit floats with a shape. Weights are
// immutable tensors that either own their floats or view floats inside a
// weights file kept alive by a shared owner, so a model can use the file's
// bytes in place. Safe to read from many threads; never written once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tensor {

using Shape = std::vector<std::size_t>;

// "[2, 7, 384]"; "[]" for a scalar shape.
std::string shape_text(const Shape& shape);

// Product of the dimensions; QUOR_CHECKs against overflow (shapes reaching
// here were already checked against the bytes that hold them).
std::size_t element_count(const Shape& shape);

class Tensor {
public:
    Tensor() = default;

    // Owned floats, all zero.
    static Tensor zeros(Shape shape);
    // Owned floats copied from values; values.size() must equal the shape's count.
    static Tensor from_values(Shape shape, std::vector<float> values);
    // A view of count(shape) floats at data, kept alive by owner.
    static Tensor view(std::shared_ptr<const void> owner, const float* data, Shape shape);

    // The same floats under another shape of the same element count.
    Tensor reshaped(Shape shape) const;

    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.size(); }
    std::size_t dim(std::size_t i) const { return shape_.at(i); }
    std::size_t size() const { return count_; }
    const float* data() const { return data_; }
    bool empty() const { return data_ == nullptr; }

private:
    Shape shape_;
    std::size_t count_ = 0;
    std::shared_ptr<const void> owner_;
    const float* data_ = nullptr;
};

// A grow-only scratch array of floats, reused across layers, batches and
// decoder steps: first writes into fresh memory are slow, so activations live
// in buffers that are sized once (a model sizes its buffers for the largest
// input at load) and then kept. Large buffers ask for huge pages
// (huge_pages.h); memory is never filled on allocation. Move-only.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept : data_(std::move(o.data_)), capacity_(std::exchange(o.capacity_, 0)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        data_ = std::move(o.data_);
        capacity_ = std::exchange(o.capacity_, 0);
        return *this;
    }

    // At least n floats on a cache line; contents are unspecified after growing.
    float* reserve(std::size_t n);
    // reserve(n), then writes every float once, so that later first uses of
    // the buffer take no page faults.
    float* prepare(std::size_t n);
    float* data() { return data_.get(); }
    std::size_t capacity() const { return capacity_; }

private:
    float* allocate(std::size_t floats);
    struct Free {
        void operator()(float* p) const;
    };
    std::unique_ptr<float, Free> data_;
    std::size_t capacity_ = 0;
};

}  // namespace tensor
