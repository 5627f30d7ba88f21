/*
 * Turns a config.json into checked settings, builds a BERT encoder from named weight tensors and
 * runs its forward pass. The settings fix the shape demanded of each tensor at load, and the
 * forward steps later index the tables by those same sizes. A batch goes through check first,
 * because embed uses ids and types as row numbers without testing them; embed then fills the
 * hidden states, and run_layer rewrites them in place, layer by layer. Bad configuration, weights
 * or ids come back as error texts, while mismatched span sizes trip QUOR_CHECK.
 */
#include "runner/backends/bert.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "proto/strict_json.h"
#include "runner/backends/gemm.h"
#include "runner/backends/kernels.h"
#include "runner/backends/pool.h"

namespace backends {
namespace {

namespace json = ::strict_json;

using tensor::Shape;
using tensor::Tensor;

// The match is exact, so "GELU" or "gelu_approximate" is refused with the list of accepted
// spellings.
quor::Result<Activation, std::string> parse_activation(const std::string& name) {
    if (name == "gelu") return Activation::gelu;
    if (name == "geluapproximate") return Activation::gelu_approximate;
    if (name == "relu") return Activation::relu;
    return quor::Err("unknown variant `" + name + "`, expected one of `gelu`, `geluapproximate`, `relu`");
}

// Keys are read one after another and the first failure returns, so a document with several faults
// reports only the earliest in this order.
quor::Result<BertConfig, std::string> read_config(const nlohmann::json& doc) {
    if (!doc.is_object()) return quor::Err(std::string("invalid type, expected struct BertConfig"));
    BertConfig c;
    c.vocab_size = QUOR_TRY(json::required_uint(doc, "vocab_size"));
    c.hidden_size = QUOR_TRY(json::required_uint(doc, "hidden_size"));
    c.num_hidden_layers = QUOR_TRY(json::required_uint(doc, "num_hidden_layers"));
    c.num_attention_heads = QUOR_TRY(json::required_uint(doc, "num_attention_heads"));
    c.intermediate_size = QUOR_TRY(json::required_uint(doc, "intermediate_size"));
    const auto act = json::required_text(doc, "hidden_act");
    if (!act) return quor::Err(act.error());
    c.hidden_act = QUOR_TRY(parse_activation(*act));
    std::ignore = QUOR_TRY(json::required_number(doc, "hidden_dropout_prob"));  // a training setting; must be present
    c.max_position_embeddings = QUOR_TRY(json::required_uint(doc, "max_position_embeddings"));
    c.type_vocab_size = QUOR_TRY(json::required_uint(doc, "type_vocab_size"));
    std::ignore = QUOR_TRY(json::required_number(doc, "initializer_range"));  // likewise
    c.layer_norm_eps = static_cast<float>(QUOR_TRY(json::required_number(doc, "layer_norm_eps")));
    c.pad_token_id = QUOR_TRY(json::required_uint(doc, "pad_token_id"));
    // An absent key passes. Any value but "absolute" has to be refused because embed only knows
    // one way to place a token: adding a row of the position table.
    const auto position = QUOR_TRY(json::optional_text(doc, "position_embedding_type", false));
    if (position && *position != "absolute")
        return quor::Err("unknown variant `" + *position + "`, expected `absolute`");
    // The next three values are read only so that a mistyped one fails the parse; nothing here
    // depends on what they hold.
    std::ignore = QUOR_TRY(json::optional_bool(doc, "use_cache"));
    std::ignore = QUOR_TRY(json::optional_number(doc, "classifier_dropout", true));
    std::ignore = QUOR_TRY(json::optional_text(doc, "model_type", true));
    // The zero test on the head count must come before the remainder, which would otherwise divide
    // by zero. run_layer relies on the exact division: 384 over 12 heads gives 32 per head, while
    // 384 over 10 is refused.
    if (c.num_attention_heads == 0 || c.hidden_size == 0 || c.hidden_size % c.num_attention_heads != 0)
        return quor::Err("hidden_size " + std::to_string(c.hidden_size) +
                         " is not a positive multiple of num_attention_heads " +
                         std::to_string(c.num_attention_heads));
    return c;
}

}  // namespace

quor::Result<BertConfig, std::string> parse_bert_config(std::span<const std::uint8_t> bytes) {
    auto doc = json::parse_fields(bytes, json::Keys::unique);
    if (!doc) return quor::Err("config.json: " + doc.error());
    auto cfg = read_config(*doc);
    if (!cfg) return quor::Err("config.json: " + cfg.error());
    return cfg;
}

quor::Result<BertEncoder, std::string> BertEncoder::load(const BertConfig& cfg, tensor::SafeTensors& file) {
    tensor::WeightLoader w(file);
    // One probe for the word embeddings decides the prefix for all names below, so a checkpoint
    // that mixes prefixed and bare names fails at the first tensor not found.
    const std::string p = w.shape_of("bert.embeddings.word_embeddings.weight") ? "bert." : "";
    const std::size_t H = cfg.hidden_size, I = cfg.intermediate_size;
    BertEncoder e;
    e.cfg_ = cfg;
    e.word_ = QUOR_TRY(w.take(p + "embeddings.word_embeddings.weight", {cfg.vocab_size, H}));
    e.position_ = QUOR_TRY(w.take(p + "embeddings.position_embeddings.weight", {cfg.max_position_embeddings, H}));
    e.token_type_ = QUOR_TRY(w.take(p + "embeddings.token_type_embeddings.weight", {cfg.type_vocab_size, H}));
    e.emb_ln_w_ = QUOR_TRY(w.take(p + "embeddings.LayerNorm.weight", {H}));
    e.emb_ln_b_ = QUOR_TRY(w.take(p + "embeddings.LayerNorm.bias", {H}));
    // The layer number becomes part of the tensor name, and layers are appended in the same order,
    // so layers_[i] holds the weights of encoder.layer.i.
    for (std::size_t i = 0; i < cfg.num_hidden_layers; ++i) {
        const std::string l = p + "encoder.layer." + std::to_string(i) + ".";
        Layer layer;
        layer.q_w = QUOR_TRY(w.take_packed(l + "attention.self.query.weight", {H, H}));
        layer.q_b = QUOR_TRY(w.take(l + "attention.self.query.bias", {H}));
        layer.k_w = QUOR_TRY(w.take_packed(l + "attention.self.key.weight", {H, H}));
        layer.k_b = QUOR_TRY(w.take(l + "attention.self.key.bias", {H}));
        layer.v_w = QUOR_TRY(w.take_packed(l + "attention.self.value.weight", {H, H}));
        layer.v_b = QUOR_TRY(w.take(l + "attention.self.value.bias", {H}));
        // Joining is possible only when H fills whole panels. With a panel of 16, say, H = 384
        // gives 24 full panels per matrix, so the key's outputs start exactly at H and the value's
        // at 2H; a partly filled last panel would break those offsets. Otherwise qkv_w stays
        // empty, which is how run_layer knows to do three products.
        if (H % tensor::PackedWeight::panel == 0) {
            layer.qkv_w = tensor::PackedWeight::concat({layer.q_w, layer.k_w, layer.v_w});
            // The biases must follow the same query, key, value order as the joined weights, since
            // output j of the product gets bias j.
            std::vector<float> bias(layer.q_b.data(), layer.q_b.data() + H);
            bias.insert(bias.end(), layer.k_b.data(), layer.k_b.data() + H);
            bias.insert(bias.end(), layer.v_b.data(), layer.v_b.data() + H);
            layer.qkv_b = tensor::Tensor::from_values({3 * H}, std::move(bias));
        }
        layer.ao_w = QUOR_TRY(w.take_packed(l + "attention.output.dense.weight", {H, H}));
        layer.ao_b = QUOR_TRY(w.take(l + "attention.output.dense.bias", {H}));
        layer.ao_ln_w = QUOR_TRY(w.take(l + "attention.output.LayerNorm.weight", {H}));
        layer.ao_ln_b = QUOR_TRY(w.take(l + "attention.output.LayerNorm.bias", {H}));
        layer.in_w = QUOR_TRY(w.take_packed(l + "intermediate.dense.weight", {I, H}));
        layer.in_b = QUOR_TRY(w.take(l + "intermediate.dense.bias", {I}));
        layer.out_w = QUOR_TRY(w.take_packed(l + "output.dense.weight", {H, I}));
        layer.out_b = QUOR_TRY(w.take(l + "output.dense.bias", {H}));
        layer.out_ln_w = QUOR_TRY(w.take(l + "output.LayerNorm.weight", {H}));
        layer.out_ln_b = QUOR_TRY(w.take(l + "output.LayerNorm.bias", {H}));
        e.layers_.push_back(std::move(layer));
    }
    return e;
}

// Needs ids and types that check has accepted, as both are used directly as table rows. Each
// position writes only its own H floats of h, so the loop can be split among threads freely.
void BertEncoder::embed(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> types, std::size_t rows,
                        std::size_t len, float* h) const {
    const std::size_t H = cfg_.hidden_size;
    // Small batches stay on one thread, where starting others would cost more than the sums. With
    // H = 384 the limit of 32768 floats is reached at 86 positions (33024), not at 85 (32640).
    tensor::parallel_for(rows * len, rows * len * H >= (1u << 15) ? tensor::threads() : 1, [&](std::size_t t) {
        const float* word = word_.data() + std::size_t{ids[t]} * H;
        // t counts through all rows, so the remainder restarts positions in each row: with len 4,
        // t = 6 is position 2 of the second row.
        const float* pos = position_.data() + (t % len) * H;
        const float* type = token_type_.data() + std::size_t{types[t]} * H;
        float* out = h + t * H;
        for (std::size_t i = 0; i < H; ++i) out[i] = word[i] + pos[i] + type[i];
    });
    tensor::layer_norm(h, h, rows * len, H, emb_ln_w_.data(), emb_ln_b_.data(), cfg_.layer_norm_eps);
}

// Both halves follow one pattern: compute from h into scratch, then add the result to h and
// normalise. h therefore has to keep the half's input until its add_layer_norm, which is why
// intermediate results go to the workspace. Two threads must not share ws.
void BertEncoder::run_layer(std::size_t i, std::span<const std::uint32_t> mask, std::size_t rows, std::size_t len,
                            float* h, BertWorkspace& ws) const {
    const Layer& l = layers_.at(i);
    const std::size_t H = cfg_.hidden_size, T = rows * len;
    QUOR_CHECK(mask.size() == T);
    float* tmp = ws.tmp.reserve(T * H);
    float* context = ws.context.reserve(T * H);
    // Self-attention: query, key, value, the masked softmax over keys, output dense.
    tensor::AttentionShape a;
    a.batch = rows;
    a.heads = cfg_.num_attention_heads;
    a.head_dim = H / cfg_.num_attention_heads;
    // Queries and keys come from the same rows, so both lengths are len, padding included; the
    // mask keeps padded keys out of the softmax.
    a.q_len = a.kv_len = len;
    a.out_row = H;
    a.out_batch = len * H;
    a.key_mask = mask.data();
    if (!l.qkv_w.empty()) {
        // One product for all three: row t holds t's query, key and value.
        float* qkv = ws.q.reserve(T * 3 * H);
        tensor::linear(h, T, l.qkv_w, l.qkv_b, qkv);
        // The strides step over the two other vectors in each row: with H = 384, the next
        // position's query lies 1152 floats on. The key and value use the same strides from
        // starting points H and 2H further in.
        a.q_row = a.kv_row = 3 * H;
        a.q_batch = a.kv_batch = len * 3 * H;
        tensor::attention(a, qkv, qkv + H, qkv + 2 * H, context, ws.scores);
    } else {
        float* q = ws.q.reserve(T * H);
        float* k = ws.k.reserve(T * H);
        float* v = ws.v.reserve(T * H);
        tensor::linear(h, T, l.q_w, l.q_b, q);
        tensor::linear(h, T, l.k_w, l.k_b, k);
        tensor::linear(h, T, l.v_w, l.v_b, v);
        a.q_row = a.kv_row = H;
        a.q_batch = a.kv_batch = len * H;
        tensor::attention(a, q, k, v, context, ws.scores);
    }
    tensor::linear(context, T, l.ao_w, l.ao_b, tmp);
    // From here h holds the normalised attention result, which is the feed-forward half's input,
    // and tmp is free to be reused.
    tensor::add_layer_norm(tmp, h, h, T, H, l.ao_ln_w.data(), l.ao_ln_b.data(), cfg_.layer_norm_eps);
    // Feed-forward: intermediate dense with the activation (applied as the
    // product finishes each block), output dense, residual, LayerNorm.
    float* inter = ws.inter.reserve(T * cfg_.intermediate_size);
    // The switch covers each Activation value; one added without a case here would leave act null
    // and the product without its activation.
    tensor::Epilogue act = nullptr;
    switch (cfg_.hidden_act) {
        case Activation::gelu: act = tensor::gelu_erf; break;
        case Activation::gelu_approximate: act = tensor::gelu_tanh; break;
        case Activation::relu: act = tensor::relu; break;
    }
    tensor::linear(h, T, l.in_w, l.in_b, inter, act);
    tensor::linear(inter, T, l.out_w, l.out_b, tmp);
    tensor::add_layer_norm(tmp, h, h, T, H, l.out_ln_w.data(), l.out_ln_b.data(), cfg_.layer_norm_eps);
}

// Run this before embed, which reads the tables unchecked. Padding positions are tested too, so
// the id used for padding must itself lie inside the vocabulary.
quor::Result<void, std::string> BertEncoder::check(std::span<const std::uint32_t> ids,
                                                   std::span<const std::uint32_t> types, std::size_t len) const {
    QUOR_CHECK(ids.size() == types.size());
    // A length equal to the table size is fine, since positions count from 0: with 512 rows, 512
    // passes using rows 0 to 511, and 513 fails.
    if (len > cfg_.max_position_embeddings)
        return quor::Err("sequence length " + std::to_string(len) + " exceeds the " +
                         std::to_string(cfg_.max_position_embeddings) + " position embeddings");
    for (std::size_t t = 0; t < ids.size(); ++t) {
        if (ids[t] >= cfg_.vocab_size)
            return quor::Err("token id " + std::to_string(ids[t]) + " is outside the embedding table of " +
                             std::to_string(cfg_.vocab_size) + " rows");
        if (types[t] >= cfg_.type_vocab_size)
            return quor::Err("token type " + std::to_string(types[t]) + " is outside the token type table of " +
                             std::to_string(cfg_.type_vocab_size) + " rows");
    }
    return {};
}

}  // namespace backends
