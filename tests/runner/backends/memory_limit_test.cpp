// Loading and running models under a data limit, as the agent starts the
// runner: whatever the limit, the work ends in its result or in
// std::bad_alloc, which the runner answers as out of memory; the process never
// ends in a destructor that needed memory of its own, as freeing a tokenizer
// document the usual way does.
//
// The limits rise from the data in use, one step at a time, until the work
// fits. Each limit runs in a child forked from this process, which never
// starts the pool's workers (they would be missing in a child).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/backends/hf_tokenizer/hf_tokenizer.h"
#include "runner/backends/kernels.h"
#include "runner/backends/transcriber.h"
#include "test_support.h"
#include "tests/runner/backends/limit_sweep.h"

namespace backends {
namespace {

using nlohmann::json;

using test_data_limit::expect_an_answer_under_every_limit;

constexpr std::size_t max_room_bytes = std::size_t{256} << 20;

// As many words as many a real tokenizer has: freeing its document the usual
// way takes about a megabyte.
constexpr std::size_t vocabulary_words = 32000;

class MemoryLimit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<testing::TempDir>();
        ASSERT_TRUE(testing::run_tool("make_whisper.py", {json::array({{{"out", bundle().string()}, {"seed", 4}}}).dump()}));
        // Words the model never writes lengthen the vocabulary. They are
        // spliced into the text, so that this process's heap keeps no free
        // room that the children could use without reaching their limits.
        const auto path = bundle() / "tokenizer.json";
        const FileBytes bytes = testing::read_dir(bundle()).at("tokenizer.json");
        std::string text(bytes.begin(), bytes.end());
        const std::size_t vocab = text.find("\"vocab\": {");
        ASSERT_NE(vocab, std::string::npos);
        std::string words;
        words.reserve(vocabulary_words * 20);
        for (std::size_t i = 0; i < vocabulary_words; ++i) {
            char word[32];
            std::snprintf(word, sizeof word, "\"w%zu\": %zu, ", i, 100000 + i);
            words += word;
        }
        text.insert(vocab + std::strlen("\"vocab\": {"), words);
        testing::write_file(path, text);
        // No worker threads: their stacks would count against the limits too.
        tensor::set_threads(1);
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers' own mappings do not fit a data limit";
#endif
    }
    static std::filesystem::path bundle() { return dir_->path() / "speech"; }

    static inline std::unique_ptr<testing::TempDir> dir_;
};

// The speech job from its files to the transcript of a tenth of a second.
TEST_F(MemoryLimit, SpeechJobEndsInAnAnswer) {
    const BundleFiles files = testing::read_dir(bundle());
    std::vector<float> samples(1600);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.17f * static_cast<float>(i));
    expect_an_answer_under_every_limit(
        std::size_t{512} << 10, max_room_bytes,
        [&] {
            BundleFiles copy;  // byte by byte through the bundle's allocator would take longer than the job
            for (const auto& [name, bytes] : files) {
                FileBytes& c = copy[name];
                c.resize(bytes.size());
                std::memcpy(c.data(), bytes.data(), bytes.size());
            }
            return copy;
        },
        [&](BundleFiles& taken) {
            auto t = transcriber::Transcriber::load(taken);
            return t && t->transcribe(samples, std::nullopt).ok();
        });
}

// The tokenizer of an embedding job, read from the same tokenizer.json.
TEST_F(MemoryLimit, TokenizerDefinitionEndsInAnAnswer) {
    const BundleFiles files = testing::read_dir(bundle());
    const FileBytes& tokenizer = files.at("tokenizer.json");
    expect_an_answer_under_every_limit(
        std::size_t{1} << 20, max_room_bytes, [] { return 0; }, [&](int) { return HfTokenizer::from_bytes(tokenizer).ok(); });
}

}  // namespace
}  // namespace backends
