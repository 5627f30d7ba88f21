/*
 * Picks an exported model's files out of a bundle's path list, batches inputs by token count, and
 * turns raw output values into unit vectors. hf_layout does the picking: the folder of the single
 * graph becomes a prefix, which companion_path and external_data_file both measure paths against.
 * length_groups and cls_normalized stand apart from the layout and work just on the counts and
 * arrays passed to them. Failures come back as error texts, with shape_text spelling out the
 * dimensions.
 */
#include "runner/backends/hf_export.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace hf_export {
namespace {

// The suffix must be given in lower case: only the characters of s are folded, and only A to Z, so
// "MODEL.ONNX" matches ".onnx". The length test comes first because stepping back from s.end() by
// a longer suffix would leave the text.
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); });
}

// Lower bound of the divisor in normalize_in_place, so that a row of zeros stays zeros instead of
// becoming NaN.
constexpr float norm_floor = 1e-12f;

}  // namespace

quor::Result<HfLayout, std::string> hf_layout(const std::vector<std::string>& paths) {
    std::vector<const std::string*> graphs;
    for (const auto& p : paths)
        if (ends_with_nocase(p, ".onnx")) graphs.push_back(&p);
    if (graphs.size() != 1)
        return quor::Err("the bundle must hold exactly one .onnx graph, found " + std::to_string(graphs.size()));
    HfLayout layout;
    layout.graph = *graphs[0];
    const auto slash = layout.graph.rfind('/');
    // The prefix keeps its slash so that names can be appended directly: "onnx/model.onnx" gives
    // "onnx/", and a graph at the root gives an empty prefix.
    const std::string prefix = slash == std::string::npos ? std::string() : layout.graph.substr(0, slash + 1);
    auto tokenizer = companion_path(paths, prefix, "tokenizer.json");
    if (!tokenizer) return quor::Err(std::string("the bundle has no tokenizer.json"));
    layout.tokenizer = std::move(*tokenizer);
    layout.tokenizer_config = companion_path(paths, prefix, "tokenizer_config.json");
    for (const auto& p : paths) {
        if (auto file = external_data_file(p, prefix)) layout.external_data.push_back(std::move(*file));
    }
    return layout;
}

std::optional<std::string> companion_path(const std::vector<std::string>& paths, std::string_view prefix,
                                          std::string_view name) {
    const std::string in_folder = std::string(prefix) + std::string(name);
    for (const std::string& wanted : {in_folder, std::string(name)}) {
        if (std::find(paths.begin(), paths.end(), wanted) != paths.end()) return wanted;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> external_data_file(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    // A further slash means the file lies in a deeper folder, not beside the graph.
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    if (!ends_with_nocase(rest, ".onnx_data") && !ends_with_nocase(rest, ".data")) return std::nullopt;
    return std::pair(std::string(path), std::string(rest));
}

std::vector<std::vector<std::size_t>> length_groups(std::span<const std::uint64_t> counts, std::size_t max_inputs,
                                                    std::uint64_t max_tokens) {
    std::vector<std::size_t> order(counts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting puts similar lengths together, which keeps padding low. Counts {5, 2, 9} with
    // max_tokens 10 are visited as positions 1, 0, 2: 2 × 5 = 10 still fits, 3 × 9 = 27 does not,
    // so the groups are {1, 0} and {2}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> open;
    for (std::size_t p : order) {
        const std::uint64_t len = counts[p];
        // Counts never decrease along the order, so (size + 1) × len is the
        // padded size the open group would have with p in it.
        std::uint64_t padded = 0;
        const bool too_many = __builtin_mul_overflow(std::uint64_t{open.size() + 1}, len, &padded) || padded > max_tokens;
        // The emptiness test lets an input that is too long by itself open a group of its own, and
        // keeps empty groups out of the result.
        if (!open.empty() && (open.size() >= max_inputs || too_many)) groups.push_back(std::exchange(open, {}));
        open.push_back(p);
    }
    if (!open.empty()) groups.push_back(std::move(open));
    return groups;
}

void normalize_in_place(std::span<float> v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    const float norm = std::max(std::sqrt(sum), norm_floor);
    for (float& x : v) x /= norm;
}

std::string shape_text(std::span<const std::int64_t> dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(dims[i]);
    }
    return s + "]";
}

quor::Result<std::vector<std::vector<float>>, std::string> cls_normalized(std::span<const std::int64_t> dims,
                                                                          std::span<const float> values) {
    const auto bad_shape = [&] { return quor::Err("unexpected embedding output shape " + shape_text(dims)); };
    if (dims.empty()) return bad_shape();
    if (dims[0] < 0) return quor::Err(std::string("negative dimension"));
    if (dims.size() == 1) return bad_shape();
    if (std::any_of(dims.begin() + 1, dims.end(), [](std::int64_t d) { return d < 0; }))
        return quor::Err(std::string("negative dimension"));
    if (dims.size() > 3) return bad_shape();
    const auto rows = static_cast<std::uint64_t>(dims[0]);
    const auto width = static_cast<std::uint64_t>(dims.back());
    // Zero positions would make stride and total 0, which an empty values array matches, yet the
    // loop would still read width floats per row.
    if (dims.size() == 3 && dims[1] == 0) return bad_shape();
    std::uint64_t stride = width, total = 0;
    // For [2, 7, 384] the stride is 7 × 384 = 2688 and the total 5376, so row 1 starts at value
    // 2688 and only its first 384 values are copied. An overflowing product is refused, since a
    // wrapped total could match the array's size by chance.
    const bool overflow = (dims.size() == 3 && __builtin_mul_overflow(static_cast<std::uint64_t>(dims[1]), width, &stride)) ||
                          __builtin_mul_overflow(rows, stride, &total);
    if (width == 0 || overflow || total != values.size())
        return quor::Err("embedding output has " + std::to_string(values.size()) + " values for shape " + shape_text(dims));
    std::vector<std::vector<float>> out;
    out.reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* start = values.data() + r * stride;
        out.emplace_back(start, start + width);
        normalize_in_place(out.back());
    }
    return out;
}

}  // namespace hf_export
