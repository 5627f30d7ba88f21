// The BERT text embedding backend: loads a BERT encoder, its WordPiece
// tokenizer and its pooling settings from a bundle's files, and turns a list
// of texts into one vector per text, in batches of 32. One Embedder per job,
// used from one thread; the tensor library runs its kernels on its own threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/result.h"
#include "runner/backends/bert.h"
#include "runner/backends/bundle_files.h"
#include "runner/backends/pooling.h"
#include "runner/backends/wordpiece.h"

namespace backends {

struct Embeddings {
    std::vector<std::vector<float>> vectors;  // one per text, in input order
    std::uint64_t tokens = 0;                 // ids of every text, [CLS] and [SEP] included
};

class Embedder {
public:
    // Reads config.json, pooling.json (optional), vocab.txt, and moves
    // model.safetensors out of files. Fails with the first problem's text:
    // "bundle invalid: bundle lacks config.json" (or vocab.txt), a reader's
    // message, "vocab lacks [UNK]", "bundle lacks model.safetensors", or the
    // tensor library's message about the weights.
    static quor::Result<Embedder, std::string> load(BundleFiles& files);

    // One vector of hidden_size floats per text, in input order. Fails with the
    // tensor library's message (e.g. a vocabulary id beyond the embedding table);
    // no partial result is returned.
    quor::Result<Embeddings, std::string> embed(const std::vector<std::string>& texts);

    const Pooling& pooling() const { return pooling_; }
    const WordPiece& tokenizer() const { return tokenizer_; }
    // The name reported as the job's backend.
    static const char* backend();

private:
    Embedder(BertEncoder model, Pooling pooling, WordPiece tokenizer)
        : model_(std::move(model)), pooling_(std::move(pooling)), tokenizer_(std::move(tokenizer)) {}
    quor::Result<void, std::string> run_batch(const std::vector<std::uint32_t>& ids,
                                              const std::vector<std::uint32_t>& types,
                                              const std::vector<std::uint32_t>& mask, std::size_t rows,
                                              std::size_t len, std::vector<float>& pooled);

    BertEncoder model_;
    Pooling pooling_;
    WordPiece tokenizer_;
    tensor::Buffer hidden_;                  // the batch's hidden states
    std::vector<BertWorkspace> workspaces_;  // one per thread running layers
};

}  // namespace backends
