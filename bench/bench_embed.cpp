// Embedding benchmark: a BERT-base-shaped random model (12 layers, hidden 768,
// 12 heads, intermediate 3072, vocabulary 30,522), 64 texts of about 120
// tokens. At each thread count T our backend and the torch reference (same
// weights, T threads) each get one warm-up pass and three timed passes, and
// the medians are compared; the thread counts alternate between the two, so a
// loaded machine slows both alike. Prints tokens per second, ours/torch, and
// the peak resident memory of each side.
//
// usage: bench_embed [--kernel NAME] [T ...]   (default T: 1 2 4 8)
//   --kernel NAME  runs our side on the named product kernels (e.g. avx2+fma on
//                  an AVX-512 processor), as gemm.h names them
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "runner/backends/embedder.h"
#include "runner/backends/gemm.h"
#include "runner/backends/kernels.h"

int main(int argc, char** argv) {
    bench::clear_environment(argv);
    std::vector<int> counts;
    std::string kernel;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) kernel = argv[++i];
        else counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) counts = {1, 2, 4, 8};
    // Before any weights are packed: their layout follows the kernels.
    if (!kernel.empty() && !tensor::use_gemm_kernel(kernel)) {
        std::fprintf(stderr, "unknown or unsupported kernel %s\n", kernel.c_str());
        return 1;
    }
    bench::TempDir dir;
    const auto bundle = dir.path() / "bert-base";
    const auto texts_path = dir.path() / "texts.json";
    bench::python("tests/tools/make_bert.py",
                  {nlohmann::json::array({{{"out", bundle.string()}, {"seed", 1}, {"base", true}}}).dump()});
    bench::python("bench/make_texts.py", {(bundle / "vocab.txt").string(), "64", "118", texts_path.string()});
    const auto texts = nlohmann::json::parse(bench::read_text(texts_path)).get<std::vector<std::string>>();
    const double weights_mib = static_cast<double>(std::filesystem::file_size(bundle / "model.safetensors")) / (1 << 20);

    // Ours: load from the files (the weights are used in place).
    auto files = bench::read_dir(bundle);
    const double before_load = bench::peak_rss_mib();
    auto embedder = backends::Embedder::load(files);
    if (!embedder) {
        std::fprintf(stderr, "load: %s\n", embedder.error().c_str());
        return 1;
    }
    std::printf("embedding benchmark: BERT-base shape, %zu texts, product kernel %s, f32 weights %.0f MiB\n",
                texts.size(), bench::blas_kernel().c_str(), weights_mib);
    std::printf("threads  ours tok/s  torch tok/s  ours/torch  ours peak MiB  torch peak MiB\n");
    for (int threads : counts) {
        tensor::set_threads(threads);
        std::uint64_t tokens = 0;
        std::vector<double> ours_s;
        for (int pass = 0; pass < 4; ++pass) {  // the first pass warms up
            const auto start = std::chrono::steady_clock::now();
            auto result = embedder->embed(texts);
            if (!result) {
                std::fprintf(stderr, "embed: %s\n", result.error().c_str());
                return 1;
            }
            if (pass > 0) ours_s.push_back(bench::seconds_since(start));
            tokens = result->tokens;
        }
        std::sort(ours_s.begin(), ours_s.end());
        const double ours_tps = static_cast<double>(tokens) / ours_s[ours_s.size() / 2];

        const std::string t = std::to_string(threads);
        const auto torch = nlohmann::json::parse(
            bench::python("bench/bert_torch.py", {bundle.string(), texts_path.string(), t},
                          {"OPENBLAS_NUM_THREADS=" + t, "OMP_NUM_THREADS=" + t, "OMP_WAIT_POLICY=PASSIVE"}));
        const double torch_tps = torch["tokens"].get<double>() / torch["seconds"].get<double>();
        std::printf("%7d  %10.0f  %11.0f  %10.2f  %13.0f  %14.0f\n", threads, ours_tps, torch_tps,
                    ours_tps / torch_tps, bench::peak_rss_mib(), torch["peak_rss_kb"].get<double>() / 1024.0);
        std::fflush(stdout);
    }
    std::printf("(ours: %.0f MiB resident before the load, which holds the bundle's files)\n", before_load);
    return 0;
}
