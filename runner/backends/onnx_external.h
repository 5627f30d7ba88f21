// Where a graph says its tensors' bytes lie. An ONNX graph may keep a tensor
// in an "external data" file named by a location relative to the graph;
// whatever the runtime is not handed in memory under that exact name it
// reads from disk, past the signed bundle. The backend therefore reads the
// locations itself before the runtime sees the graph.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/result.h"

namespace onnx {

// What the reader found in a graph's bytes.
struct ExternalData {
    // The "location" of every external-data entry of every tensor the model
    // holds (graph and subgraph initializers, sparse initializers, tensor
    // attributes of nodes, function bodies, training graphs), in file order,
    // repeats included.
    std::vector<std::string> locations;
    // The bytes do not follow the protobuf wire format: the runtime refuses
    // them too, with its own message.
    bool malformed = false;
};

// Reads the model's tensors. Fails only for nesting deeper than the reader
// follows (100 messages), where it cannot vouch for what lies beneath.
quor::Result<ExternalData, std::string> external_data(std::span<const std::uint8_t> graph);

}  // namespace onnx
