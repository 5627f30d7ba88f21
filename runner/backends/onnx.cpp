/*
 * Embeds texts along one of two paths that share the tensor builder and session(). embed brings
 * the runtime up, then lets the bundle's file names pick the path. WordPiece models run fixed
 * batches in request order and have their token vectors pooled here; exports run length groups,
 * whose vectors find their way back to request order through one slot per text. Both paths create
 * their session through session(), so the external-data check precedes each one. Failures travel
 * as Results, and the first one ends the whole call without partial vectors.
 */
#include "runner/backends/onnx.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <optional>

#include "runner/backends/hf_export.h"
#include "runner/accel/accel.h"
#include "runner/backends/hf_tokenizer/hf_tokenizer.h"
#include "runner/backends/onnx_external.h"
#include "runner/backends/pooling.h"
#include "runner/backends/wordpiece.h"

namespace onnx {
namespace {

// The last batch may be smaller: 70 texts run as 32, 32 and 6.
constexpr std::size_t batch_inputs = 32;  // WordPiece layout
constexpr std::size_t group_inputs = 32;  // export layout
constexpr std::uint64_t group_tokens = 8192;

// External weight buffers moved out of bundles: ONNX Runtime reads them in
// place, so they are held until the process ends (deliberately never freed).
std::deque<backends::FileBytes>* const held_weights = new std::deque<backends::FileBytes>();

// ONNX Runtime rejects a run that feeds an undeclared input or omits a required one, so the
// graph's own input names decide whether type ids are sent.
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
    // Each cell starts as padding (pad_id, mask 0) and the rows are then copied over the front of
    // their stretch, which pads on the right. With rows of 3 and 5 ids and padded = 5, row 1
    // starts at index 5 and row 0's mask reads 1 1 1 0 0. No row may be longer than padded, or its
    // copy would run into the next row or past the end.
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

// The pointer refers to the entry inside files and is valid only until that entry is erased or
// extracted. The error's prefix marks the failure as the bundle's fault.
quor::Result<const backends::FileBytes*, std::string> bundle_file(const backends::BundleFiles& files, const std::string& path) {
    auto it = files.find(path);
    if (it == files.end()) return quor::Err(std::string(bundle_invalid) + "bundle lacks " + path);
    return &it->second;
}

// Runs one length group and puts its vectors into their slots.
quor::Result<void, std::string> run_group(ort::Session& s, const std::vector<std::size_t>& group,
                                          const std::vector<std::vector<std::uint32_t>>& encoded, std::uint32_t pad_id,
                                          std::vector<std::optional<std::vector<float>>>& slots) {
    std::vector<const std::vector<std::uint32_t>*> rows;
    // Starting at 1 keeps a column in the tensors even if every encoding in the group is empty.
    std::size_t padded = 1;
    for (std::size_t p : group) {
        // Rows are borrowed from encoded, not copied, so encoded must stay unchanged until the run
        // is over.
        rows.push_back(&encoded[p]);
        padded = std::max(padded, encoded[p].size());
    }
    auto out = QUOR_TRY(s.run_first_output(tensors(s, rows, padded, pad_id)));
    auto vectors = QUOR_TRY(hf_export::cls_normalized(out.shape(), out.values()));
    // Vectors are matched to inputs by position alone, so a differing row count would leave slots
    // unfilled or read past the end of vectors.
    if (vectors.size() != group.size())
        return quor::Err("embedding output has " + std::to_string(vectors.size()) + " rows for " +
                         std::to_string(group.size()) + " inputs");
    // group holds positions in the request: for group {4, 0}, vector 0 belongs to text 4 and
    // vector 1 to text 0.
    for (std::size_t i = 0; i < group.size(); ++i) slots[group[i]] = std::move(vectors[i]);
    return {};
}

// Reduces a WordPiece batch's first output, read as [rows, padded, width],
// to one vector per input with the pooling settings. Never reads past the output.
quor::Result<std::vector<std::vector<float>>, std::string> reduce_batch(const ort::FloatOutput& out,
                                                                         const std::vector<std::vector<std::uint32_t>>& rows,
                                                                         std::size_t padded, const backends::Pooling& pooling) {
    const auto& shape = out.shape();
    // The last dimension is taken as the vector width. A negative one has to be refused before the
    // cast, which would turn it into a huge unsigned number.
    if (shape.empty() || shape.back() < 0) return quor::Err(std::string("bad output shape"));
    const auto width = static_cast<std::size_t>(shape.back());
    std::size_t needed = 0;
    // 2 rows padded to 5 tokens at width 384 need 3,840 floats. A larger output is accepted and
    // its tail ignored; a smaller one, or a product that overflows, is an error.
    if (__builtin_mul_overflow(rows.size() * padded, width, &needed) || needed > out.values().size())
        return quor::Err(std::string("bad output shape"));
    // Rebuilt from the row lengths in the layout tensors() uses, so pooling can tell tokens (1)
    // from padding (0).
    std::vector<std::uint32_t> mask(rows.size() * padded, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * padded), rows[r].size(), 1u);
    std::vector<float> pooled(rows.size() * width);
    backends::pool_rows(pooling, out.values().data(), mask.data(), rows.size(), padded, width, pooled.data());
    if (pooling.normalize) backends::normalize_rows(pooled.data(), rows.size(), width);
    std::vector<std::vector<float>> vectors;
    for (std::size_t r = 0; r < rows.size(); ++r)
        vectors.emplace_back(pooled.begin() + static_cast<std::ptrdiff_t>(r * width),
                             pooled.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
    return vectors;
}

// Every external-data location of the graph must name one of the files
// handed over in memory: the runtime would read any other from disk, bytes
// the signed manifest never covered.
quor::Result<void, std::string> data_only_from_the_bundle(std::span<const std::uint8_t> graph,
                                                          const std::vector<ort::ExternalFile>& external) {
    const auto found = external_data(graph);
    if (!found) return quor::Err(std::string(bundle_invalid) + found.error());
    for (const auto& location : found->locations) {
        // Names are compared exactly, with no path normalisation: "./w.bin" does not match a file
        // handed over as "w.bin". A graph without external data has no locations and passes with
        // an empty list.
        const bool held = std::any_of(external.begin(), external.end(),
                                      [&](const ort::ExternalFile& f) { return f.name == location; });
        if (!held) return quor::Err(std::string(bundle_invalid) + "the graph's external data lies outside the bundle");
    }
    return {};
}

}  // namespace

quor::Result<Session, std::string> session(std::span<const std::uint8_t> graph,
                                           const std::vector<ort::ExternalFile>& external, int intra_op_threads) {
    QUOR_TRY(data_only_from_the_bundle(graph, external));
    auto s = QUOR_TRY(ort::Session::create(graph, external, intra_op_threads));
    return Session{std::move(s), backend_name};
}

quor::Result<Embedded, std::string> embed(backends::BundleFiles& files, const std::vector<std::string>& texts) {
    // The runtime comes first, before any bundle file is looked at.
    auto up = accel::init_from_env();
    // Two outcomes are told apart here: an error means that bringing the runtime up failed and
    // carries its own text, while a false value means that there is no pack.
    if (!up) return quor::Err(up.error().text());
    if (!*up) return quor::Err(std::string("no ONNX Runtime backend pack: onnxruntime jobs need the pinned pack"));
    // Only these two exact root paths choose the WordPiece layout.
    const bool wordpiece = files.contains("model.onnx") && files.contains("vocab.txt");
    if (wordpiece) {
        // Loading also removes "model.onnx" from the caller's files, so a second embed on the same
        // map would no longer see a WordPiece bundle.
        auto model = QUOR_TRY(load_wordpiece(files));
        return Embedded{QUOR_TRY(embed_wordpiece(model, texts)), backend_name};
    }
    return Embedded{QUOR_TRY(embed_export(files, texts)), backend_name};
}

namespace {

// Takes files as const so that both callers can share it: load_wordpiece drops the graph
// afterwards, the const overload of embed_wordpiece keeps it.
quor::Result<WordPieceModel, std::string> make_wordpiece(const backends::BundleFiles& files, int intra_op_threads) {
    backends::Pooling pooling;
    // The file is optional; without it the defaults of Pooling apply. It is read first because the
    // tokenizer below needs its lowercase and max_len.
    if (auto it = files.find("pooling.json"); it != files.end()) pooling = QUOR_TRY(backends::parse_pooling(it->second));
    const auto* vocab_file = QUOR_TRY(bundle_file(files, "vocab.txt"));
    const std::string_view vocab = QUOR_TRY(backends::utf8_text(*vocab_file, "vocab.txt"));
    auto tokenizer = QUOR_TRY(backends::WordPiece::from_vocab_txt(vocab, pooling.lowercase, pooling.max_len));
    const auto* graph = QUOR_TRY(bundle_file(files, "model.onnx"));
    // The empty list means that this layout takes no external weights: a graph that names any
    // external-data location is refused.
    auto s = QUOR_TRY(session(*graph, {}, intra_op_threads));
    return WordPieceModel{std::move(pooling), std::move(tokenizer), std::move(s)};
}

}  // namespace

quor::Result<WordPieceModel, std::string> load_wordpiece(backends::BundleFiles& files, int intra_op_threads) {
    auto model = QUOR_TRY(make_wordpiece(files, intra_op_threads));
    // Erased only after success, when make_wordpiece's pointer to the graph's bytes is gone as
    // well.
    files.erase("model.onnx");
    return model;
}

quor::Result<backends::Embeddings, std::string> embed_wordpiece(const backends::BundleFiles& files,
                                                               const std::vector<std::string>& texts) {
    // The model lives for this call only, so each call builds the session again. To embed several
    // lists, load a WordPieceModel once and use the other overload.
    auto model = QUOR_TRY(make_wordpiece(files, 0));
    return embed_wordpiece(model, texts);
}

quor::Result<backends::Embeddings, std::string> embed_wordpiece(WordPieceModel& model,
                                                               const std::vector<std::string>& texts) {
    const auto& tokenizer = model.tokenizer;
    backends::Embeddings out;
    for (std::size_t first = 0; first < texts.size(); first += batch_inputs) {
        const std::size_t rows = std::min(batch_inputs, texts.size() - first);
        std::vector<std::vector<std::uint32_t>> encoded;
        std::vector<const std::vector<std::uint32_t>*> batch;
        std::size_t padded = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            encoded.push_back(tokenizer.encode(texts[first + r]));
            // Counts the encoded ids of each text; padding is not included.
            out.tokens += encoded.back().size();
            padded = std::max(padded, encoded.back().size());
        }
        // Pointers are taken only once encoded is complete: a push_back that reallocates would
        // leave earlier ones dangling.
        for (const auto& e : encoded) batch.push_back(&e);
        auto& s = model.session.session;
        auto run = QUOR_TRY(s.run_first_output(tensors(s, batch, padded, tokenizer.pad_id())));
        auto vectors = QUOR_TRY(reduce_batch(run, encoded, padded, model.pooling));
        // Batches and the rows within them follow the request, so appending keeps vector i with
        // text i.
        for (auto& v : vectors) out.vectors.push_back(std::move(v));
    }
    return out;
}

quor::Result<backends::Embeddings, std::string> embed_export(backends::BundleFiles& files,
                                                            const std::vector<std::string>& texts) {
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : files) paths.push_back(path);
    const HfLayout layout = QUOR_TRY(hf_export::hf_layout(paths));

    const auto* tokenizer_json = QUOR_TRY(bundle_file(files, layout.tokenizer));
    std::optional<std::span<const std::uint8_t>> config;
    // config is a view of bytes still held in files, not a copy.
    if (layout.tokenizer_config) config = *QUOR_TRY(bundle_file(files, *layout.tokenizer_config));
    const HfTokenizer tokenizer = QUOR_TRY(HfTokenizer::from_bytes(*tokenizer_json, config));

    std::vector<ort::ExternalFile> external;
    for (const auto& [path, name] : layout.external_data) {
        // Extracting the node hands its buffer over without copying the weights. The deque never
        // relocates existing elements when it grows at the back, so references to earlier buffers
        // stay valid. From here on files lacks these entries, even if a later step fails.
        auto node = files.extract(path);
        if (node.empty()) return quor::Err("bundle lacks " + path);
        auto& held = held_weights->emplace_back(std::move(node.mapped()));
        external.push_back({name, held});
    }
    // Points into files, so it must not be used after the erase below.
    const auto* graph = QUOR_TRY(bundle_file(files, layout.graph));
    auto s = QUOR_TRY(session(*graph, external));
    files.erase(layout.graph);  // the session holds its own copy

    backends::Embeddings out;
    std::vector<std::vector<std::uint32_t>> encoded;
    // counts, encoded, slots and texts share one index, the text's position in the request; the
    // groups are made of these positions.
    std::vector<std::uint64_t> counts;
    for (const auto& text : texts) {
        encoded.push_back(QUOR_TRY(tokenizer.encode(text)));
        counts.push_back(encoded.back().size());
        out.tokens += encoded.back().size();
    }
    std::vector<std::optional<std::vector<float>>> slots(texts.size());
    for (const auto& group : hf_export::length_groups(counts, group_inputs, group_tokens))
        QUOR_TRY(run_group(s.session, group, encoded, tokenizer.pad_id(), slots));
    for (auto& slot : slots) {
        // A position that no group covered is reported as an error; skipping it would shift every
        // later vector onto the wrong text.
        if (!slot) return quor::Err(std::string("missing embedding"));
        out.vectors.push_back(std::move(*slot));
    }
    return out;
}

}  // namespace onnx
