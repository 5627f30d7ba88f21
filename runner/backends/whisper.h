// The Whisper-type encoder-decoder of the tensor library: configuration from
// config.json, weights from a safetensors file in the common checkpoint
// layout ("model.encoder.*", "model.decoder.*"), the audio encoder and the
// text decoder with its attention caches. The weights are immutable after
// load; the caches and activations live in the model object, so one model
// serves one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/result.h"
#include "runner/backends/gemm.h"
#include "runner/backends/safetensors.h"
#include "runner/backends/tensor.h"
#include "runner/backends/vocab_argmax.h"

namespace backends {

// config.json of a Whisper-type model. Unknown keys are ignored.
struct WhisperConfig {
    std::size_t num_mel_bins = 0;
    std::size_t max_source_positions = 0;
    std::size_t d_model = 0;
    std::size_t encoder_attention_heads = 0;
    std::size_t encoder_layers = 0;
    std::size_t vocab_size = 0;
    std::size_t max_target_positions = 0;
    std::size_t decoder_attention_heads = 0;
    std::size_t decoder_layers = 0;
    std::vector<std::uint32_t> suppress_tokens;  // empty when absent
};

// Fails with "config.json: " and the reader's message, or a refusal of a
// shape the model cannot run (no mel bins, heads that do not divide d_model).
quor::Result<WhisperConfig, std::string> parse_whisper_config(std::span<const std::uint8_t> bytes);

class WhisperModel {
public:
    // Takes every tensor the model needs from file, checking names and shapes
    // against cfg (the feed-forward width is read from the first layer's fc1).
    static quor::Result<WhisperModel, std::string> load(const WhisperConfig& cfg, const tensor::SafeTensors& file);

    // Runs the audio encoder on a spectrogram of num_mel_bins rows × frames
    // (row-major) and keeps the audio features for the decoder; drops the
    // decoder's attention state. Fails when the frames need more audio
    // positions than the model has.
    quor::Result<void, std::string> encode(std::span<const float> mel, std::size_t frames);

    // The vocabulary scores for the token after tokens. With flush set, or when
    // tokens does not extend the tokens of the previous call, the decoder starts
    // over; otherwise only the new tokens run, against the cached keys and
    // values. With the cache switched off every call starts over (the literal
    // recomputation). Fails on an id or a length the weight tables do not hold.
    quor::Result<std::vector<float>, std::string> logits_last(std::span<const std::uint32_t> tokens, bool flush);

    // The greedy choice after tokens: the id whose score (as logits_last gives
    // it) is greatest among the ids not in banned, ties going to the higher
    // id, in the IEEE total order (a NaN score above every number). The
    // projection onto the vocabulary is first read in bfloat16 and only the
    // ids that could still win are scored again exactly (vocab_argmax.h).
    // Fails as logits_last does.
    quor::Result<std::uint32_t, std::string> next_token(std::span<const std::uint32_t> tokens, bool flush,
                                                        std::span<const std::uint32_t> banned);

    // Drops the audio features and every attention cache.
    void clear_caches();
    void set_cache_enabled(bool on) { cache_enabled_ = on; }
    const WhisperConfig& config() const { return cfg_; }

private:
    struct Attention {
        tensor::Tensor q_w, q_b, k_w, v_w, v_b, o_w, o_b;  // {q,k,v,out}_proj; k has no bias
        tensor::Tensor ln_w, ln_b;                         // the LayerNorm before it
    };
    struct Mlp {
        tensor::Tensor fc1_w, fc1_b, fc2_w, fc2_b, ln_w, ln_b;  // fc1, fc2, final_layer_norm
    };
    // The encoder's products run over every audio position: their weights
    // are packed once at load, into copies (a file may give several models).
    struct EncoderLayer {
        Attention self;  // only the biases and the LayerNorm: the weights are below
        Mlp mlp;         // likewise
        tensor::PackedWeight q_w, k_w, v_w, o_w, fc1_w, fc2_w;
    };
    struct DecoderLayer {
        Attention self, cross;  // self_attn, encoder_attn
        Mlp mlp;
        std::vector<float> k_cache, v_cache;  // max_target_positions × d_model
        std::vector<float> cross_k, cross_v;  // heads × audio positions × head size
        tensor::PackedWeight cross_k_w, cross_v_w;  // cross.{k,v}_w packed: they meet every audio position
    };

    static quor::Result<Attention, std::string> load_attention(tensor::WeightLoader& w, const std::string& p,
                                                               std::size_t d);
    static quor::Result<Mlp, std::string> load_mlp(tensor::WeightLoader& w, const std::string& p, std::size_t d,
                                                   std::size_t ffn);
    void prepare_buffers();
    void conv_front(std::span<const float> mel, std::size_t frames, std::size_t positions);
    void encoder_layer(const EncoderLayer& l, std::size_t n);
    template <typename Weight>
    void mlp(const Mlp& m, const Weight& fc1_w, const Weight& fc2_w, float* h, std::size_t n);
    void decoder_rows(std::span<const std::uint32_t> fresh, std::size_t first);
    // Runs the decoder over tokens (see logits_last); returns the final
    // LayerNorm of the last position (d_model floats in normed_).
    quor::Result<const float*, std::string> decode_last(std::span<const std::uint32_t> tokens, bool flush);
    void decoder_step(std::uint32_t token, std::size_t pos);
    // Where a head's cached keys (and values) are: head h's start is h·head
    // floats in, its rows row floats apart.
    struct KvLayout {
        std::size_t head, row;
    };
    void attention_head(const Attention& a, const float* keys, const float* values, std::size_t kv_len,
                        KvLayout layout, float* k_new, float* v_new, std::size_t head);
    void mlp_slice(const Mlp& m, std::size_t t, std::size_t tasks);
    void add_parts(float* h, const float* bias, const float* parts, std::size_t count);

    WhisperConfig cfg_;
    std::size_t ffn_ = 0;
    tensor::Tensor conv1_w_, conv1_b_, conv2_w_, conv2_b_, enc_pos_, enc_ln_w_, enc_ln_b_;
    tensor::Tensor tokens_, dec_pos_, dec_ln_w_, dec_ln_b_;
    std::vector<EncoderLayer> encoder_;
    std::vector<DecoderLayer> decoder_;

    // Per-run state.
    bool cache_enabled_ = true;
    std::vector<float> audio_;            // audio features, audio_positions_ × d_model
    std::size_t audio_positions_ = 0;
    bool cross_ready_ = false;            // cross_k/cross_v hold the projections of audio_
    std::vector<std::uint32_t> cached_;   // tokens whose keys and values are in the caches
    tensor::Buffer h_, x_, q_, k_, v_, ctx_, tmp_, ffn_buf_, scores_, cols_, parts_, normed_, vocab_scratch_;
    tensor::VocabArgmax vocab_;  // the output projection's first pass
};

}  // namespace backends
