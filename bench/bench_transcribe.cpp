// Transcription benchmark: a base-sized random Whisper-type model (d_model
// 512, 6 encoder and 6 decoder layers, 8 heads, vocabulary 51,865, 80 mel
// bins) on 30 s of audio, decoding driven to its full step budget (the
// end-of-text token is suppressed). For each thread count, our backend and
// the torch reference on the same weights run one after the other (each in a
// process of its own, with the same warm-up: one encoder pass and four
// decoder steps), so a loaded machine hurts both alike. Prints the real-time
// factors, torch/ours, the parts (log-mel, encoder, decoder per token), peak
// memory per side and the product kernel, against the targets. Our total is
// a job's first window: the bundle loaded, then one transcription; the same
// window run again on the loaded model is printed beside it ("warm"). A
// decoder step reads its weights once; where the memory, not the arithmetic,
// bounds it, the step is measured against the time to read what it reads
// (the decoder layers' weights, the audio's keys and values in every layer,
// the vocabulary as the first pass of its scan reads it) at the memory
// bandwidth measured with the same threads in the same run.
//
// usage: bench_transcribe [--busy N] [--rounds R] [--kernel NAME] [T ...]   (default T: 1 2 4 8, R: 1)
//   --busy N       keeps N cores busy with spinning threads during the runs
//   --rounds R     runs each side R times per thread count and reports the median
//   --kernel NAME  runs our side on the named product kernels (e.g. avx2+fma on
//                  an AVX-512 processor), as gemm.h names them
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "runner/backends/gemm.h"
#include "runner/backends/kernels.h"
#include "runner/backends/mel.h"
#include "runner/backends/transcriber.h"

namespace {

constexpr double audio_seconds = 30.0;
constexpr int decoder_steps = 224;
// The targets: real time at 1 thread and at 8, torch/ours at 8.
constexpr double target_rt_1 = 4.0, target_rt_8 = 25.0, target_torch_8 = 6.0;
// A decoder step bounded by the memory: at most this many times its read bound.
constexpr double target_step_bound = 1.25;

// Bytes a decoder step reads: per layer the f32 weights of self-attention
// (query, key, value, output), of cross-attention (query, output; its keys
// and values of the audio are computed once per window) and of the
// feed-forward block, and the audio's keys and values; then the vocabulary
// in bfloat16 for the first pass of the scan.
double decoder_step_bytes(const backends::WhisperConfig& cfg, std::size_t ffn) {
    const double d = static_cast<double>(cfg.d_model), layers = static_cast<double>(cfg.decoder_layers);
    const double weights = (6.0 * d * d + 2.0 * d * static_cast<double>(ffn)) * sizeof(float);
    const double audio = 2.0 * static_cast<double>(cfg.max_source_positions) * d * sizeof(float);
    return layers * (weights + audio) + 2.0 * static_cast<double>(cfg.vocab_size) * d;
}

// Sums n floats with independent vector sums, so that only the memory bounds it.
__attribute__((target("avx2"))) float read_all(const float* p, std::size_t n) {
    __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (std::size_t i = 0; i + 32 <= n; i += 32)
        for (int j = 0; j < 4; ++j) s[j] = _mm256_add_ps(s[j], _mm256_loadu_ps(p + i + 8 * j));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(s[0], s[1]), _mm256_add_ps(s[2], s[3])));
    return lanes[0];
}

// The memory bandwidth `threads` threads reach reading 1 GiB (far beyond the
// caches), each its own part: the best of three passes, in bytes per second.
double read_bandwidth(int threads) {
    const std::size_t n = (std::size_t{1} << 30) / sizeof(float);
    std::vector<float> data(n, 1.0f);
    double best = 0;
    std::atomic<float> sink{0.0f};
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<std::thread> readers;
        const auto start = std::chrono::steady_clock::now();
        const std::size_t part = n / static_cast<std::size_t>(threads);
        for (int t = 0; t < threads; ++t)
            readers.emplace_back([&, t] { sink = sink + read_all(data.data() + static_cast<std::size_t>(t) * part, part); });
        for (auto& r : readers) r.join();
        best = std::max(best, static_cast<double>(part * static_cast<std::size_t>(threads) * sizeof(float)) /
                                  bench::seconds_since(start));
    }
    return best;
}

// Suppresses <|endoftext|> in the bundle's config.json so that every window
// decodes its full step budget.
void suppress_end_of_text(const std::filesystem::path& bundle) {
    auto tok = nlohmann::json::parse(bench::read_text(bundle / "tokenizer.json"));
    auto cfg = nlohmann::json::parse(bench::read_text(bundle / "config.json"));
    for (const auto& t : tok["added_tokens"])
        if (t["content"] == "<|endoftext|>") cfg["suppress_tokens"].push_back(t["id"]);
    std::FILE* f = std::fopen((bundle / "config.json").c_str(), "w");
    std::fputs(cfg.dump().c_str(), f);
    std::fclose(f);
}

std::vector<float> read_samples(const std::filesystem::path& audio) {
    const auto raw = bench::read_text(audio);
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

// Starts the kernel's count of this process's peak resident memory afresh.
bool reset_peak_rss() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Peak resident memory since reset_peak_rss, in MiB.
double peak_rss_since_reset_mib() {
    const std::string status = bench::read_text("/proc/self/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? bench::peak_rss_mib() : std::atof(status.c_str() + at + 6) / 1024.0;
}

// Our side, in a process of its own: the parts on a model of their own
// (after the warm-up), then the whole transcription through the product's
// Transcriber; prints one JSON line.
int run_ours(const std::filesystem::path& bundle, const std::filesystem::path& audio, int threads,
             const std::string& kernel) {
    // Before any weights are packed: their layout follows the kernels.
    if (!kernel.empty() && !tensor::use_gemm_kernel(kernel)) {
        std::fprintf(stderr, "unknown or unsupported kernel %s\n", kernel.c_str());
        return 1;
    }
    tensor::set_threads(threads);
    const auto samples = read_samples(audio);
    nlohmann::json out;
    {
        auto files = bench::read_dir(bundle);
        const auto cfg = backends::parse_whisper_config(files["config.json"]);
        auto st = tensor::SafeTensors::open(std::move(files["model.safetensors"]));
        auto model = backends::WhisperModel::load(*cfg, *st);
        if (!cfg || !st || !model) return 1;
        const auto fc1 = st->entries().find("model.decoder.layers.0.fc1.weight");
        if (fc1 == st->entries().end()) return 1;
        out["step_mb"] = decoder_step_bytes(*cfg, fc1->second.shape.at(0)) / 1e6;
        const auto filters = mel::mel_filters(80);
        auto window = [&](const mel::Spectrogram& spec) {
            std::vector<float> mel(80 * 3000);
            for (std::size_t j = 0; j < 80; ++j)
                std::copy_n(spec.values.begin() + static_cast<std::ptrdiff_t>(j * spec.frames), 3000,
                            mel.begin() + static_cast<std::ptrdiff_t>(j * 3000));
            return mel;
        };
        const std::vector<std::uint32_t> prompt = {50258, 50259, 50359, 50363};
        // Warm-up, as the torch side gets: one encoder pass and four decoder steps.
        std::ignore = model->encode(window(mel::log_mel(samples, filters, 80, static_cast<std::size_t>(threads))), 3000);
        // The product's greedy choice, the last 2000 ids (special tokens) banned.
        std::vector<std::uint32_t> banned;
        for (std::size_t id = cfg->vocab_size - 2000; id < cfg->vocab_size; ++id)
            banned.push_back(static_cast<std::uint32_t>(id));
        std::vector<std::uint32_t> tokens = prompt;
        for (int step = 0; step < 4; ++step) tokens.push_back(*model->next_token(tokens, step == 0, banned));
        auto start = std::chrono::steady_clock::now();
        const auto spec = mel::log_mel(samples, filters, 80, static_cast<std::size_t>(threads));
        out["mel_s"] = bench::seconds_since(start);
        const auto mel = window(spec);
        start = std::chrono::steady_clock::now();
        std::ignore = model->encode(mel, 3000);
        out["encoder_s"] = bench::seconds_since(start);
        tokens = prompt;
        start = std::chrono::steady_clock::now();
        for (int step = 0; step < decoder_steps; ++step) tokens.push_back(*model->next_token(tokens, step == 0, banned));
        out["token_ms"] = bench::seconds_since(start) * 1000.0 / decoder_steps;
    }
    // The whole transcription (spectrogram, encoder, language given, 224 decoder steps),
    // with the peak memory counted from here: loading the bundle, the model and the run.
    const bool peak_reset = reset_peak_rss();
    auto files = bench::read_dir(bundle);
    auto t = transcriber::Transcriber::load(files);
    if (!t) {
        std::fprintf(stderr, "load: %s\n", t.error().c_str());
        return 1;
    }
    // The job's first window (fresh buffers and caches), then the same window
    // again on the loaded model.
    for (const char* key : {"total_s", "warm_s"}) {
        const auto start = std::chrono::steady_clock::now();
        auto result = t->transcribe(samples, std::string("en"));
        out[key] = bench::seconds_since(start);
        if (!result) {
            std::fprintf(stderr, "transcribe: %s\n", result.error().c_str());
            return 1;
        }
    }
    out["peak_mib"] = peak_reset ? peak_rss_since_reset_mib() : bench::peak_rss_mib();
    // Last: its gigabyte of fresh memory disturbs nothing timed.
    out["bandwidth_gbs"] = read_bandwidth(threads) / 1e9;
    out["kernel"] = tensor::gemm_kernel();
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

// Runs this program's own side in a child process (empty environment, as the
// product's runner has) and parses its JSON line.
nlohmann::json ours_in_child(const std::filesystem::path& bundle, const std::filesystem::path& audio, int threads,
                             const std::string& kernel) {
    const std::string cmd = "env -i /proc/" + std::to_string(::getpid()) + "/exe --ours '" + bundle.string() + "' '" +
                            audio.string() + "' " + std::to_string(threads) + " '" + kernel + "'";
    return nlohmann::json::parse(bench::output_of(cmd));
}

// The run whose total is the median of the rounds.
nlohmann::json median(std::vector<nlohmann::json> runs, const char* total) {
    std::sort(runs.begin(), runs.end(),
              [&](const nlohmann::json& a, const nlohmann::json& b) { return a[total].get<double>() < b[total].get<double>(); });
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--ours") == 0) return run_ours(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    bench::clear_environment(argv);
    int busy = 0, rounds = 1;
    std::string kernel;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) busy = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) kernel = argv[++i];
        else counts.push_back(std::max(1, std::atoi(argv[i])));
    }
    if (counts.empty()) counts = {1, 2, 4, 8};

    bench::TempDir dir;
    const auto bundle = dir.path() / "whisper-base";
    const auto audio = dir.path() / "audio.raw";
    bench::python("tests/tools/make_whisper.py",
                  {nlohmann::json::array({{{"out", bundle.string()}, {"seed", 1}, {"base", true}},
                                          {{"audio", audio.string()}, {"samples", 480000}}})
                       .dump()});
    suppress_end_of_text(bundle);

    std::printf("transcription benchmark: base-sized model, 30 s of audio, %d decoder steps, %u cpus, %d busy, "
                "environment cleared, median of %d\n",
                decoder_steps, std::thread::hardware_concurrency(), busy, rounds);
    std::printf("targets: >= %.0fx real time at 1 thread; >= %.0fx real time and torch/ours >= %.0f at 8 threads\n",
                target_rt_1, target_rt_8, target_torch_8);
    std::printf("a decoder step's read bound: the bytes it reads at the memory bandwidth of its threads (step/bound: "
                "1.00 is the memory's limit)\n");
    std::printf(" T  kernel    | total s: ours  torch  torch/ours | x real time: ours  warm  torch | log-mel s: ours  torch"
                " | encoder s: ours  torch | ms/token: ours  torch | step MB  GB/s  bound ms  step/bound"
                " | peak MiB: ours  torch\n");
    std::fflush(stdout);
    bench::Busy spinners(busy);
    std::map<int, double> totals;
    for (int t : counts) {
        std::vector<nlohmann::json> ours_runs, torch_runs;
        const std::string n = std::to_string(t);
        for (int r = 0; r < rounds; ++r) {
            ours_runs.push_back(ours_in_child(bundle, audio, t, kernel));
            auto torch = nlohmann::json::parse(
                bench::python("bench/whisper_torch.py", {bundle.string(), audio.string(), n},
                              {"OPENBLAS_NUM_THREADS=" + n, "OMP_NUM_THREADS=" + n, "OMP_WAIT_POLICY=PASSIVE"}));
            torch["total_s"] = torch["mel_s"].get<double>() + torch["encoder_s"].get<double>() +
                               torch["decode_s"].get<double>();
            torch_runs.push_back(torch);
        }
        const auto ours = median(ours_runs, "total_s");
        const auto torch = median(torch_runs, "total_s");
        const double total = ours["total_s"].get<double>(), torch_total = torch["total_s"].get<double>();
        const double rt = audio_seconds / total;
        const double bound_ms = ours["step_mb"].get<double>() / ours["bandwidth_gbs"].get<double>();
        totals[t] = total;
        std::string verdict;
        if (t == 1) verdict = rt >= target_rt_1 ? "  (1-thread target met)" : "  (1-thread target missed)";
        if (t == 8) {
            verdict = rt >= target_rt_8 && torch_total / total >= target_torch_8 ? "  (8-thread targets met)"
                                                                                  : "  (8-thread targets missed)";
            // Where the memory bounds the decoder, its step is held to that bound instead.
            if (ours["token_ms"].get<double>() <= target_step_bound * bound_ms)
                verdict += " (decoder step within " + std::to_string(target_step_bound).substr(0, 4) + "x its read bound)";
        }
        std::printf("%2d  %-9s |    %6.3f %6.3f  %6.2f     |     %6.1f %5.1f %6.1f    |   %6.3f %6.3f   |   %6.3f %6.3f"
                    "   |   %6.2f %6.2f  |  %5.0f %6.1f  %7.2f  %6.2f    |    %5.0f %5.0f%s\n",
                    t, ours["kernel"].get<std::string>().c_str(), total, torch_total, torch_total / total, rt,
                    audio_seconds / ours["warm_s"].get<double>(), audio_seconds / torch_total, ours["mel_s"].get<double>(), torch["mel_s"].get<double>(),
                    ours["encoder_s"].get<double>(), torch["encoder_s"].get<double>(), ours["token_ms"].get<double>(),
                    torch["decode_s"].get<double>() * 1000.0 / torch["steps"].get<double>(), ours["step_mb"].get<double>(),
                    ours["bandwidth_gbs"].get<double>(), bound_ms, ours["token_ms"].get<double>() / bound_ms,
                    ours["peak_mib"].get<double>(), torch["peak_rss_kb"].get<double>() / 1024.0, verdict.c_str());
        std::fflush(stdout);
    }
    if (totals.contains(4) && totals.contains(8))
        std::printf("8 threads against 4: %.2fx as fast (target: faster)\n", totals[4] / totals[8]);
    return 0;
}
