// The log-mel front end of the speech transcriber: a Slaney mel filter bank
// for 16 kHz audio and 400-point frames, and the normalised log-mel
// spectrogram of one window of at most 30 s. log_mel spreads the frames over
// the tensor library's worker threads; its result does not depend on their
// number. Both functions are thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace mel {

inline constexpr std::size_t sample_rate = 16000;
inline constexpr std::size_t fft_size = 400;   // 25 ms
inline constexpr std::size_t hop = 160;        // 10 ms
inline constexpr std::size_t bins = 201;       // 0 … 8,000 Hz in 40 Hz steps
inline constexpr std::size_t frame_step = 1500;  // every frame count is a multiple of this

// num_mel_bins rows of 201 weights, row-major.
std::vector<float> mel_filters(std::size_t num_mel_bins);

struct Spectrogram {
    std::vector<float> values;  // num_mel_bins rows of frames values, row-major
    std::size_t frames = 0;
};

// The spectrogram of one window's samples with the filter bank of
// num_mel_bins rows, on up to `workers` threads (0: as many as the tensor
// library uses). Threads that cannot be started leave their frames to the
// others, down to the calling thread alone.
Spectrogram log_mel(std::span<const float> samples, const std::vector<float>& filters, std::size_t num_mel_bins,
                    std::size_t workers = 0);

}  // namespace mel
