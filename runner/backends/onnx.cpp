#include "runner/backends/onnx.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "runner/backends/hf_export.h"
#include "runner/backends/hf_tokenizer/hf_tokenizer.h"

namespace onnx {
namespace {

constexpr std::size_t group_inputs = 32;
constexpr std::uint64_t group_tokens = 8192;

// External weight buffers moved out of bundles: ONNX Runtime reads them in
// place, so they are held until the process ends (deliberately never freed).
std::deque<std::vector<std::uint8_t>>* const held_weights = new std::deque<std::vector<std::uint8_t>>();

bool takes_type_ids(const ort::Session& s) {
    const auto& names = s.input_names();
    return std::find(names.begin(), names.end(), "token_type_ids") != names.end();
}

// The int64 tensors of one run: ids padded to `padded`, the mask, and zero
// type ids when the graph declares them.
std::vector<ort::Int64Input> tensors(const ort::Session& s, const std::vector<const std::vector<std::uint32_t>*>& rows,
                                     std::size_t padded, std::uint32_t pad_id) {
    const auto n = static_cast<std::int64_t>(rows.size());
    const auto len = static_cast<std::int64_t>(padded);
    ort::Int64Input ids{"input_ids", n, len, std::vector<std::int64_t>(rows.size() * padded, pad_id)};
    ort::Int64Input mask{"attention_mask", n, len, std::vector<std::int64_t>(rows.size() * padded, 0)};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::copy(rows[r]->begin(), rows[r]->end(), ids.values.begin() + static_cast<std::ptrdiff_t>(r * padded));
        std::fill_n(mask.values.begin() + static_cast<std::ptrdiff_t>(r * padded), rows[r]->size(), 1);
    }
    std::vector<ort::Int64Input> out;
    out.push_back(std::move(ids));
    out.push_back(std::move(mask));
    if (takes_type_ids(s)) out.push_back({"token_type_ids", n, len, std::vector<std::int64_t>(rows.size() * padded, 0)});
    return out;
}

quor::Result<const std::vector<std::uint8_t>*, std::string> bundle_file(const BundleFiles& files, const std::string& path) {
    auto it = files.find(path);
    if (it == files.end()) return quor::Err("bundle invalid: bundle lacks " + path);
    return &it->second;
}

// Runs one length group and puts its vectors into their slots.
quor::Result<void, std::string> run_group(ort::Session& s, const std::vector<std::size_t>& group,
                                          const std::vector<std::vector<std::uint32_t>>& encoded, std::uint32_t pad_id,
                                          std::vector<std::optional<std::vector<float>>>& slots) {
    std::vector<const std::vector<std::uint32_t>*> rows;
    std::size_t padded = 1;
    for (std::size_t p : group) {
        rows.push_back(&encoded[p]);
        padded = std::max(padded, encoded[p].size());
    }
    auto out = QUOR_TRY(s.run_first_output(tensors(s, rows, padded, pad_id)));
    auto vectors = QUOR_TRY(hf_export::cls_normalized(out.shape(), out.values()));
    if (vectors.size() != group.size())
        return quor::Err("embedding output has " + std::to_string(vectors.size()) + " rows for " +
                         std::to_string(group.size()) + " inputs");
    for (std::size_t i = 0; i < group.size(); ++i) slots[group[i]] = std::move(vectors[i]);
    return {};
}

}  // namespace

quor::Result<Session, std::string> session(std::span<const std::uint8_t> graph,
                                           const std::vector<ort::ExternalFile>& external) {
    auto s = QUOR_TRY(ort::Session::create(graph, external));
    return Session{std::move(s), backend_name};
}

quor::Result<Embedded, std::string> embed_export(BundleFiles& files, const std::vector<std::string>& texts) {
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : files) paths.push_back(path);
    const HfLayout layout = QUOR_TRY(hf_export::hf_layout(paths));

    const auto* tokenizer_json = QUOR_TRY(bundle_file(files, layout.tokenizer));
    std::optional<std::span<const std::uint8_t>> config;
    if (layout.tokenizer_config) config = *QUOR_TRY(bundle_file(files, *layout.tokenizer_config));
    const HfTokenizer tokenizer = QUOR_TRY(HfTokenizer::from_bytes(*tokenizer_json, config));

    std::vector<ort::ExternalFile> external;
    for (const auto& [path, name] : layout.external_data) {
        auto node = files.extract(path);
        if (node.empty()) return quor::Err("bundle lacks " + path);
        auto& held = held_weights->emplace_back(std::move(node.mapped()));
        external.push_back({name, held});
    }
    const auto* graph = QUOR_TRY(bundle_file(files, layout.graph));
    auto s = QUOR_TRY(session(*graph, external));

    Embedded result{{}, 0, s.backend};
    std::vector<std::vector<std::uint32_t>> encoded;
    std::vector<std::uint64_t> counts;
    for (const auto& text : texts) {
        encoded.push_back(QUOR_TRY(tokenizer.encode(text)));
        counts.push_back(encoded.back().size());
        result.tokens += encoded.back().size();
    }
    std::vector<std::optional<std::vector<float>>> slots(texts.size());
    for (const auto& group : hf_export::length_groups(counts, group_inputs, group_tokens))
        QUOR_TRY(run_group(s.session, group, encoded, tokenizer.pad_id(), slots));
    for (auto& slot : slots) {
        if (!slot) return quor::Err(std::string("missing embedding"));
        result.vectors.push_back(std::move(*slot));
    }
    return result;
}

quor::Result<std::vector<std::vector<float>>, std::string> run_wordpiece_batch(
    ort::Session& s, const std::vector<std::vector<std::uint32_t>>& ids, std::uint32_t pad_id, Reduction how) {
    std::vector<const std::vector<std::uint32_t>*> rows;
    std::size_t padded = 0;
    for (const auto& r : ids) {
        rows.push_back(&r);
        padded = std::max(padded, r.size());
    }
    auto out = QUOR_TRY(s.run_first_output(tensors(s, rows, padded, pad_id)));
    const auto& shape = out.shape();
    if (shape.empty() || shape.back() < 0) return quor::Err(std::string("bad output shape"));
    const auto width = static_cast<std::uint64_t>(shape.back());
    // Read as [rows, padded, width]; never past the end of the output.
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(std::uint64_t{rows.size()} * padded, width, &needed) || needed > out.values().size())
        return quor::Err(std::string("bad output shape"));
    std::vector<std::vector<float>> vectors;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const float* row = out.values().data() + r * padded * width;
        std::vector<float> v(row, row + width);  // position 0
        if (!how.cls) {
            const std::size_t n = rows[r]->size();
            for (std::size_t p = 1; p < n; ++p)
                for (std::size_t k = 0; k < width; ++k) v[k] += row[p * width + k];
            for (float& x : v) x /= static_cast<float>(n);
        }
        if (how.normalize) hf_export::normalize_in_place(v);
        vectors.push_back(std::move(v));
    }
    return vectors;
}

}  // namespace onnx
