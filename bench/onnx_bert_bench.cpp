// BERT embeddings: the built-in tensor runtime's embedder against ONNX Runtime
// running the same weights (the BERT bundle exported by torch), on the same
// texts, in one process. Prints tokens per second of each and their ratio.
//
// usage: onnx_bert_bench [WORK_DIR]
// Makes a BERT-base-shaped bundle and its ONNX export in WORK_DIR (default: a
// folder under /tmp, reused when present). Thread counts are each runtime's
// defaults; run under `taskset -c 0-1` (or 0-7) to compare at 2 (or 8) cores.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runner/accel/accel.h"
#include "runner/backends/embedder.h"
#include "runner/backends/onnx.h"

namespace fs = std::filesystem;

namespace {

bool run(const std::string& cmd) {
    std::printf("+ %s\n", cmd.c_str());
    std::fflush(stdout);
    return std::system(cmd.c_str()) == 0;
}

backends::BundleFiles read_dir(const fs::path& dir) {
    backends::BundleFiles files;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return files;
}

// 64 texts of about 120 ids: words drawn from the bundle's vocabulary.
std::vector<std::string> make_texts(const fs::path& vocab_file) {
    std::ifstream in(vocab_file);
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);)
        if (line.size() > 2 && line[0] != '[' && line[0] != '#') words.push_back(line);
    std::mt19937 rng(42);
    std::vector<std::string> texts;
    for (int t = 0; t < 64; ++t) {
        std::string s;
        for (int w = 0; w < 70; ++w) s += words[rng() % words.size()] + " ";
        texts.push_back(s);
    }
    return texts;
}

template <typename F>
double best_seconds(int rounds, F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quor-onnx-bert-bench";
    const fs::path bert = work / "bert", onnx_dir = work / "onnx";
    const std::string tools = QUOR_SOURCE_DIR "/tests/tools/";
    if (!fs::exists(bert / "model.safetensors") &&
        !run("/usr/bin/python3 " + tools + "make_bert.py '[{\"out\": \"" + bert.string() + "\", \"base\": true}]'"))
        return 1;
    if (!fs::exists(onnx_dir / "model.onnx") &&
        !run("/usr/bin/python3 " + tools + "export_bert_onnx.py " + bert.string() + " " + onnx_dir.string()))
        return 1;
    auto up = accel::init_from_pack(QUOR_ORT_PACK_DIR_BUILD, *accel::ort_pack());
    if (!up) {
        std::fprintf(stderr, "%s\n", up.error().text().c_str());
        return 1;
    }
    const auto texts = make_texts(bert / "vocab.txt");

    auto bert_files = read_dir(bert);
    auto embedder = backends::Embedder::load(bert_files);
    if (!embedder) {
        std::fprintf(stderr, "%s\n", embedder.error().c_str());
        return 1;
    }
    std::uint64_t tokens = 0;
    const double ours = best_seconds(3, [&] {
        auto r = embedder->embed(texts);
        if (r) tokens = r->tokens;
    });
    const auto onnx_files = read_dir(onnx_dir);
    const double ort = best_seconds(3, [&] { std::ignore = onnx::embed_wordpiece(onnx_files, texts); });
    const double ort_session = best_seconds(3, [&] { std::ignore = onnx::session(onnx_files.at("model.onnx"), {}); });

    std::printf("texts %zu, tokens %llu, cpus %u\n", texts.size(), static_cast<unsigned long long>(tokens),
                std::thread::hardware_concurrency());
    std::printf("tensor runtime: %.3f s (%.0f tokens/s)\n", ours, static_cast<double>(tokens) / ours);
    std::printf("onnxruntime:    %.3f s (%.0f tokens/s), of which %.3f s making the session\n", ort,
                static_cast<double>(tokens) / ort, ort_session);
    std::printf("ratio tensor runtime / onnxruntime speed: %.2f (runs alone: %.2f)\n", ort / ours,
                (ort - ort_session) / ours);
    std::fflush(stdout);
    return 0;
}
