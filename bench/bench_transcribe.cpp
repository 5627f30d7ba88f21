// Transcription benchmark: a base-sized random Whisper-type model (d_model
// 512, 6 encoder and 6 decoder layers, 8 heads, vocabulary 51,865, 80 mel
// bins) on 30 s of audio, decoding driven to its full step budget (the
// end-of-text token is suppressed). Prints the real-time factor, encoder time,
// per-token decoder time and peak memory for our backend and for the torch
// reference on the same weights with the same threads, and the ratios.
//
// usage: bench_transcribe [threads]   (default: 8)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "runner/backends/kernels.h"
#include "runner/backends/mel.h"
#include "runner/backends/transcriber.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    bench::clear_environment(argv);
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    bench::TempDir dir;
    const auto bundle = dir.path() / "whisper-base";
    const auto audio = dir.path() / "audio.raw";
    bench::python("tests/tools/make_whisper.py",
                  {nlohmann::json::array({{{"out", bundle.string()}, {"seed", 1}, {"base", true}},
                                          {{"audio", audio.string()}, {"samples", 480000}}})
                       .dump()});
    suppress_end_of_text(bundle);
    const auto raw = bench::read_text(audio);
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    tensor::set_threads(threads);

    // Whole transcription (spectrogram, encoder, language given, 224 decoder steps).
    auto files = bench::read_dir(bundle);
    auto t = transcriber::Transcriber::load(files);
    if (!t) {
        std::fprintf(stderr, "load: %s\n", t.error().c_str());
        return 1;
    }
    std::ignore = t->transcribe({samples.data(), 16000}, std::string("en"));  // warm-up: threads and buffers
    auto start = std::chrono::steady_clock::now();
    auto result = t->transcribe(samples, std::string("en"));
    const double total_s = bench::seconds_since(start);
    if (!result) {
        std::fprintf(stderr, "transcribe: %s\n", result.error().c_str());
        return 1;
    }

    // Peak memory of the whole transcription, before the parts load a second copy.
    const double peak = bench::peak_rss_mib();

    // The parts: spectrogram, encoder, and the decoder per token.
    auto files2 = bench::read_dir(bundle);
    const auto cfg = backends::parse_whisper_config(files2["config.json"]);
    auto st = tensor::SafeTensors::open(std::move(files2["model.safetensors"]));
    auto model = backends::WhisperModel::load(*cfg, *st);
    start = std::chrono::steady_clock::now();
    const auto spec = mel::log_mel(samples, mel::mel_filters(80), 80);
    const double mel_s = bench::seconds_since(start);
    std::vector<float> mel(80 * 3000);
    for (std::size_t j = 0; j < 80; ++j)
        std::copy_n(spec.values.begin() + static_cast<std::ptrdiff_t>(j * spec.frames), 3000, mel.begin() + j * 3000);
    start = std::chrono::steady_clock::now();
    std::ignore = model->encode(mel, 3000);
    const double encoder_s = bench::seconds_since(start);
    std::vector<std::uint32_t> tokens = {50258, 50259, 50359, 50363};
    start = std::chrono::steady_clock::now();
    for (int step = 0; step < 224; ++step) {
        auto s = model->logits_last(tokens, step == 0);
        tokens.push_back(static_cast<std::uint32_t>(std::max_element(s->begin(), s->end() - 2000) - s->begin()));
    }
    const double token_ms = bench::seconds_since(start) * 1000.0 / 224.0;

    const std::string n = std::to_string(threads);
    const auto torch = nlohmann::json::parse(
        bench::python("bench/whisper_torch.py", {bundle.string(), audio.string(), n},
                      {"OPENBLAS_NUM_THREADS=" + n, "OMP_NUM_THREADS=" + n, "OMP_WAIT_POLICY=PASSIVE"}));
    const double torch_total = torch["mel_s"].get<double>() + torch["encoder_s"].get<double>() + torch["decode_s"].get<double>();
    const double torch_token_ms = torch["decode_s"].get<double>() * 1000.0 / torch["steps"].get<double>();

    std::printf("transcription benchmark: base-sized model, 30 s of audio, 224 decoder steps, %d threads, product kernel %s\n",
                threads, bench::blas_kernel().c_str());
    std::printf("                 ours      torch     torch/ours\n");
    std::printf("  total s     %8.3f   %8.3f   %6.2f (target >= 2)\n", total_s, torch_total, torch_total / total_s);
    std::printf("  real time   %7.1fx   %7.1fx\n", 30.0 / total_s, 30.0 / torch_total);
    std::printf("  log-mel s   %8.3f   %8.3f   %6.2f\n", mel_s, torch["mel_s"].get<double>(), torch["mel_s"].get<double>() / mel_s);
    std::printf("  encoder s   %8.3f   %8.3f   %6.2f\n", encoder_s, torch["encoder_s"].get<double>(),
                torch["encoder_s"].get<double>() / encoder_s);
    std::printf("  ms/token    %8.2f   %8.2f   %6.2f\n", token_ms, torch_token_ms, torch_token_ms / token_ms);
    std::printf("  peak MiB    %8.0f   %8.0f\n", peak, torch["peak_rss_kb"].get<double>() / 1024.0);
    return 0;
}
