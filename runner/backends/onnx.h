// The ONNX embedding backend: one vector per input text from an ONNX graph
// that ONNX Runtime runs on the CPU. Brings the runtime up from the pinned
// pack, recognises the bundle's layout (WordPiece: "model.onnx" with
// "vocab.txt"; export: one graph with its tokenizer.json), tokenises, runs
// padded batches or length groups and reduces each input to one vector.
// Runs on the job thread; ONNX Runtime uses its own worker threads per run.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "proto/result.h"
#include "runner/accel/ort.h"

namespace onnx {

inline constexpr const char* backend_name = "onnxruntime-cpu";

// A session made from a graph in memory, with the backend's name.
struct Session {
    ort::Session session;
    std::string backend;
};

// Makes a session from the graph's bytes and the external weight files
// (names relative to the graph's folder; their bytes must outlive the
// session), with ONNX Runtime's default options. Fails with the runtime's message.
quor::Result<Session, std::string> session(std::span<const std::uint8_t> graph,
                                           const std::vector<ort::ExternalFile>& external);

// The bundle's files: path to contents, in bytewise path order.
using BundleFiles = std::map<std::string, std::vector<std::uint8_t>>;

// The vectors (request order), the tokens processed and the backend's name.
struct Embedded {
    std::vector<std::vector<float>> vectors;
    std::uint64_t tokens = 0;
    std::string backend;
};

// Embeds texts with the export layout: the graph, tokenizer files and
// external weights found among the files (external weights are moved out
// of `files` and held until the process ends). Needs ONNX Runtime up.
quor::Result<Embedded, std::string> embed_export(BundleFiles& files, const std::vector<std::string>& texts);

// Settings of the WordPiece layout's reduction.
struct Reduction {
    bool cls = false;       // position 0 instead of the mean of the text's own positions
    bool normalize = true;  // divide by max(norm, 1e-12)
};

// Runs one batch of encoded inputs (one id list each) with the padding id and
// reduces the first output, read as [rows, padded length, width], per input.
// Fails with the runtime's message or "bad output shape".
quor::Result<std::vector<std::vector<float>>, std::string> run_wordpiece_batch(
    ort::Session& s, const std::vector<std::vector<std::uint32_t>>& ids, std::uint32_t pad_id, Reduction how);

}  // namespace onnx
