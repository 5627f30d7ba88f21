// BERT embeddings: the built-in tensor runtime's embedder against ONNX Runtime
// running the same weights (the BERT bundle exported by torch), on the same
// 64 texts of about 120 tokens, in one process whose environment is cleared as
// quor-core clears a runner's. At each thread count T both sides use T threads
// (ONNX Runtime's intra-op threads), get one warm-up run, and are timed in
// alternation five times; the medians are compared. Loading is not timed on
// either side: our model with its tokenizer, ONNX Runtime's session with its
// tokenizer and pooling settings. Prints the product kernel that ran.
//
// Then each side's peak resident memory at each T, each side alone in a
// process of its own (loading, one pass over the texts).
//
// usage: onnx_bert_bench [--busy N] [--kernel NAME] [--work DIR] [T ...]   (default T: 1 2 4 8)
// --busy N keeps N cores busy with spinning threads during the runs.
// --kernel NAME runs our side on the named product kernels (e.g. avx512f on a
// processor whose default is the matrix unit).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "runner/accel/accel.h"
#include "runner/backends/embedder.h"
#include "runner/backends/gemm.h"
#include "runner/backends/kernels.h"
#include "runner/backends/onnx.h"

namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One side alone: load, embed the texts once with t threads, print the peak
// resident memory in MiB.
int peak_run(const std::string& side, int t, const fs::path& bert, const fs::path& onnx_dir,
             const std::vector<std::string>& texts) {
    if (side == "ours") {
        tensor::set_threads(t);
        auto files = bench::read_dir(bert);
        auto embedder = backends::Embedder::load(files);
        if (!embedder || !embedder->embed(texts)) return 1;
    } else {
        if (!accel::init_from_pack(QUOR_ORT_PACK_DIR_BUILD, *accel::ort_pack())) return 1;
        auto files = bench::read_dir(onnx_dir);
        auto model = onnx::load_wordpiece(files, t);
        if (!model || !onnx::embed_wordpiece(*model, texts)) return 1;
    }
    std::printf("%.0f\n", bench::peak_rss_mib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::clear_environment(argv);
    int busy = 0;
    fs::path work = fs::temp_directory_path() / "quor-onnx-bert-bench";
    std::vector<int> counts;
    std::string peak_side;  // set in the memory runs' own processes
    std::string kernel;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--peak") == 0 && i + 1 < argc) peak_side = argv[++i];
        else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) busy = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) kernel = argv[++i];
        else if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc) work = argv[++i];
        else counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) counts = {1, 2, 4, 8};

    const fs::path bert = work / "bert", onnx_dir = work / "onnx", texts_path = work / "texts.json";
    if (!fs::exists(bert / "model.safetensors"))
        bench::python("tests/tools/make_bert.py",
                      {nlohmann::json::array({{{"out", bert.string()}, {"seed", 1}, {"base", true}}}).dump()});
    if (!fs::exists(onnx_dir / "model.onnx"))
        bench::python("tests/tools/export_bert_onnx.py", {bert.string(), onnx_dir.string()});
    if (!fs::exists(texts_path))
        bench::python("bench/make_texts.py", {(bert / "vocab.txt").string(), "64", "118", texts_path.string()});
    const auto texts = nlohmann::json::parse(bench::read_text(texts_path)).get<std::vector<std::string>>();

    // Before any weights are packed: their layout follows the kernels.
    if (!kernel.empty() && !tensor::use_gemm_kernel(kernel)) {
        std::fprintf(stderr, "unknown or unsupported kernel %s\n", kernel.c_str());
        return 1;
    }
    if (!peak_side.empty()) return peak_run(peak_side, counts.at(0), bert, onnx_dir, texts);

    auto up = accel::init_from_pack(QUOR_ORT_PACK_DIR_BUILD, *accel::ort_pack());
    if (!up) {
        std::fprintf(stderr, "%s\n", up.error().text().c_str());
        return 1;
    }
    auto bert_files = bench::read_dir(bert);
    auto embedder = backends::Embedder::load(bert_files);
    if (!embedder) {
        std::fprintf(stderr, "%s\n", embedder.error().c_str());
        return 1;
    }
    const auto onnx_files = bench::read_dir(onnx_dir);

    std::printf("BERT-base shape, %zu texts, product kernel %s, %u cpus, %d busy, environment cleared\n",
                texts.size(), tensor::gemm_kernel(), std::thread::hardware_concurrency(), busy);
    std::printf("threads  ours tok/s  ORT tok/s  ours/ORT\n");
    bench::Busy spinners(busy);
    for (int t : counts) {
        tensor::set_threads(t);
        auto files = onnx_files;  // loading drops the graph from the files
        auto model = onnx::load_wordpiece(files, t);
        if (!model) {
            std::fprintf(stderr, "%s\n", model.error().c_str());
            return 1;
        }
        std::uint64_t tokens = 0;
        auto ours = [&] {
            auto r = embedder->embed(texts);
            if (!r) std::abort();
            tokens = r->tokens;
        };
        auto ort = [&] {
            if (!onnx::embed_wordpiece(*model, texts)) std::abort();
        };
        ours();  // warm-up: threads start, buffers grow
        ort();
        std::vector<double> ours_s, ort_s;
        for (int round = 0; round < 5; ++round) {
            ours_s.push_back(seconds(ours));
            ort_s.push_back(seconds(ort));
        }
        const double a = static_cast<double>(tokens) / median(ours_s), b = static_cast<double>(tokens) / median(ort_s);
        std::printf("%7d  %10.0f  %9.0f  %8.2f\n", t, a, b, a / b);
        std::fflush(stdout);
    }
    std::printf("threads  ours peak MiB  ORT peak MiB\n");
    // The shell popen starts would see itself as /proc/self/exe: name this program.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int t : counts) {
        auto peak = [&](const char* side) {
            std::string cmd = "'" + self + "' --work '" + work.string() + "' --peak " + side + " " + std::to_string(t);
            if (!kernel.empty()) cmd += " --kernel " + kernel;
            FILE* p = popen(cmd.c_str(), "r");
            double mib = 0;
            if (p == nullptr || std::fscanf(p, "%lf", &mib) != 1) mib = 0;
            if (p != nullptr && pclose(p) != 0) mib = 0;
            return mib;
        };
        const double ours = peak("ours");
        const double ort = peak("ort");
        std::printf("%7d  %13.0f  %12.0f\n", t, ours, ort);
        std::fflush(stdout);
    }
    return 0;
}
