#include "runner/backends/embedder.h"

#include <algorithm>
#include <atomic>
#include <limits>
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
// order on its own hidden states. The threads take the steps (a layer of a
// slice) in layer order from a shared counter and run each with scratch of
// their own; a step waits only for its slice's previous layer, which was taken
// a whole layer of steps earlier. So a thread the system slows down holds up
// one step rather than a share of the batch fixed in advance, and the threads
// at work read one layer's weights at a time. A text's vector does not depend
// on its slice. Writes the pooled rows (rows × hidden) into pooled.
quor::Result<void, std::string> Embedder::run_batch(const std::vector<std::uint32_t>& ids,
                                                    const std::vector<std::uint32_t>& types,
                                                    const std::vector<std::uint32_t>& mask, std::size_t rows,
                                                    std::size_t len, std::vector<float>& pooled) {
    QUOR_TRY(model_.check(ids, types, len));
    const std::size_t H = model_.config().hidden_size, layers = model_.layers();
    const std::size_t slice = slice_texts(rows), slices = (rows + slice - 1) / slice;
    const std::size_t steps_per_slice = std::max<std::size_t>(layers, 1);  // embedding and pooling ride along
    float* hidden = hidden_.reserve(rows * len * H);
    const int threads = tensor::region_threads(slices, tensor::threads());
    if (workspaces_.size() < static_cast<std::size_t>(threads)) workspaces_.resize(static_cast<std::size_t>(threads));

    auto run_step = [&](std::size_t layer, std::size_t s, BertWorkspace& ws) {
        const std::size_t r0 = s * slice, r1 = std::min(rows, r0 + slice);
        const std::size_t off = r0 * len, n = (r1 - r0) * len;
        float* h = hidden + off * H;
        if (layer == 0)
            model_.embed(std::span(ids).subspan(off, n), std::span(types).subspan(off, n), r1 - r0, len, h);
        if (layer < layers) model_.run_layer(layer, std::span(mask).subspan(off, n), r1 - r0, len, h, ws);
        if (layer + 1 == steps_per_slice)
            pool_rows(pooling_, h, mask.data() + off, r1 - r0, len, H, pooled.data() + r0 * H);
    };
    if (threads <= 1) {
        // One slice (its kernels may still use the worker threads) or one thread.
        for (std::size_t layer = 0; layer < steps_per_slice; ++layer)
            for (std::size_t s = 0; s < slices; ++s) run_step(layer, s, workspaces_[0]);
        return {};
    }

    const std::size_t steps = slices * steps_per_slice;
    std::vector<std::atomic<std::uint32_t>> layers_done(slices);
    std::atomic<std::size_t> next_step{0};
    std::atomic<bool> failed{false};
    tensor::parallel_for(static_cast<std::size_t>(threads), threads, [&](std::size_t) {
        BertWorkspace& ws = workspaces_[static_cast<std::size_t>(tensor::thread_index())];
        try {
            for (std::size_t step; (step = next_step.fetch_add(1, std::memory_order_relaxed)) < steps;) {
                const std::size_t layer = step / slices, s = step % slices;
                for (std::uint32_t done; (done = layers_done[s].load(std::memory_order_acquire)) < layer;)
                    layers_done[s].wait(done, std::memory_order_acquire);
                if (failed.load(std::memory_order_acquire)) return;
                run_step(layer, s, ws);
                // Unless a failure has released the waiters meanwhile.
                auto expected = static_cast<std::uint32_t>(layer);
                layers_done[s].compare_exchange_strong(expected, expected + 1, std::memory_order_release,
                                                       std::memory_order_relaxed);
                layers_done[s].notify_all();
            }
        } catch (...) {
            // Out of memory, say: release every thread waiting for a slice.
            failed.store(true, std::memory_order_release);
            for (auto& done : layers_done) {
                done.store(std::numeric_limits<std::uint32_t>::max(), std::memory_order_release);
                done.notify_all();
            }
            throw;
        }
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
