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

// Splits the batch into one group of rows per worker thread and runs the
// groups side by side, each through the whole encoder with its own workspace:
// one parallel region per batch instead of one per kernel. A text's vector does
// not depend on its group. Writes the pooled rows (rows × hidden) into pooled.
quor::Result<void, std::string> Embedder::run_batch(const std::vector<std::uint32_t>& ids,
                                                    const std::vector<std::uint32_t>& types,
                                                    const std::vector<std::uint32_t>& mask, std::size_t rows,
                                                    std::size_t len, std::vector<float>& pooled) {
    const std::size_t H = model_.config().hidden_size;
    const std::size_t groups = std::min<std::size_t>(rows, static_cast<std::size_t>(std::max(1, tensor::threads())));
    if (workspaces_.size() < groups) workspaces_.resize(groups);
    std::vector<std::string> errors(groups);
    tensor::parallel_for(groups, static_cast<int>(groups), [&](std::size_t g) {
        const std::size_t r0 = rows * g / groups, r1 = rows * (g + 1) / groups;
        const std::size_t off = r0 * len, n = (r1 - r0) * len;
        auto hidden = model_.forward(std::span(ids).subspan(off, n), std::span(types).subspan(off, n),
                                     std::span(mask).subspan(off, n), r1 - r0, len, workspaces_[g]);
        if (!hidden) {
            errors[g] = std::move(hidden).error();
            return;
        }
        pool_rows(pooling_, *hidden, mask.data() + off, r1 - r0, len, H, pooled.data() + r0 * H);
    });
    for (auto& e : errors)
        if (!e.empty()) return quor::Err(std::move(e));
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
