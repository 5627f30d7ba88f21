// The log-mel front end against the numpy reference of tests/tools/mel_ref.py.
#include "runner/backends/mel.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tests/runner/data_limit.h"

namespace mel {
namespace {

using nlohmann::json;

using backends::testing::read_f32;
using backends::testing::write_f32;

// A tone with a chirp and some noise, at about speech level.
std::vector<float> audio(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * (200 + 300 * t) * t)) +
               noise(rng);
    }
    return v;
}

TEST(Mel, FilterBankMatchesTheReference) {
    backends::testing::TempDir dir;
    json jobs = json::array();
    for (int n : {80, 128}) jobs.push_back({{"n_mels", n}, {"filters_out", (dir.path() / std::to_string(n)).string()}});
    ASSERT_TRUE(backends::testing::run_tool("mel_ref.py", {jobs.dump()}));
    for (std::size_t n : {80u, 128u}) {
        const auto f = mel_filters(n);
        EXPECT_EQ(f.size(), n * 201);
        EXPECT_EQ(f[0], 0.0f);
        EXPECT_GE(*std::min_element(f.begin(), f.end()), 0.0f);
        const auto want = read_f32(dir.path() / std::to_string(n));
        ASSERT_EQ(want.size(), f.size());
        for (std::size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], want[i], 1e-7f * std::max(1.0f, want[i])) << i;
    }
    EXPECT_TRUE(mel_filters(0).empty());
}

TEST(Mel, FrameCounts) {
    const auto filters = mel_filters(8);
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 1500},       {100, 1500},     {159, 1500},     {160, 3000},     {239999, 3000},
        {240000, 3000},  {240159, 3000},  {240160, 4500},  {479999, 4500},  {480000, 4500},
    };
    for (const auto& [samples, frames] : cases) {
        const std::vector<float> x(samples, 0.0f);
        EXPECT_EQ(log_mel(x, filters, 8, 2).frames, frames) << samples;
    }
}

TEST(Mel, SilenceIsTheFloor) {
    const auto filters = mel_filters(80);
    const std::vector<float> zeros(480000, 0.0f);
    const auto s = log_mel(zeros, filters, 80);
    EXPECT_EQ(s.frames, 4500u);
    EXPECT_EQ(s.values.size(), 80u * 4500u);
    for (float v : s.values) ASSERT_EQ(v, -1.5f);
}

TEST(Mel, SpectrogramMatchesTheReferenceForAnyThreadCount) {
    backends::testing::TempDir dir;
    const std::size_t lengths[] = {15, 100, 16015, 240160, 480000};
    json jobs = json::array();
    for (std::size_t n : lengths) {
        write_f32(dir.path() / ("in" + std::to_string(n)), audio(n, static_cast<unsigned>(n)));
        jobs.push_back({{"n_mels", 80},
                        {"samples", (dir.path() / ("in" + std::to_string(n))).string()},
                        {"out", (dir.path() / ("out" + std::to_string(n))).string()}});
    }
    ASSERT_TRUE(backends::testing::run_tool("mel_ref.py", {jobs.dump()}));
    const auto filters = mel_filters(80);
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        const auto x = audio(n, static_cast<unsigned>(n));
        const auto two = log_mel(x, filters, 80, 2);
        const auto twelve = log_mel(x, filters, 80, 12);
        EXPECT_EQ(two.values, twelve.values);
        const auto want = read_f32(dir.path() / ("out" + std::to_string(n)));
        ASSERT_EQ(want.size(), two.values.size());
        float worst = 0.0f;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(two.values[i] - want[i]));
        EXPECT_LE(worst, 1e-4f);
        // The largest output is exactly the largest log value / 4 + 1, and nothing is below it by more than 2.
        const float top = *std::max_element(two.values.begin(), two.values.end());
        EXPECT_GE(*std::min_element(two.values.begin(), two.values.end()), top - 2.0f);
    }
}

using test_data_limit::data_in_use;

// Thread stacks count against the data limit a job runs under: with room for
// the spectrogram and one more stack, the first worker starts and the next
// cannot. The spectrogram is still whole, computed on the threads there are.
// In a fresh process, where the pool has no workers yet.
TEST(Mel, ThreadsThatCannotStartLeaveTheSpectrogramWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings do not fit a data limit";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's own mappings do not fit a data limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        const auto filters = mel_filters(80);
        const auto x = audio(16000, 7);
        const auto alone = log_mel(x, filters, 80, 1);  // on this thread: no worker started
        pthread_attr_t attr;
        std::size_t stack = 0;
        if (::pthread_getattr_default_np(&attr) != 0 || ::pthread_attr_getstacksize(&attr, &stack) != 0) std::_Exit(2);
        // The window's buffers take about 3.5 MiB.
        const std::size_t room = (std::size_t{4} << 20) + stack + stack / 2;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = data_in_use() + room;
        if (::setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(3);
        const auto spread = log_mel(x, filters, 80, 8);
        std::_Exit(spread.values == alone.values && spread.frames == alone.frames ? 0 : 4);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace mel
