#include "runner/backends/mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "proto/check.h"
#include "runner/backends/gemm.h"
#include "runner/backends/pool.h"

namespace mel {
namespace {

// Mel bins whose energies one pass over a frame's power spectrum computes.
constexpr std::size_t max_mel_bins_per_pass = 128;

// The transform's tables, built once per window and shared read-only: the
// real transform as rows of a matrix (row k: cos 2π·t·k/400 over t < 400, row
// bins + k: sin), and the periodic Hann window.
struct Tables {
    std::vector<float> basis, hann;

    Tables() : basis(2 * bins * fft_size), hann(fft_size) {
        for (std::size_t t = 0; t < fft_size; ++t)
            hann[t] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(t) / fft_size)));
        for (std::size_t k = 0; k < bins; ++k)
            for (std::size_t t = 0; t < fft_size; ++t) {
                // Reduce t·k modulo 400 first so every angle is exact.
                const double angle = 2.0 * std::numbers::pi * double((t * k) % fft_size) / fft_size;
                basis[k * fft_size + t] = static_cast<float>(std::cos(angle));
                basis[(bins + k) * fft_size + t] = static_cast<float>(std::sin(angle));
            }
    }
};

// log10 of the mel energies of frame i, written at out[j × frames + i].
void frame_energies(const Tables& tb, std::span<const float> padded, std::size_t i, const std::vector<float>& filters,
                    std::size_t num_mel_bins, std::size_t frames, float* out) {
    float x[fft_size];
    const std::size_t start = i * hop;
    for (std::size_t t = 0; t < fft_size; ++t) {
        const std::size_t at = start + t;
        x[t] = (at < padded.size() ? padded[at] : 0.0f) * tb.hann[t];
    }
    // Real and imaginary parts (the latter's sign does not matter for the power).
    float spectrum[2 * bins] = {};
    tensor::dot_rows(x, tb.basis.data(), fft_size, 2 * bins, fft_size, 1.0f, spectrum);
    // A real frame's bins k and 400 − k are conjugates: the two-sided power is twice
    // the one-sided power, except at 0 Hz and at 8,000 Hz.
    float power[bins];
    for (std::size_t k = 0; k < bins; ++k) {
        const float re = spectrum[k], im = spectrum[bins + k];
        const float p = re * re + im * im;
        power[k] = (k == 0 || k == bins - 1) ? p : p + p;
    }
    float energy[max_mel_bins_per_pass];
    for (std::size_t j0 = 0; j0 < num_mel_bins; j0 += max_mel_bins_per_pass) {
        const std::size_t count = std::min(max_mel_bins_per_pass, num_mel_bins - j0);
        std::fill_n(energy, count, 0.0f);
        tensor::dot_rows(power, &filters[j0 * bins], bins, count, bins, 1.0f, energy);
        for (std::size_t j = 0; j < count; ++j) out[(j0 + j) * frames + i] = std::log10(std::max(energy[j], 1e-10f));
    }
}

}  // namespace

std::vector<float> mel_filters(std::size_t num_mel_bins) {
    // Slaney mel scale: linear below 1,000 Hz, logarithmic above; f_max = 8,000 Hz.
    const double mel_max = 45.245640471924965, linear_hz_per_mel = 66.66666666666667;
    const double mel_1khz = 14.999999999999998, log_step = 0.06875177742094912;
    std::vector<double> hz(num_mel_bins + 2);
    for (std::size_t i = 0; i < hz.size(); ++i) {
        const double m = double(i) * mel_max / double(num_mel_bins + 1);
        hz[i] = m < mel_1khz ? m * linear_hz_per_mel : 1000.0 * std::exp((m - mel_1khz) * log_step);
    }
    std::vector<float> out(num_mel_bins * bins);
    for (std::size_t j = 0; j < num_mel_bins; ++j) {
        const double lower = hz[j], centre = hz[j + 1], upper = hz[j + 2];
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = k == bins - 1 ? 8000.0 : double(k) * 8000.0 / 200.0;
            const double rising = (f - lower) / (centre - lower), falling = (upper - f) / (upper - centre);
            double w = std::isnan(rising) ? falling : std::isnan(falling) ? rising : std::min(rising, falling);
            w = std::isnan(w) ? 0.0 : std::max(w, 0.0);
            out[j * bins + k] = static_cast<float>(w * 2.0 / (upper - lower));  // Slaney area normalisation
        }
    }
    return out;
}

Spectrogram log_mel(std::span<const float> samples, const std::vector<float>& filters, std::size_t num_mel_bins,
                    std::size_t workers) {
    QUOR_CHECK(filters.size() == num_mel_bins * bins);
    // Frames: one per hop, rounded up to a multiple of 1,500, plus 1,500 more.
    std::size_t frames = samples.size() / hop;
    frames = (frames + frame_step - 1) / frame_step * frame_step + frame_step;
    std::vector<float> padded(frames * hop, 0.0f);
    std::copy_n(samples.begin(), std::min(samples.size(), padded.size()), padded.begin());
    const Tables tables;

    Spectrogram out;
    out.frames = frames;
    out.values.assign(num_mel_bins * frames, 0.0f);
    // Each frame goes into its own places. The pool runs the frames on fewer
    // threads, down to this one, when no more can be started.
    const int threads = workers == 0 ? tensor::threads() : static_cast<int>(std::min<std::size_t>(workers, 256));
    tensor::parallel_for(frames, threads, [&](std::size_t i) {
        frame_energies(tables, padded, i, filters, num_mel_bins, frames, out.values.data());
    });

    // Floor at 8 below the window's largest value, then scale into about [-1, 1].
    float max = -std::numeric_limits<float>::infinity();
    for (float v : out.values) max = std::max(max, v);
    const float floor = out.values.empty() ? -8.0f : max - 8.0f;
    for (float& v : out.values) v = std::max(v, floor) / 4.0f + 1.0f;
    return out;
}

}  // namespace mel
