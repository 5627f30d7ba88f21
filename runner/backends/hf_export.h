// Helpers for embedding models exported as one ONNX graph with a
// tokenizer.json: finding the graph and its companion files among a bundle's
// paths, grouping inputs by length, and turning the graph's output into unit
// vectors. Pure functions: no state, no files, no threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/result.h"

// Where the parts of an exported model lie in its bundle.
struct HfLayout {
    std::string graph;                              // bundle path of the .onnx graph
    std::string tokenizer;                          // bundle path of tokenizer.json
    std::optional<std::string> tokenizer_config;    // bundle path of tokenizer_config.json
    std::vector<std::pair<std::string, std::string>> external_data;  // (bundle path, name beside the graph)
};

namespace hf_export {

// Finds the one graph (a path ending in ".onnx", any letter case), its
// tokenizer files (the graph's folder first, then the root) and the external
// weight files directly in the graph's folder. `paths` are in the bundle's
// order. Fails with "the bundle must hold exactly one .onnx graph, found {}"
// or "the bundle has no tokenizer.json".
quor::Result<HfLayout, std::string> hf_layout(const std::vector<std::string>& paths);

// prefix + name when the bundle holds it, otherwise name at the root, otherwise nothing.
std::optional<std::string> companion_path(const std::vector<std::string>& paths, std::string_view prefix,
                                          std::string_view name);

// (path, name relative to the folder) when path is a ".onnx_data" or ".data"
// file (any letter case) directly inside the folder `prefix`.
std::optional<std::pair<std::string, std::string>> external_data_file(std::string_view path, std::string_view prefix);

// Positions grouped by ascending token count (stable), each group at most
// max_inputs long and at most max_tokens padded tokens (group size times its
// longest count), except a single input that alone exceeds it.
std::vector<std::vector<std::size_t>> length_groups(std::span<const std::uint64_t> counts, std::size_t max_inputs,
                                                    std::uint64_t max_tokens);

// One unit vector per row of a [rows, width] output, or of position 0 of a
// [rows, positions, width] output. Fails with "unexpected embedding output
// shape {}", "negative dimension" or "embedding output has {} values for shape {}".
quor::Result<std::vector<std::vector<float>>, std::string> cls_normalized(std::span<const std::int64_t> dims,
                                                                          std::span<const float> values);

// Divides v by the larger of its Euclidean norm (squares summed in element
// order, in 32-bit floats) and 1e-12.
void normalize_in_place(std::span<float> v);

// "[2, 7, 384]"; "[]" for no dimensions.
std::string shape_text(std::span<const std::int64_t> dims);

}  // namespace hf_export
