// Product kernel benchmark: for the matrix shapes that BERT-base and the
// base-size speech model multiply, each product kernel's GFLOP/s at 1 thread
// and at T threads, against the multiply-add peak of that kernel's own vector
// width, measured in the same run on the same number of threads by a loop of
// independent multiply-adds. A narrower kernel is thus judged on a processor
// that also has wider ones (avx2+fma against the 256-bit peak on an AVX-512
// processor). The products run as the models run them: linear layers against
// packed weights (gemm_packed), attention's two products through gemm_f32.
//
// usage: bench_gemm [--kernel NAME] [T ...]
//   --kernel NAME  only this kernel (default: every kernel this processor runs)
//   T              thread counts beside 1 (default: the processors this process may use;
//                  `bench_gemm 1` measures 1 thread alone)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <sched.h>

#include "runner/backends/gemm.h"
#include "runner/backends/kernels.h"
#include "runner/backends/pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the targets ask of a kernel: its share of its own width's peak at 1 thread.
constexpr double target_avx2 = 0.85, target_other = 0.80;

// ---------------------------------------------------------------- peaks
// Each loop keeps more independent multiply-add chains than the processor
// has latency × units, all in registers, so that only the units' throughput
// bounds it. The factors come from volatile reads: the compiler can neither
// fold nor drop the work.

volatile float one = 1.0f, zero = 0.0f;
constexpr long peak_iterations = 20'000'000;

// Plain C++ vectors of four floats: the portable kernel's multiply, then add.
typedef float float4 __attribute__((vector_size(16)));
double portable_chains(long iterations) {
    const float4 m = float4{} + one, z = float4{} + zero;
    float4 acc[12];
    for (auto& a : acc) a = float4{} + one;
    for (long i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
        for (auto& a : acc) a = a * m + z;
    }
    float4 s{};
    for (auto& a : acc) s += a;
    return static_cast<double>(s[0]) * 1e-30 + 12.0 * 4 * 2 * static_cast<double>(iterations);
}

__attribute__((target("avx2,fma"))) double avx2_chains(long iterations) {
    const __m256 m = _mm256_set1_ps(one), z = _mm256_set1_ps(zero);
    __m256 acc[12];
    for (auto& a : acc) a = _mm256_set1_ps(one);
    for (long i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
        for (auto& a : acc) a = _mm256_fmadd_ps(a, m, z);
    }
    __m256 s = _mm256_setzero_ps();
    for (auto& a : acc) s = _mm256_add_ps(s, a);
    return static_cast<double>(_mm256_cvtss_f32(s)) * 1e-30 + 12.0 * 8 * 2 * static_cast<double>(iterations);
}

__attribute__((target("avx512f"))) double avx512_chains(long iterations) {
    const __m512 m = _mm512_set1_ps(one), z = _mm512_set1_ps(zero);
    __m512 acc[24];
    for (auto& a : acc) a = _mm512_set1_ps(one);
    for (long i = 0; i < iterations; ++i) {
#pragma GCC unroll 24
        for (auto& a : acc) a = _mm512_fmadd_ps(a, m, z);
    }
    __m512 s = _mm512_setzero_ps();
    for (auto& a : acc) s = _mm512_add_ps(s, a);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, s);
    return static_cast<double>(lanes[0]) * 1e-30 + 24.0 * 16 * 2 * static_cast<double>(iterations);
}

using Chains = double (*)(long iterations);

// The vector width a kernel computes with, and the loop that measures its peak.
struct Width {
    const char* name;
    Chains chains;
};

Width width_of(const std::string& kernel) {
    if (kernel == "portable") return {"128-bit multiply, add", portable_chains};
    if (kernel == "avx2+fma") return {"256-bit FMA", avx2_chains};
    // avx512f, and amx-bf16x6 for everything but its products against packed weights.
    return {"512-bit FMA", avx512_chains};
}

// GFLOP/s of `threads` threads each running the chains at once.
double peak_gflops(Chains chains, int threads) {
    std::vector<std::thread> workers;
    std::vector<double> flops(static_cast<std::size_t>(threads));
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { flops[static_cast<std::size_t>(t)] = chains(peak_iterations); });
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double total = 0;
    for (double f : flops) total += f;
    return total / seconds * 1e-9;
}

// The best of a few runs: the clock speeds up over the first one.
double best_peak(Chains chains, int threads) {
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, peak_gflops(chains, threads));
    return best;
}

// ---------------------------------------------------------------- products

struct Shape {
    const char* name;
    std::size_t m, n, k;
    bool packed;  // a linear layer against packed weights; else attention's gemm_f32
    tensor::Trans tb = tensor::Trans::no;
};

// BERT-base on a batch of 512 tokens (4 × 128) and the base-size speech
// model's encoder on a 30 s window (1500 positions); attention products per
// head and block of queries.
const std::vector<Shape> shapes = {
    {"bert query/key/value 512x768 -> 2304", 512, 2304, 768, true},
    {"bert attention out 512x768 -> 768", 512, 768, 768, true},
    {"bert feed-forward in 512x768 -> 3072", 512, 3072, 768, true},
    {"bert feed-forward out 512x3072 -> 768", 512, 768, 3072, true},
    {"bert scores 64x64 . (128x64)T", 64, 128, 64, false, tensor::Trans::yes},
    {"bert context 64x128 . 128x64", 64, 64, 128, false},
    {"speech conv 1500x1536 -> 512", 1500, 512, 1536, true},
    {"speech query 1500x512 -> 512", 1500, 512, 512, true},
    {"speech feed-forward in 1500x512 -> 2048", 1500, 2048, 512, true},
    {"speech feed-forward out 1500x2048 -> 512", 1500, 512, 2048, true},
    {"speech scores 64x64 . (1500x64)T", 64, 1500, 64, false, tensor::Trans::yes},
    {"speech context 64x1500 . 1500x64", 64, 64, 1500, false},
};

std::vector<float> random_floats(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Operands of one shape, made once for every kernel and thread count.
struct Operands {
    std::vector<float> a, b, bias, c;
};

Operands operands_of(const Shape& s) {
    return {random_floats(s.m * s.k, 1), random_floats(s.n * s.k, 2), random_floats(s.n, 3),
            std::vector<float>(s.m * s.n)};
}

// GFLOP/s of one shape on the kernels in use: the best of several rounds,
// each repeating the product for at least 50 ms. Products run in a row,
// as a layer's do; attention's products of many heads run side by side on
// the threads, as the model runs them (one head and block on each).
double product_gflops(const Shape& s, Operands& o, int threads) {
    tensor::set_threads(threads);
    // Packed as the models pack them: after the kernels are chosen.
    const tensor::PackedWeight w = s.packed ? tensor::PackedWeight::copy_of(o.b.data(), s.n, s.k)
                                            : tensor::PackedWeight();
    const std::size_t heads = s.packed ? 1 : static_cast<std::size_t>(threads);
    std::vector<std::vector<float>> c(heads, o.c);
    auto once = [&] {
        if (s.packed) {
            tensor::gemm_packed(s.m, o.a.data(), s.k, w, o.bias.data(), c[0].data(), s.n);
            return;
        }
        tensor::parallel_for(heads, threads, [&](std::size_t h) {
            const std::size_t ldb = s.tb == tensor::Trans::yes ? s.k : s.n;
            tensor::gemm_f32(tensor::Trans::no, s.tb, s.m, s.n, s.k, 1.0f, o.a.data(), s.k, o.b.data(), ldb, 0.0f,
                             c[h].data(), s.n);
        });
    };
    once();
    const double flops = 2.0 * static_cast<double>(s.m * s.n * s.k * heads);
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        long reps = 0;
        const auto start = Clock::now();
        double seconds = 0;
        do {
            once();
            ++reps;
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } while (seconds < 0.05);
        best = std::max(best, flops * static_cast<double>(reps) / seconds * 1e-9);
    }
    return best;
}

int processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

void run_kernel(const std::string& kernel, const std::vector<int>& counts) {
    if (!tensor::use_gemm_kernel(kernel)) {
        std::fprintf(stderr, "bench_gemm: unknown or unsupported kernel %s\n", kernel.c_str());
        std::exit(2);
    }
    const Width width = width_of(kernel);
    std::printf("\nkernel %s, judged against the %s peak\n", tensor::gemm_kernel(), width.name);
    std::vector<double> peaks;
    std::printf("%-44s", "peak GFLOP/s");
    for (int t : counts) {
        peaks.push_back(best_peak(width.chains, t));
        std::printf("  T=%-2d %7.1f       ", t, peaks.back());
    }
    std::printf("\n%-44s", "shape");
    for (int t : counts) std::printf("  T=%-2d GFLOP/s  peak", t);
    std::printf("\n");
    double worst = 1.0;
    for (const Shape& s : shapes) {
        Operands o = operands_of(s);
        std::printf("%-44s", s.name);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const double g = product_gflops(s, o, counts[i]);
            std::printf("  %12.1f %4.0f%%", g, 100.0 * g / peaks[i]);
            if (counts[i] == 1 && s.packed) worst = std::min(worst, g / peaks[i]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const double target = kernel == "avx2+fma" ? target_avx2 : target_other;
    std::printf("lowest share of the peak at 1 thread, linear layers: %.0f%% (target %.0f%%): %s\n", 100.0 * worst,
                100.0 * target, worst >= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    std::vector<int> counts{1};
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (const int t = std::atoi(argv[i]); t >= 1 && t <= 256) {
            given = true;
            if (t != 1) counts.push_back(t);
        } else {
            std::fprintf(stderr, "usage: bench_gemm [--kernel NAME] [T ...]\n");
            return 2;
        }
    }
    if (!given && processors() > 1) counts.push_back(processors());
    std::printf("product kernels against the multiply-add peak of their own vector width; kernels here:");
    for (const auto& k : tensor::gemm_kernels_available()) std::printf(" %s", k.c_str());
    std::printf("\n");
    const std::vector<std::string> kernels = only.empty() ? tensor::gemm_kernels_available()
                                                          : std::vector<std::string>{only};
    for (const auto& k : kernels) run_kernel(k, counts);
    return 0;
}
