/*
 * Reads a safetensors file held in memory and hands out its tensors as floats. Opening parses the
 * JSON header into entries of dtype, shape and byte range, checks each range against the data size
 * and its shape, and takes ownership of the bytes. A lookup then returns either a view that shares
 * those bytes or a converted copy. Matrices meant for products can instead be rearranged within
 * the file's bytes, after which a plain lookup of that name fails. WeightLoader sits on top and
 * records which names were taken, because the two ways of taking a tensor must not be mixed.
 */
#include "runner/backends/safetensors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "proto/check.h"
#include "proto/strict_json.h"
#include "runner/backends/pool.h"

namespace tensor {
namespace {

// A header larger than this is not a weights file we can use.
constexpr std::uint64_t max_header_bytes = 100ull << 20;

std::string fail(std::string_view what) { return "safetensors: " + std::string(what); }

// Returns the size of one element, or 0 for an unknown name, which read_entry reports as an error.
// More types are known here than get can convert, so a file may hold integer tensors as long as
// nobody asks for them as floats.
std::size_t dtype_bytes(std::string_view dtype) {
    if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
    if (dtype == "BOOL" || dtype == "U8" || dtype == "I8" || dtype == "F8_E5M2" || dtype == "F8_E4M3") return 1;
    return 0;
}

// One header member: {"dtype": text, "shape": [n...], "data_offsets": [begin, end]}.
quor::Result<TensorEntry, std::string> read_entry(const std::string& name, const nlohmann::json& v,
                                                  std::size_t data_bytes) {
    const std::string where = "tensor " + name + ": ";
    if (!v.is_object()) return quor::Err(fail(where + "not an object"));
    auto dtype = strict_json::required_text(v, "dtype");
    if (!dtype) return quor::Err(fail(where + dtype.error()));
    const std::size_t width = dtype_bytes(*dtype);
    if (width == 0) return quor::Err(fail(where + "unknown dtype " + *dtype));
    const auto shape = v.find("shape");
    const auto offsets = v.find("data_offsets");
    if (shape == v.end() || !shape->is_array()) return quor::Err(fail(where + "shape is not a list"));
    if (offsets == v.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
        !(*offsets)[1].is_number_unsigned())
        return quor::Err(fail(where + "data_offsets is not a pair of byte offsets"));
    TensorEntry e;
    e.dtype = *dtype;
    // Starting from the element width makes an empty shape a single value. F32 with shape [2, 3]
    // gives 4 × 2 × 3 = 24 bytes, and a zero dimension gives 0. The multiplication is checked
    // because a wrapped product could match a small byte range.
    std::uint64_t bytes = width;
    for (const auto& d : *shape) {
        if (!d.is_number_unsigned()) return quor::Err(fail(where + "shape holds a value that is not a size"));
        const std::uint64_t n = d.get<std::uint64_t>();
        if (__builtin_mul_overflow(bytes, n, &bytes)) return quor::Err(fail(where + "shape too large"));
        e.shape.push_back(static_cast<std::size_t>(n));
    }
    const std::uint64_t begin = (*offsets)[0].get<std::uint64_t>(), end = (*offsets)[1].get<std::uint64_t>();
    const std::string range = "data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) + "]";
    // Testing begin > end first keeps the subtraction below from wrapping. The offsets count from
    // the start of the data, not of the file.
    if (begin > end || end > data_bytes) return quor::Err(fail(where + range + " lie outside the data"));
    if (end - begin != bytes)
        return quor::Err(fail(where + range + " do not match shape " + shape_text(e.shape) + " of " + e.dtype));
    e.begin = static_cast<std::size_t>(begin);
    e.end = static_cast<std::size_t>(end);
    return e;
}

quor::Result<void, std::string> check_no_overlap(const std::map<std::string, TensorEntry>& entries) {
    std::vector<std::pair<const TensorEntry*, const std::string*>> order;
    for (const auto& [name, e] : entries) order.emplace_back(&e, &name);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first->begin, a.first->end) < std::pair(b.first->begin, b.first->end);
    });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const TensorEntry& prev = *order[i - 1].first;
        const TensorEntry& cur = *order[i].first;
        if (cur.begin < prev.end && cur.begin != cur.end)
            return quor::Err(fail("tensors " + *order[i - 1].second + " and " + *order[i].second + " overlap"));
    }
    return {};
}

}  // namespace

// Widens a half-precision value exactly. The exponent bias goes from 15 to 127, hence the 112, and
// the mantissa from 10 bits to 23, hence the shift by 13. For example 0x3c00 has exponent 15,
// which becomes 127 and yields 1.0.
float f16_to_f32(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t man = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (man << 13);  // infinity or NaN
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (man << 13);
    } else if (man == 0) {
        bits = sign;
    } else {
        // Subnormal: shift the mantissa up until its leading one is implicit.
        exp = 113;
        // The loop ends because man is not zero here. For man = 1 it shifts ten times, taking exp
        // from 113 to 103, which is 2^-24, the smallest subnormal half.
        while (!(man & 0x400u)) {
            man <<= 1;
            --exp;
        }
        bits = sign | (exp << 23) | ((man & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A BF16 value is the upper half of a 32-bit float, so the shift loses nothing: 0x3f80 becomes
// 0x3f800000, which is 1.0.
float bf16_to_f32(std::uint16_t h) {
    const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

quor::Result<SafeTensors, std::string> SafeTensors::open(backends::FileBytes bytes) {
    if (bytes.size() < 8) return quor::Err(fail("file shorter than its header length"));
    std::uint64_t header_len = 0;
    // The length is stored lowest byte first, so the loop runs from byte 7 down. The size test
    // above guarantees the eight bytes exist and keeps bytes.size() - 8 from wrapping.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[static_cast<std::size_t>(i)];
    if (header_len > max_header_bytes || header_len > bytes.size() - 8)
        return quor::Err(fail("header length " + std::to_string(header_len) + " exceeds the file"));
    auto header = strict_json::parse_fields(std::span(bytes).subspan(8, header_len), strict_json::Keys::unique);
    if (!header) return quor::Err(fail("header: " + header.error()));
    if (!header->is_object()) return quor::Err(fail("header is not an object"));

    SafeTensors st;
    st.data_offset_ = 8 + static_cast<std::size_t>(header_len);
    const std::size_t data_bytes = bytes.size() - st.data_offset_;
    for (const auto& [name, v] : header->items()) {
        // This member holds free-form notes about the file rather than a tensor.
        if (name == "__metadata__") continue;
        st.entries_.emplace(name, QUOR_TRY(read_entry(name, v, data_bytes)));
    }
    QUOR_TRY(check_no_overlap(st.entries_));
    // Shared ownership lets a view returned by get keep the bytes alive after this object is gone.
    // data_bytes was computed earlier because the move takes the contents of bytes.
    st.bytes_ = std::make_shared<backends::FileBytes>(std::move(bytes));
    // The data moves onto a cache line, into the header's bytes (parsed
    // already): the products then read whole lines.
    std::uint8_t* base = st.bytes_->data();
    const std::size_t misalign = reinterpret_cast<std::uintptr_t>(base + st.data_offset_) % 64;
    // With a remainder of 24 the data moves down 24 bytes. The ranges may overlap, hence memmove,
    // and entries stay valid because their offsets are relative to data_offset_. If the header is
    // too short to give that room, the data stays where it is. This must happen before any view
    // exists.
    if (misalign != 0 && st.data_offset_ >= misalign) {
        std::memmove(base + st.data_offset_ - misalign, base + st.data_offset_, data_bytes);
        st.data_offset_ -= misalign;
    }
    return st;
}

quor::Result<Tensor, std::string> SafeTensors::get(const std::string& name, const Shape& expected) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) return quor::Err(fail("missing tensor " + name));
    const TensorEntry& e = it->second;
    // Packing may have rearranged the bytes in place, so they can no longer be read in row order.
    if (packed_.count(name) != 0) return quor::Err(fail("tensor " + name + " was laid out for products"));
    if (e.shape != expected)
        return quor::Err(fail("tensor " + name + " has shape " + shape_text(e.shape) + ", expected " +
                              shape_text(expected)));
    const std::uint8_t* src = bytes_->data() + data_offset_ + e.begin;
    const std::size_t n = element_count(e.shape);
    // An F32 tensor whose address suits a float is returned without copying; a misaligned one goes
    // through the memcpy below, which accepts any address.
    if (e.dtype == "F32" && reinterpret_cast<std::uintptr_t>(src) % alignof(float) == 0)
        return Tensor::view(bytes_, reinterpret_cast<const float*>(src), e.shape);
    std::vector<float> out(n);
    if (e.dtype == "F32") {
        std::memcpy(out.data(), src, n * sizeof(float));
    } else if (e.dtype == "F16" || e.dtype == "BF16") {
        const bool half = e.dtype == "F16";
        // In blocks of 64 Ki values, over the worker threads when there are several.
        constexpr std::size_t block = std::size_t{1} << 16;
        // The count rounds up: 70000 values make two blocks, the second ending at 70000 through
        // the std::min. Blocks write separate parts of out, so the tasks need no locking.
        tensor::parallel_for((n + block - 1) / block, tensor::threads(), [&](std::size_t b) {
            for (std::size_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
                // Joining two single bytes, the low one first, works at any address, odd ones
                // included.
                const auto h = static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
                out[i] = half ? f16_to_f32(h) : bf16_to_f32(h);
            }
        });
    } else {
        return quor::Err(fail("tensor " + name + " has dtype " + e.dtype + ", not a float type"));
    }
    return Tensor::from_values(e.shape, std::move(out));
}

// Goes through get for the name, shape and dtype checks, so packing the same name twice fails
// there. The name is marked only once get has succeeded. Views obtained from get earlier would see
// the rearranged values.
quor::Result<PackedWeight, std::string> SafeTensors::take_packed(const std::string& name, const Shape& expected) {
    QUOR_CHECK(expected.size() == 2);
    const Tensor t = QUOR_TRY(get(name, expected));
    const std::uint8_t* begin = bytes_->data();
    const auto* at = reinterpret_cast<const std::uint8_t*>(t.data());
    packed_.insert(name);
    // A view of the file's own bytes is rearranged there; converted data is copied.
    if (at >= begin && at < begin + bytes_->size()) {
        float* w = reinterpret_cast<float*>(bytes_->data() + (at - begin));
        return PackedWeight::in_place(w, expected[0], expected[1], bytes_);
    }
    return PackedWeight::copy_of(t.data(), expected[0], expected[1]);
}

quor::Result<Tensor, std::string> WeightLoader::take(const std::string& name, const Shape& expected) {
    // Recorded before the lookup, so even a failed take rules out a later take_packed of this
    // name.
    taken_.insert(name);
    return file_.get(name, expected);
}

quor::Result<PackedWeight, std::string> WeightLoader::take_packed(const std::string& name, const Shape& expected) {
    QUOR_CHECK(packable_ != nullptr);
    // An earlier take may have returned a view of the bytes that packing would rearrange under its
    // holder.
    QUOR_CHECK(taken_.count(name) == 0);
    return packable_->take_packed(name, expected);
}

// Returns null for an unknown name, so a caller can probe for optional tensors without an error.
// The pointer refers to the entry's own shape and is valid only while that entry exists.
const Shape* WeightLoader::shape_of(const std::string& name) const {
    const auto it = file_.entries().find(name);
    return it == file_.entries().end() ? nullptr : &it->second.shape;
}

}  // namespace tensor
