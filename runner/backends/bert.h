// The BERT encoder of the tensor library: configuration from config.json,
// weights from a safetensors file (the usual BERT checkpoint layout, with or
// without a "bert." prefix), and the forward pass over a batch of padded rows.
// The weights are immutable after load; forward writes only into the
// caller's workspace, so one encoder serves one caller at a time per workspace.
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

// Activation buffers of one caller, reused across batches and layers.
struct BertWorkspace {
    tensor::Buffer hidden, q, k, v, context, tmp, inter, scores;  // q holds query, key and value when fused
};

class BertEncoder {
public:
    // Takes every tensor the encoder needs from file, checking names and shapes
    // against cfg; a tensor the encoder does not know fails the load.
    // The linear layers' weights are laid out for the products inside file's bytes.
    static quor::Result<BertEncoder, std::string> load(const BertConfig& cfg, tensor::SafeTensors& file);

    // Runs rows × len ids (with token types and a 0/1 attention mask of the same
    // shape) and returns the hidden states rows × len × hidden_size, which stay in
    // ws until its next use. Fails, naming the value, when an id, a token type or
    // the length does not fit the weight tables.
    quor::Result<const float*, std::string> forward(std::span<const std::uint32_t> ids,
                                                    std::span<const std::uint32_t> types,
                                                    std::span<const std::uint32_t> mask, std::size_t rows,
                                                    std::size_t len, BertWorkspace& ws) const;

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
    void embed(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> types, std::size_t rows,
               std::size_t len, float* h) const;
    void run_layer(const Layer& l, std::span<const std::uint32_t> mask, std::size_t rows, std::size_t len,
                   BertWorkspace& ws) const;

    BertConfig cfg_;
    tensor::Tensor word_, position_, token_type_, emb_ln_w_, emb_ln_b_;  // embeddings.*
    std::vector<Layer> layers_;                                        // encoder.layer.{i}.*
};

}  // namespace backends
