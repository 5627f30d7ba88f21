// The runner client and the confined start with the built quor-runner, on a
// small BERT bundle signed by the test operator (runner_bundle.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runner_client.h"

namespace quor_core {

// Drives the built runner executable end to end. Suite setup has a Python script fill a temporary
// directory, and embed() turns its keyset, manifest, hash and batch files into one request for
// runner_client::run_blocking, once with a manifest that is accepted and once with one that is
// refused. The last test goes around the client and spawns the runner's probe directly to read its
// report on its own confinement. The tests share the directory through a static path, so setup has
// to come first.
void PrintTo(const RunError& e, std::ostream* os) { *os << e.text(); }

namespace {

namespace fs = std::filesystem;
const fs::path runner = QUOR_RUNNER_EXE;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    const auto s = slurp(p);
    return {s.begin(), s.end()};
}

class RealRunner : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writable array, because mkdtemp replaces the X's in place with the name it created.
        char tmpl[] = "/tmp/quor-runner-client-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string cmd = "/usr/bin/python3 " QUOR_SOURCE_DIR "/tests/core/runner_bundle.py " + dir_.string() +
                                " " QUOR_SOURCE_DIR "/tests/tools";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The model entry of a manifest file written by the fixture.
    static RunModel model(const std::string& name) {
        RunModel m;
        m.manifest_cose = bytes_of(dir_ / (name + ".manifest.cose"));
        // The same directory whatever the name, so "bert" and "foreign" differ only in manifest
        // and hash.
        m.dir = dir_ / "bert";
        m.runtime = "quortensor";
        const auto hex = slurp(dir_ / (name + ".hash"));
        // Two hex digits make one byte: i = 3 reads characters 6 and 7, and "ff" there gives 255.
        // Text that ends a whole byte or more too early makes substr or stoi throw; anything after
        // the last digit needed is ignored.
        for (std::size_t i = 0; i < m.hash.size(); ++i)
            m.hash[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        return m;
    }

    static quor::Result<RunOutput, RunError> embed(const std::string& name) {
        const auto request = runner_client::make_request(bytes_of(dir_ / "keyset.cose"), model(name),
                                                         "application/vnd.quor.embed-batch.v1+json", std::nullopt);
        return runner_client::run_blocking(runner, {{}, RunnerClient::data_limit_bytes}, request,
                                           bytes_of(dir_ / "batch.json"), Preempt());
    }

    static fs::path dir_;
};

fs::path RealRunner::dir_;

TEST_F(RealRunner, EmbeddingJobReturnsTheDocumentAndUnits) {
    const auto r = embed("bert");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output_format, "application/vnd.quor.embed-result.v1+json");
    EXPECT_EQ(r->backend, "quortensor-cpu");
    ASSERT_TRUE(r->units_device_milli.has_value());
    EXPECT_GT(*r->units_device_milli, 0u);
    EXPECT_EQ(*r->units_device_milli % 1000, 0u);  // whole tokens
    const auto doc = nlohmann::json::parse(std::string(r->output.begin(), r->output.end()));
    EXPECT_EQ(doc["model_id"], "bert-client");
    EXPECT_EQ(doc["embeddings"].size(), 2u);
    // The expected level follows the host: without user namespaces the start falls back to seccomp
    // and Landlock alone.
    EXPECT_EQ(r->sandbox, quor_sandbox::unix::userns_available() ? quor_sandbox::SandboxLevel::LinuxUserns
                                                                  : quor_sandbox::SandboxLevel::LinuxSeccompLandlock);
}

TEST_F(RealRunner, ManifestOfAnotherKeyIsRefused) {
    const auto r = embed("foreign");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RunError::Kind::BundleInvalid) << r.error().text();
}

// The runner confines itself inside what the start set up.
TEST_F(RealRunner, ProbeShowsLandlockAndSeccompInsideTheStart) {
    auto s = quor_sandbox::unix::spawn(runner.string(), {"probe"}, {{}, RunnerClient::data_limit_bytes}, true);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Gives up the input end first, so a probe that read its input would not wait on this test.
    s->in.reset();
    std::string out;
    char buf[4096];
    // Reads to the end of output before wait(): a child blocked on a full pipe would never exit. A
    // read error ends the loop too.
    for (ssize_t n; (n = ::read(s->out.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    const auto code = s->process->wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 0);
    const auto doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["harden"]["landlock"], "FullyEnforced");
    EXPECT_EQ(doc["harden"]["seccomp"], true);
    EXPECT_EQ(doc["harden"]["core_dumps_disabled"], true);
    if (quor_sandbox::unix::userns_available()) {
        EXPECT_EQ(s->level, quor_sandbox::SandboxLevel::LinuxUserns);
    }
}

}  // namespace
}  // namespace quor_core
