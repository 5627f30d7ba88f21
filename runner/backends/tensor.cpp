#include "runner/backends/tensor.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include "proto/check.h"
#include "runner/backends/huge_pages.h"

namespace tensor {

std::string shape_text(const Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

std::size_t element_count(const Shape& shape) {
    std::size_t n = 1;
    for (std::size_t d : shape) QUOR_CHECK(!__builtin_mul_overflow(n, d, &n));
    return n;
}

Tensor Tensor::zeros(Shape shape) {
    return from_values(shape, std::vector<float>(element_count(shape), 0.0f));
}

Tensor Tensor::from_values(Shape shape, std::vector<float> values) {
    QUOR_CHECK(values.size() == element_count(shape));
    auto owned = std::make_shared<std::vector<float>>(std::move(values));
    const float* data = owned->data();
    return view(std::move(owned), data, std::move(shape));
}

Tensor Tensor::view(std::shared_ptr<const void> owner, const float* data, Shape shape) {
    Tensor t;
    t.count_ = element_count(shape);
    t.shape_ = std::move(shape);
    t.owner_ = std::move(owner);
    t.data_ = data;
    return t;
}

Tensor Tensor::reshaped(Shape shape) const {
    QUOR_CHECK(element_count(shape) == count_);
    return view(owner_, data_, std::move(shape));
}

float* Buffer::reserve(std::size_t n) {
    // Grow geometrically so that a slowly rising need does not reallocate each time.
    return capacity_ >= n ? data_.get() : allocate(n + n / 4);
}

float* Buffer::allocate(std::size_t floats) {
    data_.reset();
    capacity_ = 0;
    std::size_t bytes = 0;
    QUOR_CHECK(!__builtin_mul_overflow(floats, sizeof(float), &bytes));
    // Large buffers start on a huge page so that all of them can be backed by
    // huge pages; small ones on a cache line. The size is rounded to the alignment.
    const std::size_t align = bytes >= huge_pages::min_bytes ? huge_pages::page_bytes : 64;
    bytes = (bytes + align - 1) / align * align;
    auto* p = static_cast<float*>(std::aligned_alloc(align, bytes));
    if (p == nullptr) throw std::bad_alloc();
    std::ignore = huge_pages::advise(p, bytes);
    data_.reset(p);
    capacity_ = bytes / sizeof(float);
    return p;
}

float* Buffer::prepare(std::size_t n) {
    float* p = capacity_ >= n ? data_.get() : allocate(n);
    std::memset(p, 0, capacity_ * sizeof(float));
    return p;
}

void Buffer::Free::operator()(float* p) const { std::free(p); }

}  // namespace tensor
