// A reader of just enough of the ONNX model format (onnx.proto) to find every
// tensor and its external-data entries. Every occurrence of a message field
// is visited (the protobuf reader merges repeated ones), and unknown fields,
// groups included, are skipped as the protobuf reader skips them.
#include "runner/backends/onnx_external.h"

#include <optional>

namespace onnx {
namespace {

constexpr int max_depth = 100;

// The message kinds on the way to a tensor, and their fields that lead on.
enum class Kind { model, training_info, function, graph, node, attribute, sparse_tensor, tensor, entry };

struct Edge {
    Kind from;
    std::uint32_t field;
    Kind to;
};

constexpr Edge edges[] = {
    {Kind::model, 7, Kind::graph},             // ModelProto.graph
    {Kind::model, 20, Kind::training_info},    // ModelProto.training_info
    {Kind::model, 25, Kind::function},         // ModelProto.functions
    {Kind::training_info, 1, Kind::graph},     // initialization
    {Kind::training_info, 2, Kind::graph},     // algorithm
    {Kind::function, 7, Kind::node},           // FunctionProto.node
    {Kind::graph, 1, Kind::node},              // GraphProto.node
    {Kind::graph, 5, Kind::tensor},            // GraphProto.initializer
    {Kind::graph, 15, Kind::sparse_tensor},    // GraphProto.sparse_initializer
    {Kind::node, 5, Kind::attribute},          // NodeProto.attribute
    {Kind::attribute, 5, Kind::tensor},        // AttributeProto.t
    {Kind::attribute, 6, Kind::graph},         // g
    {Kind::attribute, 10, Kind::tensor},       // tensors
    {Kind::attribute, 11, Kind::graph},        // graphs
    {Kind::attribute, 22, Kind::sparse_tensor},  // sparse_tensor
    {Kind::attribute, 23, Kind::sparse_tensor},  // sparse_tensors
    {Kind::sparse_tensor, 1, Kind::tensor},    // SparseTensorProto.values
    {Kind::sparse_tensor, 2, Kind::tensor},    // indices
    {Kind::tensor, 13, Kind::entry},           // TensorProto.external_data
};

std::optional<Kind> leads_to(Kind from, std::uint32_t field) {
    for (const auto& e : edges)
        if (e.from == from && e.field == field) return e.to;
    return std::nullopt;
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool done() const { return p_ == end_; }

    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64 && p_ != end_; shift += 7) {
            const std::uint8_t b = *p_++;
            v |= std::uint64_t{b & 0x7fu} << shift;
            if ((b & 0x80) == 0) return v;
        }
        return std::nullopt;
    }

    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > static_cast<std::uint64_t>(end_ - p_)) return std::nullopt;
        std::span<const std::uint8_t> out(p_, static_cast<std::size_t>(n));
        p_ += n;
        return out;
    }

    // Skips the value of a field of wire type `type` (for a group: up to its
    // end tag of the same field).
    bool skip(std::uint32_t field, std::uint32_t type, int depth) {
        switch (type) {
            case 0: return varint().has_value();
            case 1: return take(8).has_value();
            case 2: {
                const auto n = varint();
                return n && take(*n);
            }
            case 3:
                if (depth >= max_depth) return false;
                for (;;) {
                    const auto tag = varint();
                    if (!tag) return false;
                    const auto f = static_cast<std::uint32_t>(*tag >> 3);
                    const auto t = static_cast<std::uint32_t>(*tag & 7);
                    if (t == 4) return f == field;
                    if (f == 0 || !skip(f, t, depth + 1)) return false;
                }
            case 5: return take(4).has_value();
            default: return false;
        }
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

struct Walk {
    ExternalData found;
    bool too_deep = false;

    // Reads one message of kind `kind`; false when its bytes are malformed.
    bool message(std::span<const std::uint8_t> bytes, Kind kind, int depth) {
        if (depth > max_depth) {
            too_deep = true;
            return false;
        }
        Reader r(bytes);
        std::optional<std::string> key, value;  // of an external-data entry: the last of each counts
        while (!r.done()) {
            const auto tag = r.varint();
            if (!tag) return false;
            const auto field = static_cast<std::uint32_t>(*tag >> 3);
            const auto type = static_cast<std::uint32_t>(*tag & 7);
            if (field == 0) return false;
            if (type != 2) {
                if (!r.skip(field, type, depth)) return false;
                continue;
            }
            const auto n = r.varint();
            if (!n) return false;
            const auto body = r.take(*n);
            if (!body) return false;
            if (kind == Kind::entry && (field == 1 || field == 2)) {
                (field == 1 ? key : value) = std::string(body->begin(), body->end());
                continue;
            }
            if (const auto next = leads_to(kind, field); next && !message(*body, *next, depth + 1)) return false;
        }
        if (kind == Kind::entry && key == "location") found.locations.push_back(value.value_or(""));
        return true;
    }
};

}  // namespace

quor::Result<ExternalData, std::string> external_data(std::span<const std::uint8_t> graph) {
    Walk walk;
    const bool ok = walk.message(graph, Kind::model, 0);
    if (walk.too_deep) return quor::Err(std::string("the graph nests more than 100 messages deep"));
    walk.found.malformed = !ok;
    return std::move(walk.found);
}

}  // namespace onnx
