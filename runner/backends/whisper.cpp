/*
 * Runs a Whisper-type speech model: a checkpoint's configuration and weights go in, and scores or
 * the best next token come out. A parsed configuration drives loading, which also sizes the
 * working buffers. Encoding turns mel frames into audio features and drops everything cached for
 * earlier audio, so it has to come before decoding. Decoding compares the token list with the
 * tokens already cached, runs only the new ones through the decoder blocks and normalises the last
 * hidden state, which is then scored against the token embedding. The activation buffers are
 * members shared by encoder and decoder, so raw pointers into them hold only until the next
 * reserve that grows them, and calls on one model must not overlap.
 */
#include "runner/backends/whisper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "proto/strict_json.h"
#include "runner/backends/gemm.h"
#include "runner/backends/kernels.h"

namespace backends {
namespace {

namespace json = ::strict_json;

using tensor::Tensor;

// More mel rows than this is no speech model; refused before the filter bank is built.
constexpr std::size_t max_mel_bins = 1024;
// LayerNorm epsilon of Whisper-type checkpoints.
constexpr float layer_norm_eps = 1e-5f;
// Feed-forward slices of a decoder step: enough to share among the threads,
// few enough that their partial outputs are cheap to add up.
constexpr std::size_t mlp_step_tasks = 16;

// An absent or null field gives an empty list. A single bad element refuses the whole list, so no
// id is dropped silently; -1 and 3.0 are both bad, as neither is stored as an unsigned integer.
quor::Result<std::vector<std::uint32_t>, std::string> read_suppress(const nlohmann::json& doc) {
    std::vector<std::uint32_t> ids;
    const auto it = doc.find("suppress_tokens");
    if (it == doc.end() || it->is_null()) return ids;
    const std::string wrong = "invalid type for `suppress_tokens`: expected a list of token ids";
    if (!it->is_array()) return quor::Err(wrong);
    for (const auto& v : *it) {
        // The range is tested in 64 bits before narrowing, since 4294967296 would otherwise become
        // id 0.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return quor::Err(wrong);
        ids.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    }
    return ids;
}

// Stops at the first missing or wrong field. The checks at the end keep two rules the rest of the
// code leans on: a bounded, non-zero mel count, and a d_model that both head counts divide without
// remainder.
quor::Result<WhisperConfig, std::string> read_config(const nlohmann::json& doc) {
    if (!doc.is_object()) return quor::Err(std::string("invalid type, expected struct WhisperConfig"));
    WhisperConfig c;
    c.num_mel_bins = QUOR_TRY(json::required_uint(doc, "num_mel_bins"));
    c.max_source_positions = QUOR_TRY(json::required_uint(doc, "max_source_positions"));
    c.d_model = QUOR_TRY(json::required_uint(doc, "d_model"));
    c.encoder_attention_heads = QUOR_TRY(json::required_uint(doc, "encoder_attention_heads"));
    c.encoder_layers = QUOR_TRY(json::required_uint(doc, "encoder_layers"));
    c.vocab_size = QUOR_TRY(json::required_uint(doc, "vocab_size"));
    c.max_target_positions = QUOR_TRY(json::required_uint(doc, "max_target_positions"));
    c.decoder_attention_heads = QUOR_TRY(json::required_uint(doc, "decoder_attention_heads"));
    c.decoder_layers = QUOR_TRY(json::required_uint(doc, "decoder_layers"));
    c.suppress_tokens = QUOR_TRY(read_suppress(doc));
    if (c.num_mel_bins == 0 || c.num_mel_bins > max_mel_bins)
        return quor::Err("num_mel_bins " + std::to_string(c.num_mel_bins) + " is outside 1 to " +
                         std::to_string(max_mel_bins));
    for (std::size_t heads : {c.encoder_attention_heads, c.decoder_attention_heads}) {
        // Zero heads is tested first because the remainder would divide by it, and zero d_model
        // separately because 0 % heads is 0 and would pass. A width of 384 with 6 heads gives 64
        // values per head; with 5 heads it is refused.
        if (heads == 0 || c.d_model == 0 || c.d_model % heads != 0)
            return quor::Err("d_model " + std::to_string(c.d_model) +
                             " is not a positive multiple of the attention heads " + std::to_string(heads));
    }
    return c;
}

}  // namespace

// Both the parse and the field errors get the file name in front here, so read_config's own
// messages leave it out.
quor::Result<WhisperConfig, std::string> parse_whisper_config(std::span<const std::uint8_t> bytes) {
    auto doc = json::parse_fields(bytes, json::Keys::unique);
    if (!doc) return quor::Err("config.json: " + doc.error());
    auto cfg = read_config(*doc);
    if (!cfg) return quor::Err("config.json: " + cfg.error());
    return cfg;
}

// The prefix p comes without a trailing dot, because the norm's name continues it directly:
// "self_attn" becomes "self_attn_layer_norm". There is no key bias to load, which is why the key
// projections elsewhere pass an empty Tensor or start from zero.
quor::Result<WhisperModel::Attention, std::string> WhisperModel::load_attention(tensor::WeightLoader& w,
                                                                                const std::string& p,
                                                                                std::size_t d) {
    Attention a;
    a.q_w = QUOR_TRY(w.take(p + ".q_proj.weight", {d, d}));
    a.q_b = QUOR_TRY(w.take(p + ".q_proj.bias", {d}));
    a.k_w = QUOR_TRY(w.take(p + ".k_proj.weight", {d, d}));
    a.v_w = QUOR_TRY(w.take(p + ".v_proj.weight", {d, d}));
    a.v_b = QUOR_TRY(w.take(p + ".v_proj.bias", {d}));
    a.o_w = QUOR_TRY(w.take(p + ".out_proj.weight", {d, d}));
    a.o_b = QUOR_TRY(w.take(p + ".out_proj.bias", {d}));
    a.ln_w = QUOR_TRY(w.take(p + "_layer_norm.weight", {d}));
    a.ln_b = QUOR_TRY(w.take(p + "_layer_norm.bias", {d}));
    return a;
}

// Unlike in load_attention, p ends with a dot here. Weights are stored output by input, so fc1 has
// one row per hidden unit and fc2 one column per hidden unit; mlp_slice cuts them along those
// lines.
quor::Result<WhisperModel::Mlp, std::string> WhisperModel::load_mlp(tensor::WeightLoader& w, const std::string& p,
                                                                    std::size_t d, std::size_t ffn) {
    Mlp m;
    m.fc1_w = QUOR_TRY(w.take(p + "fc1.weight", {ffn, d}));
    m.fc1_b = QUOR_TRY(w.take(p + "fc1.bias", {ffn}));
    m.fc2_w = QUOR_TRY(w.take(p + "fc2.weight", {d, ffn}));
    m.fc2_b = QUOR_TRY(w.take(p + "fc2.bias", {d}));
    m.ln_w = QUOR_TRY(w.take(p + "final_layer_norm.weight", {d}));
    m.ln_b = QUOR_TRY(w.take(p + "final_layer_norm.bias", {d}));
    return m;
}

namespace {

tensor::PackedWeight packed(const Tensor& w) {
    return tensor::PackedWeight::copy_of(w.data(), w.shape().at(0), w.shape().at(1));
}

}  // namespace

// Takes the tensors by checkpoint name and returns the first failure, so a model is handed out
// only when every tensor was obtained. Encoder matrices are packed, while most decoder matrices
// stay plain.
quor::Result<WhisperModel, std::string> WhisperModel::load(const WhisperConfig& cfg, const tensor::SafeTensors& file) {
    tensor::WeightLoader w(file);
    const std::size_t d = cfg.d_model;
    WhisperModel m;
    m.cfg_ = cfg;
    // The feed-forward width is not in the configuration: the first layer's fc1 gives it.
    for (const char* first : {"model.encoder.layers.0.fc1.weight", "model.decoder.layers.0.fc1.weight"}) {
        // The decoder's first layer is looked at only when the encoder's gives no shape. The one
        // width found is then requested for every layer of both stacks.
        const tensor::Shape* s = w.shape_of(first);
        if (s && !s->empty()) {
            m.ffn_ = (*s)[0];
            break;
        }
    }
    m.conv1_w_ = QUOR_TRY(w.take("model.encoder.conv1.weight", {d, cfg.num_mel_bins, 3}));
    m.conv1_b_ = QUOR_TRY(w.take("model.encoder.conv1.bias", {d}));
    m.conv2_w_ = QUOR_TRY(w.take("model.encoder.conv2.weight", {d, d, 3}));
    m.conv2_b_ = QUOR_TRY(w.take("model.encoder.conv2.bias", {d}));
    m.enc_pos_ = QUOR_TRY(w.take("model.encoder.embed_positions.weight", {cfg.max_source_positions, d}));
    for (std::size_t i = 0; i < cfg.encoder_layers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i) + ".";
        EncoderLayer l;
        l.self = QUOR_TRY(load_attention(w, p + "self_attn", d));
        l.mlp = QUOR_TRY(load_mlp(w, p, d, m.ffn_));
        // The exchange leaves an empty Tensor behind, so the plain copy can go once it is packed.
        // From here on an encoder layer's matrices are found only in l.q_w and its siblings, while
        // l.self and l.mlp still supply the biases and norms.
        l.q_w = packed(std::exchange(l.self.q_w, {}));
        l.k_w = packed(std::exchange(l.self.k_w, {}));
        l.v_w = packed(std::exchange(l.self.v_w, {}));
        l.o_w = packed(std::exchange(l.self.o_w, {}));
        l.fc1_w = packed(std::exchange(l.mlp.fc1_w, {}));
        l.fc2_w = packed(std::exchange(l.mlp.fc2_w, {}));
        m.encoder_.push_back(std::move(l));
    }
    m.enc_ln_w_ = QUOR_TRY(w.take("model.encoder.layer_norm.weight", {d}));
    m.enc_ln_b_ = QUOR_TRY(w.take("model.encoder.layer_norm.bias", {d}));
    // Serves as embedding rows, as the output projection and as the weights that vocab_ points
    // into, so its data must not be changed or replaced while the model is in use.
    m.tokens_ = QUOR_TRY(w.take("model.decoder.embed_tokens.weight", {cfg.vocab_size, d}));
    m.dec_pos_ = QUOR_TRY(w.take("model.decoder.embed_positions.weight", {cfg.max_target_positions, d}));
    for (std::size_t i = 0; i < cfg.decoder_layers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i) + ".";
        DecoderLayer l;
        l.self = QUOR_TRY(load_attention(w, p + "self_attn", d));
        l.cross = QUOR_TRY(load_attention(w, p + "encoder_attn", d));
        l.mlp = QUOR_TRY(load_mlp(w, p, d, m.ffn_));
        // Only these two are packed, as decode_last projects the whole audio through them in one
        // product. The other decoder matrices must stay plain because attention_head and mlp_slice
        // address their rows and columns through data().
        l.cross_k_w = packed(std::exchange(l.cross.k_w, {}));
        l.cross_v_w = packed(std::exchange(l.cross.v_w, {}));
        m.decoder_.push_back(std::move(l));
    }
    m.dec_ln_w_ = QUOR_TRY(w.take("model.decoder.layer_norm.weight", {d}));
    m.dec_ln_b_ = QUOR_TRY(w.take("model.decoder.layer_norm.bias", {d}));
    // The output projection is tied to the token embedding; a stored copy is not read.
    m.vocab_ = tensor::VocabArgmax::of(m.tokens_);
    // Has to follow the loops above: it needs ffn_ and allocates caches inside each decoder layer
    // already in the list.
    m.prepare_buffers();
    return m;
}

// Sizes the activations, caches and audio state for the longest audio the
// model takes and writes them once, so that a job's first window meets no
// fresh memory (first writes into it cost as much as a good part of the
// window's work).
void WhisperModel::prepare_buffers() {
    // Two frames make one position, so this is the largest frame count encode accepts: with 1500
    // positions, 3000 frames give (3000 - 1) / 2 + 1 = 1500, and 3001 would give 1501.
    const std::size_t d = cfg_.d_model, positions = cfg_.max_source_positions, frames = 2 * positions;
    const std::size_t mels = cfg_.num_mel_bins, dec_heads = cfg_.decoder_attention_heads;
    // Holds the unfolded input of either convolution, one after the other, so the larger of the
    // two decides.
    cols_.prepare(std::max(frames * mels * 3, positions * d * 3));
    // Besides normalised rows, x_ takes conv1's output, which still has one row per frame.
    x_.prepare(std::max(frames, positions) * d);
    for (tensor::Buffer* b : {&h_, &q_, &k_, &v_, &ctx_, &tmp_}) b->prepare(positions * d);
    ffn_buf_.prepare(positions * ffn_);
    tensor::AttentionShape a;
    a.heads = cfg_.encoder_attention_heads;
    a.head_dim = d / a.heads;
    a.q_len = a.kv_len = positions;
    // Shared by the encoder's attention and a decoder step, where each head needs one score per
    // cached token or per audio position.
    scores_.prepare(std::max(tensor::attention_scratch(a), dec_heads * std::max(positions, cfg_.max_target_positions)));
    parts_.prepare(std::max(dec_heads, mlp_step_tasks) * d);
    normed_.prepare(d);
    vocab_scratch_.prepare(2 * cfg_.vocab_size);
    // Clearing after the assignment keeps the capacity, so encode's resize finds memory that has
    // already been written.
    audio_.assign(positions * d, 0.0f);
    audio_.clear();
    for (auto& l : decoder_) {
        l.k_cache.assign(cfg_.max_target_positions * d, 0.0f);
        l.v_cache.assign(cfg_.max_target_positions * d, 0.0f);
        l.cross_k.assign(positions * d, 0.0f);
        l.cross_v.assign(positions * d, 0.0f);
    }
}

// Adds fc2(GELU(fc1(norm(h)))) to the n rows of h. The two matrices are passed apart from m
// because an encoder layer holds them packed and has emptied those in m. h must not lie in x_,
// ffn_buf_ or tmp_, which are overwritten here and may move.
template <typename Weight>
void WhisperModel::mlp(const Mlp& m, const Weight& fc1_w, const Weight& fc2_w, float* h, std::size_t n) {
    const std::size_t d = cfg_.d_model;
    float* x = x_.reserve(n * d);
    float* f = ffn_buf_.reserve(n * ffn_);
    float* tmp = tmp_.reserve(n * d);
    tensor::layer_norm(h, x, n, d, m.ln_w.data(), m.ln_b.data(), layer_norm_eps);
    if constexpr (std::is_same_v<Weight, tensor::PackedWeight>) {
        tensor::linear(x, n, fc1_w, m.fc1_b, f, tensor::gelu_erf);  // GELU as each block is finished
    } else {
        tensor::linear(x, n, fc1_w, m.fc1_b, f);
        tensor::gelu_erf(f, n * ffn_);
    }
    tensor::linear(f, n, fc2_w, m.fc2_b, tmp);
    tensor::add_inplace(h, tmp, n * d);
}

// conv1 (kernel 3, stride 1, padding 1) and conv2 (kernel 3, stride 2, padding 1),
// each followed by GELU, as matrix products over unfolded inputs; then the
// audio position embeddings. Leaves positions × d_model rows in h_.
void WhisperModel::conv_front(std::span<const float> mel, std::size_t frames, std::size_t positions) {
    const std::size_t d = cfg_.d_model, mels = cfg_.num_mel_bins;
    // Reserved once for the larger of the two unfoldings, so cols stays valid when the second
    // overwrites the first.
    float* cols = cols_.reserve(std::max(frames * mels * 3, positions * d * 3));
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t i = 0; i < mels; ++i)
            for (std::size_t k = 0; k < 3; ++k) {
                // Signed, because the first frame's left neighbour is -1. Row t collects frames
                // t-1, t and t+1 for each mel bin, with zeros beyond either end; the triples per
                // bin match conv1's weight once it is flattened to d × (mels·3).
                const std::ptrdiff_t src = std::ptrdiff_t(t + k) - 1;
                cols[(t * mels + i) * 3 + k] =
                    src >= 0 && std::size_t(src) < frames ? mel[i * frames + std::size_t(src)] : 0.0f;
            }
    float* x = x_.reserve(frames * d);
    tensor::linear(cols, frames, conv1_w_.reshaped({d, mels * 3}), conv1_b_, x);
    tensor::gelu_erf(x, frames * d);
    for (std::size_t t = 0; t < positions; ++t)
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t k = 0; k < 3; ++k) {
                // Stride 2 centres row t on frame 2t. With 5 frames there are 3 positions, and the
                // last reads frames 3, 4 and 5, where 5 is past the end and becomes zero. The
                // input x is stored frame by frame, whereas mel is stored bin by bin.
                const std::ptrdiff_t src = std::ptrdiff_t(2 * t + k) - 1;
                cols[(t * d + i) * 3 + k] = src >= 0 && std::size_t(src) < frames ? x[std::size_t(src) * d + i] : 0.0f;
            }
    float* h = h_.reserve(positions * d);
    tensor::linear(cols, positions, conv2_w_.reshaped({d, d * 3}), conv2_b_, h);
    tensor::gelu_erf(h, positions * d);
    tensor::add_inplace(h, enc_pos_.data(), positions * d);
}

// Works in place on the n rows in h_: each of the two blocks normalises a copy into x_, and its
// result is added back to h_. No causal flag is set, so positions attend in both directions.
void WhisperModel::encoder_layer(const EncoderLayer& l, std::size_t n) {
    const std::size_t d = cfg_.d_model;
    float* h = h_.data();
    float* x = x_.reserve(n * d);
    tensor::layer_norm(h, x, n, d, l.self.ln_w.data(), l.self.ln_b.data(), layer_norm_eps);
    tensor::linear(x, n, l.q_w, l.self.q_b, q_.reserve(n * d));
    tensor::linear(x, n, l.k_w, Tensor(), k_.reserve(n * d));
    tensor::linear(x, n, l.v_w, l.self.v_b, v_.reserve(n * d));
    tensor::AttentionShape a;
    a.heads = cfg_.encoder_attention_heads;
    a.head_dim = d / a.heads;
    a.q_len = a.kv_len = n;
    a.q_row = a.kv_row = a.out_row = d;
    tensor::attention(a, q_.data(), k_.data(), v_.data(), ctx_.reserve(n * d), scores_);
    tensor::linear(ctx_.data(), n, l.o_w, l.self.o_b, tmp_.reserve(n * d));
    tensor::add_inplace(h, tmp_.data(), n * d);
    // The attention block has finished with x_ and tmp_ by now, so mlp may reuse them; h stays
    // valid because mlp never reserves h_.
    mlp(l.mlp, l.fc1_w, l.fc2_w, h, n);
}

// The mel must hold exactly num_mel_bins × frames values. Audio that is too long is refused before
// anything is cleared, so the earlier audio and its caches survive that error.
quor::Result<void, std::string> WhisperModel::encode(std::span<const float> mel, std::size_t frames) {
    const std::size_t d = cfg_.d_model;
    QUOR_CHECK(mel.size() == cfg_.num_mel_bins * frames);
    // Half the frames rounded up: 3000 give 1500 and 5 give 3. Zero is handled apart because
    // frames - 1 would wrap round.
    const std::size_t positions = frames == 0 ? 0 : (frames - 1) / 2 + 1;
    if (positions > cfg_.max_source_positions)
        return quor::Err("audio of " + std::to_string(positions) + " positions exceeds the " +
                         std::to_string(cfg_.max_source_positions) + " audio position embeddings");
    // The cached keys and values were computed from the previous audio, and decoding against them
    // would mix two recordings.
    clear_caches();
    conv_front(mel, frames, positions);
    for (const auto& l : encoder_) encoder_layer(l, positions);
    audio_.resize(positions * d);
    tensor::layer_norm(h_.data(), audio_.data(), positions, d, enc_ln_w_.data(), enc_ln_b_.data(), layer_norm_eps);
    audio_positions_ = positions;
    return {};
}

// The layers' cache vectors keep their memory and old contents. Resetting the flag and the token
// list is enough, since the next decode then rebuilds the cross-attention keys and values and
// overwrites self-attention rows from position 0.
void WhisperModel::clear_caches() {
    audio_.clear();
    audio_positions_ = 0;
    cross_ready_ = false;
    cached_.clear();
}

// One head of a decoder step's attention block, for the token whose
// normalised hidden state is x_: projects the head's query (and, for
// self-attention, its key and value into k_new/v_new), attends over kv_len
// cached keys and values, and multiplies its part of the context by its
// columns of the output projection into its row of parts_.
void WhisperModel::attention_head(const Attention& a, const float* keys, const float* values, std::size_t kv_len,
                                  KvLayout layout, float* k_new, float* v_new, std::size_t head) {
    // o is where this head's slice of a d-wide row starts: with d 384 and 6 heads, head 2 owns
    // values 128 to 191. Each task writes only its own slice of q_, ctx_ and the cache row, and
    // its own part of scores_ and parts_, so heads can run at once without locks.
    const std::size_t d = cfg_.d_model, hd = d / cfg_.decoder_attention_heads, o = head * hd;
    const float* x = x_.data();
    float* q = q_.data() + o;
    float* ctx = ctx_.data() + o;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // The output of dot_rows starts from what is already there, so the bias goes in first; outputs
    // without a bias are filled with zeros instead.
    std::copy_n(a.q_b.data() + o, hd, q);
    tensor::dot_rows(x, a.q_w.data() + o * d, d, hd, d, 1.0f, q);
    // Null for cross-attention, whose keys are ready beforehand. For self-attention this must run
    // before attend_one, because kv_len already counts the new token's row.
    if (k_new) {
        std::fill_n(k_new + o, hd, 0.0f);
        tensor::dot_rows(x, a.k_w.data() + o * d, d, hd, d, 1.0f, k_new + o);
        std::copy_n(a.v_b.data() + o, hd, v_new + o);
        tensor::dot_rows(x, a.v_w.data() + o * d, d, hd, d, 1.0f, v_new + o);
    }
    tensor::attend_one(q, keys + head * layout.head, values + head * layout.head, kv_len, hd, layout.row, scale,
                       nullptr, ctx, scores_.data() + head * kv_len);
    // The head's hd columns of the output matrix meet all d rows, giving a full-width partial
    // result. Heads overlap in that width, so each gets a row of its own and add_parts sums them.
    float* part = parts_.data() + head * d;
    std::fill_n(part, d, 0.0f);
    tensor::dot_rows(ctx, a.o_w.data() + o, d, d, hd, 1.0f, part);
}

// h += bias + the sum of count partial outputs of d_model values each.
void WhisperModel::add_parts(float* h, const float* bias, const float* parts, std::size_t count) {
    const std::size_t d = cfg_.d_model;
    for (std::size_t i = 0; i < d; ++i) {
        // The bias enters once here; inside the parts it would be counted once per part. Adding
        // the parts in index order also makes the sum independent of which thread finished first.
        float sum = bias[i];
        for (std::size_t p = 0; p < count; ++p) sum += parts[p * d + i];
        h[i] += sum;
    }
}

// Slice t of tasks of a decoder step's feed-forward block: its hidden units
// through fc1 and GELU, and their columns of fc2 into row t of parts_.
void WhisperModel::mlp_slice(const Mlp& m, std::size_t t, std::size_t tasks) {
    const std::size_t d = cfg_.d_model;
    // Each slice ends where the next begins, so every hidden unit is covered once even when the
    // division is uneven: 100 units in 12 slices start 0-8, 8-16, 16-25.
    const std::size_t r0 = ffn_ * t / tasks, r1 = ffn_ * (t + 1) / tasks;
    float* f = ffn_buf_.data();
    std::copy(m.fc1_b.data() + r0, m.fc1_b.data() + r1, f + r0);
    tensor::dot_rows(x_.data(), m.fc1_w.data() + r0 * d, d, r1 - r0, d, 1.0f, f + r0);
    tensor::gelu_erf(f + r0, r1 - r0);
    float* part = parts_.data() + t * d;
    std::fill_n(part, d, 0.0f);
    tensor::dot_rows(f + r0, m.fc2_w.data() + r0, ffn_, d, r1 - r0, 1.0f, part);
}

// One new token at position pos through every decoder block, its key and
// value added to the self-attention caches; leaves its hidden state in h_.
// Each block is a phase of one parallel region: self-attention and
// cross-attention a task per head, the feed-forward block a task per slice of
// hidden units; between phases one thread adds the parts to h and normalises
// it for the next block.
void WhisperModel::decoder_step(std::uint32_t token, std::size_t pos) {
    const std::size_t d = cfg_.d_model, heads = cfg_.decoder_attention_heads, hd = d / heads;
    // Gives a slice at least 8 hidden units when there are that many: 100 units make 12 slices,
    // 2048 stop at 16, and fewer than 8 still make one.
    const std::size_t mlp_tasks = std::max<std::size_t>(1, std::min(mlp_step_tasks, ffn_ / 8));
    // All growth happens here, before the parallel region. The tasks take their pointers with
    // data(), and a reserve among them could move a buffer that another thread is using.
    float* h = h_.reserve(d);
    x_.reserve(d);
    q_.reserve(d);
    ctx_.reserve(d);
    ffn_buf_.reserve(ffn_);
    const float* parts = parts_.reserve(std::max(heads, mlp_tasks) * d);
    scores_.reserve(heads * std::max(pos + 1, audio_positions_));
    const float* tok = tokens_.data() + std::size_t{token} * d;
    const float* at = dec_pos_.data() + pos * d;
    for (std::size_t i = 0; i < d; ++i) h[i] = tok[i] + at[i];
    auto norm = [&](const Tensor& w, const Tensor& b) {
        tensor::layer_norm(h, x_.data(), 1, d, w.data(), b.data(), layer_norm_eps);
    };
    // Without blocks the embedding sum already is the hidden state, and decoder_[0] below would
    // not exist.
    if (decoder_.empty()) return;
    // Each phase reads its normalised input from x_. Later phases get it from the after step that
    // precedes them, but the first has none.
    norm(decoder_[0].self.ln_w, decoder_[0].self.ln_b);
    // Phase numbers encode layer and block: phase 7 is layer 2, block 1, its cross-attention.
    auto tasks = [&](std::size_t phase) { return phase % 3 == 2 ? mlp_tasks : heads; };
    auto run = [&](std::size_t phase, std::size_t i) {
        DecoderLayer& l = decoder_[phase / 3];
        switch (phase % 3) {
        case 0:
            // Self-attention rows are d wide with the heads side by side, so a head starts hd
            // further on and its next row is d away. The new row at pos is written by the same
            // tasks that read it, each head touching only its own slice.
            attention_head(l.self, l.k_cache.data(), l.v_cache.data(), pos + 1, {hd, d}, l.k_cache.data() + pos * d,
                           l.v_cache.data() + pos * d, i);
            break;
        case 1:
            // Cross-attention is stored head by head: a head's block is audio_positions_ × hd
            // values and its rows follow each other directly.
            attention_head(l.cross, l.cross_k.data(), l.cross_v.data(), audio_positions_, {audio_positions_ * hd, hd},
                           nullptr, nullptr, i);
            break;
        default:
            mlp_slice(l.mlp, i, mlp_tasks);
        }
    };
    auto after = [&](std::size_t phase) {
        const std::size_t layer = phase / 3;
        const DecoderLayer& l = decoder_[layer];
        switch (phase % 3) {
        case 0:
            add_parts(h, l.self.o_b.data(), parts, heads);
            norm(l.cross.ln_w, l.cross.ln_b);
            break;
        case 1:
            add_parts(h, l.cross.o_b.data(), parts, heads);
            norm(l.mlp.ln_w, l.mlp.ln_b);
            break;
        default:
            add_parts(h, l.mlp.fc2_b.data(), parts, mlp_tasks);
            // The last block has no successor; decode_last applies the final norm itself.
            if (layer + 1 < decoder_.size()) norm(decoder_[layer + 1].self.ln_w, decoder_[layer + 1].self.ln_b);
        }
    };
    tensor::parallel_phases(3 * decoder_.size(), tensor::threads(), tasks, run, after);
}

// Runs the new tokens fresh (at positions first, first + 1, ...) through every
// decoder block, adding their keys and values to the self-attention caches.
// Leaves fresh.size() rows of hidden states in h_.
void WhisperModel::decoder_rows(std::span<const std::uint32_t> fresh, std::size_t first) {
    // Relies on decode_last for its limits: at least one token, ids inside the embedding table,
    // and first + n within the text positions, which is also the caches' length in rows.
    const std::size_t d = cfg_.d_model, n = fresh.size();
    if (n == 1) {
        decoder_step(fresh[0], first);
        return;
    }
    float* h = h_.reserve(n * d);
    for (std::size_t r = 0; r < n; ++r) {
        const float* tok = tokens_.data() + std::size_t{fresh[r]} * d;
        const float* pos = dec_pos_.data() + (first + r) * d;
        for (std::size_t i = 0; i < d; ++i) h[r * d + i] = tok[i] + pos[i];
    }
    // Of the pointers held across the loop, only x and tmp belong to buffers that mlp reserves, so
    // h, q and ctx need no refresh.
    float* x = x_.reserve(n * d);
    float* q = q_.reserve(n * d);
    float* ctx = ctx_.reserve(n * d);
    float* tmp = tmp_.reserve(n * d);
    tensor::AttentionShape a;
    a.heads = cfg_.decoder_attention_heads;
    a.head_dim = d / a.heads;
    a.q_len = n;
    a.q_row = a.kv_row = a.out_row = d;
    for (auto& l : decoder_) {
        // Causal self-attention over every token so far.
        tensor::layer_norm(h, x, n, d, l.self.ln_w.data(), l.self.ln_b.data(), layer_norm_eps);
        tensor::linear(x, n, l.self.q_w, l.self.q_b, q);
        // Keys and values go straight into cache rows first to first + n - 1, ahead of the
        // attention call that reads rows 0 to first + n - 1.
        tensor::linear(x, n, l.self.k_w, Tensor(), l.k_cache.data() + first * d);
        tensor::linear(x, n, l.self.v_w, l.self.v_b, l.v_cache.data() + first * d);
        a.kv_len = first + n;
        a.causal = true;
        tensor::attention(a, q, l.k_cache.data(), l.v_cache.data(), ctx, scores_);
        tensor::linear(ctx, n, l.self.o_w, l.self.o_b, tmp);
        tensor::add_inplace(h, tmp, n * d);
        // Cross-attention over the audio features.
        tensor::layer_norm(h, x, n, d, l.cross.ln_w.data(), l.cross.ln_b.data(), layer_norm_eps);
        tensor::linear(x, n, l.cross.q_w, l.cross.q_b, q);
        // The audio keys and values are stored head by head: each head is a batch of one head.
        tensor::AttentionShape c;
        // Queries and outputs keep the usual d-wide rows, so batch b starts b·hd into a row, while
        // its keys start b whole blocks in. The context therefore comes out with heads side by
        // side, as o_w expects.
        c.batch = a.heads;
        c.head_dim = a.head_dim;
        c.q_len = n;
        c.kv_len = audio_positions_;
        c.q_row = c.out_row = d;
        c.q_batch = c.out_batch = a.head_dim;
        c.kv_row = a.head_dim;
        c.kv_batch = audio_positions_ * a.head_dim;
        tensor::attention(c, q, l.cross_k.data(), l.cross_v.data(), ctx, scores_);
        tensor::linear(ctx, n, l.cross.o_w, l.cross.o_b, tmp);
        tensor::add_inplace(h, tmp, n * d);
        mlp(l.mlp, l.mlp.fc1_w, l.mlp.fc2_w, h, n);
        // mlp may have grown the buffers; take their current places again.
        x = x_.data();
        tmp = tmp_.data();
    }
}

// Returns d_model values inside normed_, which the next decode overwrites. The token list is
// checked before any cache is touched, so a refused call leaves the state as it was.
quor::Result<const float*, std::string> WhisperModel::decode_last(std::span<const std::uint32_t> tokens,
                                                                  bool flush) {
    const std::size_t d = cfg_.d_model;
    if (tokens.empty()) return quor::Err(std::string("no tokens to decode"));
    if (tokens.size() > cfg_.max_target_positions)
        return quor::Err("token list of " + std::to_string(tokens.size()) + " exceeds the " +
                         std::to_string(cfg_.max_target_positions) + " text position embeddings");
    for (std::uint32_t id : tokens)
        if (id >= cfg_.vocab_size)
            return quor::Err("token id " + std::to_string(id) + " is outside the embedding table of " +
                             std::to_string(cfg_.vocab_size) + " rows");
    // The list must be strictly longer, because an equal one would leave no row to compute. With
    // 5, 7 cached, the list 5, 7, 9 runs only 9 at position 2, while 5, 7 or 5, 8, 9 runs again
    // from position 0.
    const bool extends = tokens.size() > cached_.size() && std::equal(cached_.begin(), cached_.end(), tokens.begin());
    if (flush || !cache_enabled_ || !extends) cached_.clear();
    if (flush) cross_ready_ = false;
    for (auto& l : decoder_) {
        if (l.k_cache.size() != cfg_.max_target_positions * d) {
            l.k_cache.assign(cfg_.max_target_positions * d, 0.0f);
            l.v_cache.assign(cfg_.max_target_positions * d, 0.0f);
        }
        if (!cross_ready_) {
            // Stored head by head, so that a decoder step reads each head's keys
            // and values in one run.
            const std::size_t heads = cfg_.decoder_attention_heads, hd = d / heads, n = audio_positions_;
            // cols_ is free to borrow, as the convolutions used it only during encode.
            float* rows = cols_.reserve(n * d);
            // Moves head h of position p from p·d + h·hd to (h·n + p)·hd. With d 384, hd 64 and n
            // 1500, head 2 of position 3 goes from 1280 to 192192.
            auto by_head = [&](std::vector<float>& out) {
                out.resize(n * d);
                for (std::size_t p = 0; p < n; ++p)
                    for (std::size_t h = 0; h < heads; ++h)
                        std::copy_n(rows + p * d + h * hd, hd, out.data() + (h * n + p) * hd);
            };
            tensor::linear(audio_.data(), n, l.cross_k_w, Tensor(), rows);
            by_head(l.cross_k);
            tensor::linear(audio_.data(), n, l.cross_v_w, l.cross.v_b, rows);
            by_head(l.cross_v);
        }
    }
    // Set only after the loop; set inside it, the layers after the first would be skipped and keep
    // stale audio.
    cross_ready_ = true;
    // Only the fresh tokens have rows in h_, so the last one is counted from first: with 3 tokens
    // of which 2 were cached, it is row 0.
    const std::size_t first = cached_.size();
    decoder_rows(tokens.subspan(first), first);
    // Recorded after the rows are computed, so cached_ names only tokens whose keys and values are
    // really in the caches.
    cached_.assign(tokens.begin(), tokens.end());
    // Final LayerNorm of the last position.
    const float* last = h_.data() + (tokens.size() - first - 1) * d;
    float* normed = normed_.reserve(d);
    tensor::layer_norm(last, normed, 1, d, dec_ln_w_.data(), dec_ln_b_.data(), layer_norm_eps);
    return static_cast<const float*>(normed);
}

// Gives one raw score per vocabulary row. Nothing is banned here, so a caller that wants ids
// excluded has to do it on the result.
quor::Result<std::vector<float>, std::string> WhisperModel::logits_last(std::span<const std::uint32_t> tokens,
                                                                       bool flush) {
    const float* normed = QUOR_TRY(decode_last(tokens, flush));
    // The projection tied to the token embedding.
    std::vector<float> scores(cfg_.vocab_size);
    tensor::linear(normed, 1, tokens_, Tensor(), scores.data());
    return scores;
}

// Tries the two-pass search first and scores the whole vocabulary only when that gives no answer.
// normed stays valid throughout, since neither path decodes again and the search has its own
// scratch buffer.
quor::Result<std::uint32_t, std::string> WhisperModel::next_token(std::span<const std::uint32_t> tokens, bool flush,
                                                                  std::span<const std::uint32_t> banned) {
    const float* normed = QUOR_TRY(decode_last(tokens, flush));
    if (const auto best = vocab_.best(normed, banned, vocab_scratch_)) return static_cast<std::uint32_t>(*best);
    // Not settled by the first pass (a score that is not finite, or every id
    // banned): every score in single precision, banned ids at -infinity.
    std::vector<float> scores(cfg_.vocab_size);
    tensor::linear(normed, 1, tokens_, Tensor(), scores.data());
    // Repeated ids are harmless, and ids beyond the vocabulary are ignored, as in the first pass.
    for (std::uint32_t id : banned)
        if (id < scores.size()) scores[id] = -std::numeric_limits<float>::infinity();
    // The >= sends ties to the higher id, the same rule as vocab_.best, so both paths agree on
    // equal scores. If every id is banned, all scores tie at -infinity and the last id is
    // returned.
    std::size_t best = 0;
    for (std::size_t id = 1; id < scores.size(); ++id)
        if (tensor::total_order_key(scores[id]) >= tensor::total_order_key(scores[best])) best = id;
    return static_cast<std::uint32_t>(best);
}

}  // namespace backends
