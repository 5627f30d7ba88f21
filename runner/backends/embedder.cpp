#include "runner/backends/embedder.h"

#include <algorithm>
#include <span>

#include "quor_build_settings.h"
#include "runner/backends/kernels.h"
#include "runner/backends/pool.h"
#include "runner/backends/safetensors.h"

namespace backends {
namespace {

// Texts run through the encoder together.
constexpr std::size_t batch_texts = 32;

// Texts a thread takes through a layer at a time: about two slices per thread,
// so that threads can even out, yet at most max_slice_texts, beyond which
// larger products gain nothing.
constexpr std::size_t max_slice_texts = 8;
std::size_t slice_texts(std::size_t rows) {
    const std::size_t per_thread = 2 * static_cast<std::size_t>(std::max(1, tensor::threads()));
    return std::clamp<std::size_t>((rows + per_thread - 1) / per_thread, 1, max_slice_texts);
}

}  // namespace

const char* Embedder::backend() { return quor_build::tensor_backend; }

quor::Result<Embedder, std::string> Embedder::load(BundleFiles& files) {
    const auto config_file = files.find("config.json");
    if (config_file == files.end()) return quor::Err(std::string("bundle invalid: bundle lacks config.json"));
    const BertConfig cfg = QUOR_TRY(parse_bert_config(config_file->second));

    Pooling pooling;
    if (const auto it = files.find("pooling.json"); it != files.end()) pooling = QUOR_TRY(parse_pooling(it->second));

    const auto vocab_file = files.find("vocab.txt");
    if (vocab_file == files.end()) return quor::Err(std::string("bundle invalid: bundle lacks vocab.txt"));
    const std::string_view vocab = QUOR_TRY(utf8_text(vocab_file->second, "vocab.txt"));
    auto tokenizer =
        WordPiece::from_vocab_txt(vocab, pooling.lowercase, std::min(pooling.max_len, cfg.max_position_embeddings));
    if (!tokenizer) return quor::Err(std::move(tokenizer).error());

    const auto weights_file = files.find("model.safetensors");
    if (weights_file == files.end()) return quor::Err(std::string("bundle lacks model.safetensors"));
    FileBytes weights = std::move(weights_file->second);
    files.erase(weights_file);
    auto st = QUOR_TRY(tensor::SafeTensors::open(std::move(weights)));
    BertEncoder model = QUOR_TRY(BertEncoder::load(cfg, st));
    return Embedder(std::move(model), std::move(pooling), std::move(tokenizer).value());
}

// The batch runs in slices of a few texts, each slice through the layers in
// order on its own hidden states, the threads taking a layer of a slice at a
// time in layer order (tensor::parallel_chains), each with scratch of its own:
// a thread the system slows down holds up one layer of one slice, and the
// threads at work read one layer's weights at a time. A text's vector does not
// depend on its slice. Writes the pooled rows (rows × hidden) into pooled.
quor::Result<void, std::string> Embedder::run_batch(const std::vector<std::uint32_t>& ids,
                                                    const std::vector<std::uint32_t>& types,
                                                    const std::vector<std::uint32_t>& mask, std::size_t rows,
                                                    std::size_t len, std::vector<float>& pooled) {
    QUOR_TRY(model_.check(ids, types, len));
    const std::size_t H = model_.config().hidden_size, layers = model_.layers();
    const std::size_t slice = slice_texts(rows), slices = (rows + slice - 1) / slice;
    const std::size_t steps_per_slice = std::max<std::size_t>(layers, 1);  // embedding and pooling ride along
    float* hidden = hidden_.reserve(rows * len * H);
    const auto threads = static_cast<std::size_t>(tensor::region_threads(slices, tensor::threads()));
    if (workspaces_.size() < threads) workspaces_.resize(threads);

    tensor::parallel_chains(slices, steps_per_slice, tensor::threads(), [&](std::size_t layer, std::size_t s) {
        BertWorkspace& ws = workspaces_[static_cast<std::size_t>(tensor::thread_index())];
        const std::size_t r0 = s * slice, r1 = std::min(rows, r0 + slice);
        const std::size_t off = r0 * len, n = (r1 - r0) * len;
        float* h = hidden + off * H;
        if (layer == 0)
            model_.embed(std::span(ids).subspan(off, n), std::span(types).subspan(off, n), r1 - r0, len, h);
        if (layer < layers) model_.run_layer(layer, std::span(mask).subspan(off, n), r1 - r0, len, h, ws);
        if (layer + 1 == steps_per_slice)
            pool_rows(pooling_, h, mask.data() + off, r1 - r0, len, H, pooled.data() + r0 * H);
    });
    return {};
}

quor::Result<Embeddings, std::string> Embedder::embed(const std::vector<std::string>& texts) {
    Embeddings out;
    const std::size_t H = model_.config().hidden_size;
    std::vector<std::uint32_t> ids, types, mask;
    std::vector<float> pooled;
    for (std::size_t first = 0; first < texts.size(); first += batch_texts) {
        const std::size_t rows = std::min(batch_texts, texts.size() - first);
        // Tokenise this batch only, right before it runs.
        std::vector<std::vector<std::uint32_t>> encoded;
        std::size_t len = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            encoded.push_back(tokenizer_.encode(texts[first + r]));
            out.tokens += encoded.back().size();
            len = std::max(len, encoded.back().size());
        }
        ids.assign(rows * len, tokenizer_.pad_id());
        mask.assign(rows * len, 0);
        types.assign(rows * len, 0);
        for (std::size_t r = 0; r < rows; ++r) {
            std::copy(encoded[r].begin(), encoded[r].end(), ids.begin() + static_cast<std::ptrdiff_t>(r * len));
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * len), encoded[r].size(), 1u);
        }
        pooled.resize(rows * H);
        QUOR_TRY(run_batch(ids, types, mask, rows, len, pooled));
        if (pooling_.normalize) normalize_rows(pooled.data(), rows, H);
        for (std::size_t r = 0; r < rows; ++r)
            out.vectors.emplace_back(pooled.begin() + static_cast<std::ptrdiff_t>(r * H),
                                     pooled.begin() + static_cast<std::ptrdiff_t>((r + 1) * H));
    }
    return out;
}

}  // namespace backends
