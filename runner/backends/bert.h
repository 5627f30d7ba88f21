// The BERT encoder of the tensor library: configuration from config.json,
// weights from a safetensors file (the usual BERT checkpoint layout, with or
// without a "bert." prefix), and the forward pass over a batch of padded rows.
// The weights are immutable after load; the steps write only into the
// caller's hidden states and workspace, so threads with workspaces of their
// own can run one encoder side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/result.h"
#include "runner/backends/safetensors.h"
#include "runner/backends/tensor.h"

namespace backends {

enum class Activation { gelu, gelu_approximate, relu };

// config.json of a BERT-type encoder. Unknown keys are ignored.
struct BertConfig {
    std::size_t vocab_size = 0;
    std::size_t hidden_size = 0;
    std::size_t num_hidden_layers = 0;
    std::size_t num_attention_heads = 0;
    std::size_t intermediate_size = 0;
    Activation hidden_act = Activation::gelu;  // "gelu" | "geluapproximate" | "relu"
    std::size_t max_position_embeddings = 0;
    std::size_t type_vocab_size = 0;
    float layer_norm_eps = 1e-12f;
    std::size_t pad_token_id = 0;
};

// Fails with "config.json: " and the reader's message (a missing or mistyped
// key, an activation or position type outside its values, invalid JSON).
quor::Result<BertConfig, std::string> parse_bert_config(std::span<const std::uint8_t> bytes);

// Scratch buffers of one thread running layers, reused across batches and layers.
struct BertWorkspace {
    tensor::Buffer q, k, v, context, tmp, inter, scores;  // q holds query, key and value when fused
};

// The encoder runs a batch of rows × len ids (with token types and a 0/1
// attention mask of the same shape) step by step: check the batch, embed it
// into hidden states rows × len × hidden_size, then run each layer over them
// in order. A row's hidden states depend on its own ids, types and mask only,
// so a batch can be run in slices of rows, each slice on its own thread.
class BertEncoder {
public:
    // Takes every tensor the encoder needs from file, checking names and shapes
    // against cfg; a tensor the encoder does not know fails the load.
    // The linear layers' weights are laid out for the products inside file's bytes.
    static quor::Result<BertEncoder, std::string> load(const BertConfig& cfg, tensor::SafeTensors& file);

    // Fails, naming the value, when an id, a token type or the length does not
    // fit the weight tables.
    quor::Result<void, std::string> check(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> types,
                                          std::size_t len) const;
    // Writes the embedded rows × len ids of a checked batch into h.
    void embed(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> types, std::size_t rows,
               std::size_t len, float* h) const;
    // Runs layer i (below layers()) over the hidden states h of rows × len
    // positions in place, with ws as scratch.
    void run_layer(std::size_t i, std::span<const std::uint32_t> mask, std::size_t rows, std::size_t len, float* h,
                   BertWorkspace& ws) const;
    std::size_t layers() const { return layers_.size(); }

    const BertConfig& config() const { return cfg_; }

private:
    struct Layer {
        tensor::PackedWeight q_w, k_w, v_w;  // attention.self.{query,key,value}
        tensor::Tensor q_b, k_b, v_b;
        tensor::PackedWeight qkv_w;  // the three as one product, when their panels line up
        tensor::Tensor qkv_b;
        tensor::PackedWeight ao_w;  // attention.output.{dense,LayerNorm}
        tensor::Tensor ao_b, ao_ln_w, ao_ln_b;
        tensor::PackedWeight in_w;  // intermediate.dense
        tensor::Tensor in_b;
        tensor::PackedWeight out_w;  // output.{dense,LayerNorm}
        tensor::Tensor out_b, out_ln_w, out_ln_b;
    };
    BertConfig cfg_;
    tensor::Tensor word_, position_, token_type_, emb_ln_w_, emb_ln_b_;  // embeddings.*
    std::vector<Layer> layers_;                                        // encoder.layer.{i}.*
};

}  // namespace backends
