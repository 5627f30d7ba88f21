/*
 * Checks how the agent's settings are put together and how the runtime pack they lead to is found
 * and verified. Config::load starts from built-in defaults, applies config.json from the data
 * folder and then the environment, and last pins endpoints and developer settings to the build's
 * own values. The config helpers then derive the data folder, the runner and the pack folder, and
 * accel::verify_files compares pack files with their digests. Log filter parsing is tested here
 * too. Env objects are passed in, so these cases do not depend on the real environment.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "core/pack.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "quor_build_settings.h"

namespace quor_core {
namespace {

namespace fs = std::filesystem;

class ConfigDir : public TempDir {
protected:
    // Writes the file that Config::load(dir_, ...) reads, so it must be called before the load.
    void write_config(const std::string& text) { write("config.json", text); }
};

// A missing file is a normal start: defaults apply and nothing is logged.
TEST_F(ConfigDir, NoFileAndNoEnvironment) {
    LogCapture logs;
    const Config c = Config::load(dir_, Env{});
    EXPECT_EQ(c.engine_ws_url, quor_build::engine_ws_url);
    EXPECT_EQ(c.zelvo_url, quor_build::zelvo_url);
    EXPECT_EQ(c.oauth_client_id, "quor-desktop");
    EXPECT_EQ(c.model_cache_gb, 20u);
    EXPECT_TRUE(c.prefer_tpm && c.use_gpu && !c.dev);
    EXPECT_EQ(logs.text(), "");
}

// One bad value discards the whole file, not just its key. With model_cache_gb at -1 beside a
// client id of "x", the cache size is 20 and the client id is back to "quor-desktop". An unknown
// key does no such harm, and null is accepted only for the optional keys, where the "x" beside
// them survives.
TEST_F(ConfigDir, FileVariants) {
    struct Case { const char* name; const char* text; std::uint32_t cache_gb; const char* client; };
    const Case cases[] = {
        {"value and an unknown key", R"({"model_cache_gb":5,"colour":"blue"})", 5, "quor-desktop"},
        {"negative", R"({"model_cache_gb":-1,"oauth_client_id":"x"})", 20, "quor-desktop"},
        {"fraction", R"({"model_cache_gb":5.0,"oauth_client_id":"x"})", 20, "quor-desktop"},
        {"past 32 bits", R"({"model_cache_gb":4294967296,"oauth_client_id":"x"})", 20, "quor-desktop"},
        {"largest 32-bit value", R"({"model_cache_gb":4294967295})", 4294967295u, "quor-desktop"},
        {"dev as text", R"({"dev":"yes","model_cache_gb":5})", 20, "quor-desktop"},
        {"same key twice", R"({"model_cache_gb":5,"model_cache_gb":6})", 20, "quor-desktop"},
        {"trailing text", R"({"model_cache_gb":5} {})", 20, "quor-desktop"},
        {"null for a non-optional key", R"({"model_cache_gb":null})", 20, "quor-desktop"},
        {"null for the optional keys", R"({"runner_path":null,"ort_pack_dir":null,"bench_duration_override_s":null,"oauth_client_id":"x"})", 20, "x"},
        {"kept client id", R"({"oauth_client_id":"other"})", 20, "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.text);
        // Made after the file is written and before the load, so it holds this case's lines alone.
        // Even a discarded file must log nothing here.
        LogCapture logs;
        const Config cfg = Config::load(dir_, Env{});
        EXPECT_EQ(cfg.model_cache_gb, c.cache_gb);
        EXPECT_EQ(cfg.oauth_client_id, c.client);
        EXPECT_EQ(logs.text(), "");
    }
}

TEST_F(ConfigDir, PinningStep) {
    // One endpoint comes from the file and another from the environment, since pinning has to
    // override both sources. runner_path is set in both to show which one wins.
    write_config(R"({"zelvo_url":"https://elsewhere.invalid","dev":true,"dev_trust_roots":["x"],
        "ort_pack_dir":"packs","bench_duration_override_s":5,"runner_path":"/from/config"})");
    LogCapture logs;
    const Config c = Config::load(dir_, Env({{"QUOR_WEB_URL", "https://web.invalid"},
                                             {"QUOR_RUNNER_PATH", "/opt/quor-runner"}}));
    EXPECT_EQ(logs.count("release build: endpoint https://elsewhere.invalid ignored, using " +
                         std::string(quor_build::zelvo_url)), 1);
    EXPECT_EQ(logs.count("release build: endpoint https://web.invalid ignored, using " +
                         std::string(quor_build::web_url)), 1);
    // The total matters: two endpoints give two lines, so the dropped developer settings add no
    // "release build" line of their own.
    EXPECT_EQ(logs.count("release build"), 2) << logs.text();
    EXPECT_EQ(c.zelvo_url, quor_build::zelvo_url);
    EXPECT_EQ(c.web_url, quor_build::web_url);
    EXPECT_FALSE(c.dev);
    EXPECT_TRUE(c.dev_trust_roots.empty());
    EXPECT_FALSE(c.ort_pack_dir || c.bench_duration_override_s);
    EXPECT_EQ(c.runner_path, fs::path("/opt/quor-runner"));  // the variable wins and survives pinning
    // A configured runner path goes before the one beside the executable, which would be
    // /usr/bin/quor-runner.
    EXPECT_EQ(config::runner_exe(c, fs::path("/usr/bin/quor-core")), fs::path("/opt/quor-runner"));
}

TEST_F(ConfigDir, EnvironmentValues) {
    LogCapture logs;
    const Config c = Config::load(dir_, Env({{"QUOR_ZELVO_URL", "https://env.invalid"},
                                             {"QUOR_ENGINE_WS_URL", "\xff\xfe"},  // not UTF-8: ignored
                                             {"QUOR_RUNNER_PATH", ""}}));         // empty counts
    EXPECT_EQ(logs.count("endpoint https://env.invalid ignored"), 1);
    // One line in total shows that the value that is not UTF-8 was dropped before pinning, without
    // a warning of its own.
    EXPECT_EQ(logs.count("release build"), 1) << logs.text();
    EXPECT_EQ(c.runner_path, fs::path(""));
}

TEST(Config, DataDirectory) {
    const auto app = std::string(quor_build::app_id);
    // QUOR_DATA_DIR is used as it stands, while the folders below get the app id appended.
    EXPECT_EQ(config::default_data_dir(Env({{"QUOR_DATA_DIR", "/d"}, {"HOME", "/h"}})), fs::path("/d"));
    // These bytes are an overlong form that UTF-8 forbids, so the variable counts as unset and
    // HOME decides.
    EXPECT_EQ(config::default_data_dir(Env({{"QUOR_DATA_DIR", "\xc0\x80"}, {"HOME", "/h"}})),
              fs::path("/h/.local/share") / app);
    EXPECT_EQ(config::default_data_dir(Env({{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}})), fs::path("/x") / app);
    // A relative XDG_DATA_HOME is passed over; otherwise the data folder would depend on the
    // working directory.
    EXPECT_EQ(config::default_data_dir(Env({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}})),
              fs::path("/h/.local/share") / app);
}

// The runner is looked for beside the agent's executable. Without a known folder, because the path
// is absent or a bare name, the result is the bare runner name.
TEST(Config, RunnerExecutable) {
    Config c;
    EXPECT_EQ(config::runner_exe(c, fs::path("/opt/b/quor-core")), fs::path("/opt/b/quor-runner"));
    EXPECT_EQ(config::runner_exe(c, std::nullopt), fs::path("quor-runner"));
    EXPECT_EQ(config::runner_exe(c, fs::path("quor-core")), fs::path("quor-runner"));
}

TEST_F(ConfigDir, PackFolderChoice) {
    const auto pack = accel::ort_pack();
    ASSERT_TRUE(pack);
    const fs::path exe = dir_ / "bin" / "quor-core";
    // Order is preference: the folder beside the executable, then the one under lib. The paths are
    // joined without resolving "..", so the comparison below is exact and neither folder has to
    // exist.
    const auto cands = config::default_pack_dirs(exe, pack->dir);
    ASSERT_EQ(cands.size(), 2u);
    EXPECT_EQ(cands[0], dir_ / "bin" / "backends" / "ort-cpu");
    EXPECT_EQ(cands[1], dir_ / "bin" / ".." / "lib" / "Brelo Compute" / "backends" / "ort-cpu");
    // A bare executable name has no parent folder to build candidates from.
    EXPECT_TRUE(config::default_pack_dirs("quor-core", "ort-cpu").empty());

    Config c;
    EXPECT_FALSE(config::ort_pack_dir(c, exe));  // nothing exists
    EXPECT_FALSE(config::ort_pack_dir(c, std::nullopt));
    // A first folder whose file does not match is still the answer when no
    // other candidate passes.
    fs::create_directories(cands[0]);
    // Right name, wrong content: the folder exists but would fail the digest check.
    std::ofstream(cands[0] / pack->files.at(0).name) << "changed";
    EXPECT_EQ(config::ort_pack_dir(c, exe), cands[0]);
    // An explicit folder is returned unchecked, ahead of the candidates, even though nothing was
    // created there.
    c.ort_pack_dir = "/explicit";
    EXPECT_EQ(config::ort_pack_dir(c, exe), fs::path("/explicit"));
}

TEST_F(ConfigDir, PackFileCheck) {
    std::ofstream(dir_ / "a") << "abc";
    // The published SHA-256 test value for the three bytes "abc".
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    auto ok = accel::verify_files(dir_, {{"a", abc}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at(0), dir_ / "a");
    // An empty list is an error, not a check that trivially passes.
    EXPECT_EQ(accel::verify_files(dir_, {}).error().text(), "no ONNX Runtime pack for this OS");
    // a is present and matches, so the error has to name b, the first file that is absent.
    EXPECT_EQ(accel::verify_files(dir_, {{"a", abc}, {"b", abc}}).error().text(), "runtime pack lacks b");
    // Digests are compared as text, so a pinned value must be in lower case: the same digest with
    // one capital letter is a mismatch.
    std::string upper = abc;
    upper[0] = 'B';
    EXPECT_EQ(accel::verify_files(dir_, {{"a", upper}}).error().text(),
              "runtime pack file a does not match its pinned SHA-256");
}

// A directive is a bare level, a bare target, or target=level. An empty text, an empty target, an
// unknown level or a space inside a name makes the whole filter invalid.
TEST(Logging, FilterDirectives) {
    struct Case { const char* text; bool ok; };
    const Case cases[] = {{"info", true}, {"warn,quor_core::control=debug", true}, {"quor_core", true},
                          {"", false}, {"info,=debug", false}, {"info,quor_core=loud", false}, {"in fo", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(log::parse_filter(c.text).has_value(), c.ok);
    }
    const auto f = *log::parse_filter("warn,quor_core::control=debug");
    EXPECT_EQ(f.level_for("quor_core::control"), spdlog::level::debug);
    // A target with no directive of its own takes the bare level.
    EXPECT_EQ(f.level_for("quor_core::config"), spdlog::level::warn);
    // One bad directive among good ones: "info" alone.
    const auto fallback = log::filter_from_env(Env({{"QUOR_LOG", "debug,quor_core=nonsense"}}));
    // The valid "debug" before the bad directive is not kept, or the level here would be debug.
    EXPECT_EQ(fallback.level_for("quor_core::config"), spdlog::level::info);
}

// The agent's pack check reads only regular files: a named pipe with no
// writer is a missing file, and the check goes on instead of waiting.
TEST_F(ConfigDir, PackCheckRefusesNamedPipes) {
    write("lib.so", "");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.so").c_str(), 0600), 0);
    // Both names carry the digest of zero bytes. A pipe read as an empty file would therefore
    // match, so only its file type can make the check fail.
    const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Shows that lib.so passes alone, so the failure below comes from the pipe.
    EXPECT_TRUE(accel::verify_files(dir_, {{"lib.so", empty_sha}}));
    auto r = accel::verify_files(dir_, {{"lib.so", empty_sha}, {"pipe.so", empty_sha}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), accel::PackError::missing_file("pipe.so"));
}

}  // namespace
}  // namespace quor_core
