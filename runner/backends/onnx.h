// The ONNX embedding backend: one vector per input text from an ONNX graph
// that ONNX Runtime runs on the CPU. Brings the runtime up from the pinned
// pack, recognises the bundle's layout (WordPiece: "model.onnx" with
// "vocab.txt" at the root; export: every other bundle, one graph with its
// tokenizer.json), tokenises, runs padded batches or length groups and
// reduces each input to one vector. Runs on the job thread; ONNX Runtime
// evaluates each run on its own worker threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"
#include "runner/accel/ort.h"
#include "runner/backends/bundle_files.h"
#include "runner/backends/embedder.h"
#include "runner/backends/pooling.h"
#include "runner/backends/wordpiece.h"

namespace onnx {

inline constexpr const char* backend_name = "onnxruntime-cpu";
// The start of a failure that is the bundle's fault, not the runtime's.
inline constexpr std::string_view bundle_invalid = "bundle invalid: ";

// A session made from a graph in memory, with the backend's name.
struct Session {
    ort::Session session;
    std::string backend;
};

// Makes a session from the graph's bytes and the external weight files
// (names relative to the graph's folder; their bytes must outlive the
// session), with ONNX Runtime's default options (intra-op threads: the
// runtime's default for 0). Fails with the runtime's message, or, before the
// runtime sees the graph, with "bundle invalid: the graph's external data lies
// outside the bundle" when a tensor's external-data location is not the name
// of one of the given files.
quor::Result<Session, std::string> session(std::span<const std::uint8_t> graph,
                                           const std::vector<ort::ExternalFile>& external,
                                           int intra_op_threads = 0);

// The vectors (request order) and tokens, with the backend's name.
struct Embedded {
    backends::Embeddings embeddings;
    std::string backend;
};

// The whole backend: brings ONNX Runtime up from QUOR_ORT_PACK_DIR (without
// it: "no ONNX Runtime backend pack: onnxruntime jobs need the pinned pack";
// a pack failure: its text), then embeds with the bundle's layout. The export
// layout moves its external weight files out of `files`.
quor::Result<Embedded, std::string> embed(backends::BundleFiles& files, const std::vector<std::string>& texts);

// A WordPiece bundle made ready to run: its "pooling.json" settings, its
// vocab.txt tokenizer and a session of its graph.
struct WordPieceModel {
    backends::Pooling pooling;
    backends::WordPiece tokenizer;
    Session session;
};

// Reads the settings and the vocabulary, then makes the session (intra-op
// threads as for session()). ONNX Runtime keeps its own copy of the graph, so
// "model.onnx" is dropped from `files` once the session exists; on failure
// `files` is left as it was.
quor::Result<WordPieceModel, std::string> load_wordpiece(backends::BundleFiles& files, int intra_op_threads = 0);

// The layouts, once the runtime is up. WordPiece: batches of 32 in request
// order, mean or first-token reduction with the model's settings. Export:
// tokenizer.json, length groups, first-token unit vectors; external weights
// are moved out of `files` and held until the process ends, the graph's
// bytes dropped once the session exists.
quor::Result<backends::Embeddings, std::string> embed_wordpiece(WordPieceModel& model,
                                                               const std::vector<std::string>& texts);
// As load_wordpiece, leaving `files` untouched, then embed_wordpiece.
quor::Result<backends::Embeddings, std::string> embed_wordpiece(const backends::BundleFiles& files,
                                                               const std::vector<std::string>& texts);
quor::Result<backends::Embeddings, std::string> embed_export(backends::BundleFiles& files,
                                                            const std::vector<std::string>& texts);

}  // namespace onnx
