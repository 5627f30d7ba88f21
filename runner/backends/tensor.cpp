#include "runner/backends/tensor.h"

#include <utility>

#include "proto/check.h"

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
    if (v_.size() < n) {
        // Grow geometrically so that a slowly rising need does not reallocate each time.
        std::vector<float>().swap(v_);
        v_.resize(n + n / 4);
    }
    return v_.data();
}

}  // namespace tensor
