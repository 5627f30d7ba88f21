// Embedding benchmark: a BERT-base-shaped random model (12 layers, hidden 768,
// 12 heads, intermediate 3072, vocabulary 30,522), 64 texts of about 120
// tokens, the same thread count for every contender. Prints tokens per second
// of our backend and of the torch reference on the same weights, their ratio,
// and our peak resident memory against the f32 weight size.
//
// usage: bench_embed [threads]   (default: 8)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "runner/backends/embedder.h"
#include "runner/backends/kernels.h"

int main(int argc, char** argv) {
    bench::clear_environment(argv);
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    bench::TempDir dir;
    const auto bundle = dir.path() / "bert-base";
    const auto texts_path = dir.path() / "texts.json";
    bench::python("tests/tools/make_bert.py",
                  {nlohmann::json::array({{{"out", bundle.string()}, {"seed", 1}, {"base", true}}}).dump()});
    bench::python("bench/make_texts.py", {(bundle / "vocab.txt").string(), "64", "118", texts_path.string()});
    const auto texts = nlohmann::json::parse(bench::read_text(texts_path)).get<std::vector<std::string>>();
    const double weights_mib = static_cast<double>(std::filesystem::file_size(bundle / "model.safetensors")) / (1 << 20);

    // Ours: load from the files (the weights are used in place), then embed.
    tensor::set_threads(threads);
    auto files = bench::read_dir(bundle);
    const double before_load = bench::peak_rss_mib();
    auto embedder = backends::Embedder::load(files);
    if (!embedder) {
        std::fprintf(stderr, "load: %s\n", embedder.error().c_str());
        return 1;
    }
    // One warm-up pass (threads start, buffers grow), then the measured pass.
    std::ignore = embedder->embed({texts.begin(), texts.begin() + 32});
    const auto start = std::chrono::steady_clock::now();
    auto result = embedder->embed(texts);
    const double ours_s = bench::seconds_since(start);
    if (!result) {
        std::fprintf(stderr, "embed: %s\n", result.error().c_str());
        return 1;
    }
    const double ours_tps = static_cast<double>(result->tokens) / ours_s;
    const double peak = bench::peak_rss_mib();

    const std::string t = std::to_string(threads);
    const auto torch = nlohmann::json::parse(
        bench::python("bench/bert_torch.py", {bundle.string(), texts_path.string(), t},
                      {"OPENBLAS_NUM_THREADS=" + t, "OMP_NUM_THREADS=" + t, "OMP_WAIT_POLICY=PASSIVE"}));
    const double torch_tps = torch["tokens"].get<double>() / torch["seconds"].get<double>();

    std::printf("embedding benchmark: BERT-base shape, %zu texts, %llu tokens, %d threads, product kernel %s\n",
                texts.size(), static_cast<unsigned long long>(result->tokens), threads, bench::blas_kernel().c_str());
    std::printf("  ours   %9.1f tokens/s\n", ours_tps);
    std::printf("  torch  %9.1f tokens/s\n", torch_tps);
    std::printf("  ratio ours/torch: %.2f (target >= 1.5)\n", ours_tps / torch_tps);
    std::printf("  peak resident memory: %.0f MiB (%.0f MiB before the load, which holds the bundle's files);\n"
                "  f32 weights %.0f MiB; peak / weights = %.2f\n",
                peak, before_load, weights_mib, peak / weights_mib);
    std::printf("  torch peak resident memory: %.0f MiB\n", torch["peak_rss_kb"].get<double>() / 1024.0);
    return 0;
}
