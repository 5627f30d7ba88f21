/*
 * Checks how the agent's state is saved to and loaded from state.json, and how StateWriter orders
 * competing copies of it. Each test works in the fixture's own folder dir_, plants or saves a file
 * there, then compares what loads with a State built in memory. The damage tests cover the reading
 * side, where any fault yields the default state and the bad file is kept under another name. The
 * failure and crash tests cover the writing side, where a save must leave either the old file or
 * the new one. The last two tests drive StateWriter, whose copies carry numbers that decide which
 * one is later.
 */
#include "core/state.h"
#include "core/state_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "log_capture.h"
#include "temp_dir.h"

namespace quor_core {
namespace {

namespace fs = std::filesystem;

using StateFile = TempDir;

// Gives the fields it sets values other than their defaults, so that losing one in a save or a
// load shows up as an unequal State.
State sample() {
    State s;
    s.device_id = "9b2f6c1e-0000-4000-8000-000000000001";
    s.device_key_id = "dk_abc";
    s.keyset_max_version = 7;
    // 2.3 has no exact float value: widened to double it would print as 2.299999952316284.
    // FileLayout relies on this to check that the shortest form is written.
    s.settings.daily_cap_hours = 2.3f;
    s.settings.schedule = {{16, 1320, 360}};
    s.refresh_token_sealed = "sealed1:AAAA";
    s.worked_day = 20000;
    s.worked_today_s = 42;
    s.benchmark = BenchmarkStatus{"b1", "sent", 1, 60, std::nullopt};
    s.hw_consent = HwConsent{true, "2026-11-19.draft-2", "3a60", 5};
    s.hw_report_last_sent_ms = 99;
    s.software_key = true;
    s.performance = {{"m1", "b1", {"tokens", 1234.5, 3, "quortensor-cpu"}, 77, false}};
    s.enroll_stop = "device_limit";
    s.enroll_idempotency_key = "0f6a3c9e-2b7d-4e1f-8a5c-3d9b7e6f1a20";
    s.rotation_key_id = "dk_rot";
    return s;
}

TEST_F(StateFile, MissingFileGivesDefaults) { EXPECT_EQ(State::load(dir_), State{}); }

TEST_F(StateFile, SaveThenLoadKeepsEveryField) {
    const State s = sample();
    ASSERT_TRUE(State::save(s, dir_));
    EXPECT_EQ(State::load(dir_), s);
    // The sealed refresh token is in this file, so only its owner may read it. The mask drops the
    // file type bits and leaves the permissions to compare.
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFile, FileLayout) {
    State s;
    s.performance = {{"m", "b", {"u", 0.1, 1, std::nullopt}, 2, true}};
    const std::string text = state::to_text(s);
    EXPECT_NE(text.back(), '\n');
    // The 40 characters are 2 for the brace and newline, 21 for the device_id line and 17 for the
    // indented second key. They also show that an unset value is written as null, not left out.
    EXPECT_EQ(text.substr(0, 40), "{\n  \"device_id\": null,\n  \"device_key_id\"");
    // Every key present, in field order.
    const char* keys[] = {"device_id", "device_key_id", "trust_ceiling", "keyset_max_version", "settings",
                          "refresh_token_sealed", "account_email", "worked_day", "worked_today_s", "benchmark",
                          "hw_consent", "hw_report_last_sent_ms", "hw_report_last_attempt_ms", "tpm_key_name",
                          "software_key", "performance", "enroll_stop", "enroll_idempotency_key", "rotation_key_id"};
    // Each search starts at the previous key's match, so a key that is present but out of order is
    // not found. The newline and exactly two spaces in the pattern keep nested keys, which are
    // indented deeper, from matching.
    std::size_t at = 0;
    for (const char* k : keys) {
        const auto pos = text.find(std::string("\n  \"") + k + "\":", at);
        ASSERT_NE(pos, std::string::npos) << k;
        at = pos;
    }
    // The comma is part of the match, so a longer expansion such as 0.10000000000000001 would
    // fail.
    EXPECT_NE(text.find("\"per_second\": 0.1,"), std::string::npos);
    EXPECT_NE(state::to_text(sample()).find("\"daily_cap_hours\": 2.3,"), std::string::npos);
}

TEST_F(StateFile, AFaultAnywhereGivesTheDefaultStateAndSetsTheFileAside) {
    struct Case { const char* name; const char* text; };
    // Each text has one fault, and the whole state must fall back to defaults: with the repeated
    // key, for instance, neither "a" nor "b" may survive as device_id.
    const Case cases[] = {
        {"repeated key", R"({"device_id":"a","device_id":"b"})"},
        {"repeated key inside settings", R"({"settings":{"mode":"always_on","mode":"scheduled"}})"},
        {"window without days", R"({"settings":{"schedule":[{"start_min":1,"end_min":2}]}})"},
        {"wrong type", R"({"worked_day":"1"})"},
        {"negative number", R"({"keyset_max_version":-1})"},
        {"consent lacking at_ms", R"({"hw_consent":{"accepted":true,"version":"v","text_sha256":"h"}})"},
        {"benchmark lacking duration", R"({"benchmark":{"benchmark_id":"b","state":"s","started_ms":1}})"},
        {"measured lacking runs", R"({"performance":[{"model_id":"m","benchmark_id":"b","measured":{"unit":"u","per_second":1},"finished_ms":1}]})"},
        {"trailing text", R"({} x)"},
        {"syntax error", R"({"device_id":)"},
        {"not an object", R"([])"},
        {"settings null", R"({"settings":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("state.json", c.text);
        EXPECT_EQ(State::load(dir_), State{});
        EXPECT_FALSE(fs::exists(dir_ / "state.json"));
        EXPECT_EQ(read("state.json.unreadable"), c.text);
        // Without this the next case's file would be set aside under a numbered name, and the read
        // above would return this case's text.
        fs::remove(dir_ / "state.json.unreadable");
    }
}

// One stray byte must not cost the registration: the file is moved aside,
// with a warning, before the next save writes the default state, and a later
// unreadable file never replaces an earlier one.
TEST_F(StateFile, UnreadableFileIsMovedAsideBeforeTheNextSave) {
    LogCapture logs;
    ASSERT_TRUE(State::save(sample(), dir_));
    const std::string saved = read("state.json");
    // In the saved layout the first 20 characters end two characters into the device_id value, so
    // the raw control byte lands inside a JSON string, where it must be escaped to be valid.
    const std::string damaged = saved.substr(0, 20) + "\x01" + saved.substr(20);
    write("state.json", damaged);
    EXPECT_EQ(State::load(dir_), State{});
    ASSERT_TRUE(State::save(State{}, dir_));
    EXPECT_EQ(read("state.json.unreadable"), damaged);
    EXPECT_EQ(logs.count("state.json does not read"), 1) << logs.text();
    EXPECT_EQ(logs.count("moved to state.json.unreadable"), 1) << logs.text();

    write("state.json", "{");
    EXPECT_EQ(State::load(dir_), State{});
    fs::create_directory(dir_ / "state.json");  // exists, but cannot be read as a file
    EXPECT_EQ(State::load(dir_), State{});
    EXPECT_EQ(read("state.json.unreadable"), damaged);
    EXPECT_EQ(read("state.json.unreadable.1"), "{");
    EXPECT_TRUE(fs::is_directory(dir_ / "state.json.unreadable.2"));
    EXPECT_FALSE(fs::exists(dir_ / "state.json"));
    // The counts add up over the test: one for the damaged file, one for "{" and one for the
    // directory.
    EXPECT_EQ(logs.count("state.json does not read"), 3) << logs.text();
    // A missing file is simply the first start: nothing to move, nothing logged.
    EXPECT_EQ(State::load(dir_), State{});
    EXPECT_EQ(logs.count("state.json"), 3) << logs.text();
}

TEST_F(StateFile, LenientWhereAllowed) {
    // The entry omits received and backend, and the benchmark omits finished_ms. These may be
    // absent, whereas runs and duration_s are required, as the fault cases above show.
    write("state.json", R"({"extra":1,"settings":{"idle_minutes":0,"temp_cap_c":20},
        "performance":[{"model_id":"m","benchmark_id":"b","measured":{"unit":"u","per_second":2,"runs":1},"finished_ms":1}],
        "benchmark":{"benchmark_id":"b","state":"s","started_ms":1,"duration_s":2}})");
    const State s = State::load(dir_);
    EXPECT_EQ(s.settings.idle_minutes, 0u);  // not clamped on load
    EXPECT_EQ(s.settings.temp_cap_c, 20);
    ASSERT_EQ(s.performance.size(), 1u);
    EXPECT_FALSE(s.performance[0].received);
    EXPECT_FALSE(s.performance[0].measured.backend);
    EXPECT_FALSE(s.benchmark->finished_ms);
    ASSERT_TRUE(State::save(s, dir_));
    EXPECT_EQ(read("state.json").find("extra"), std::string::npos);  // dropped at the next save
}

TEST_F(StateFile, FailedSaveKeepsThePreviousFile) {
    ASSERT_TRUE(State::save(sample(), dir_));
    const std::string before = read("state.json");
    // A directory cannot be opened for writing, so the save fails before it reaches the rename and
    // state.json is not touched.
    fs::create_directory(dir_ / "state.json.tmp");  // the temporary file cannot be opened
    EXPECT_FALSE(State::save(State{}, dir_));
    EXPECT_EQ(read("state.json"), before);
}

// A save that fails on a full disk leaves the previous file and no
// temporary file behind (a child whose file size limit plays the full disk).
TEST_F(StateFile, FailedWriteLeavesNoTemporaryFile) {
    ASSERT_TRUE(State::save(sample(), dir_));
    const std::string before = read("state.json");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limit is set in a child because it would otherwise hold for the rest of the test
    // program. The child leaves through _exit, so it never runs the fixture's cleanup on the
    // shared folder. It exits with 0 when the save failed as wanted, 1 when it succeeded and 2
    // when the limit could not be set.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        const rlimit small{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
        ::_exit(State::save(sample(), dir_) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail";
    EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
    EXPECT_EQ(read("state.json"), before);
}

TEST_F(StateFile, FailedFolderSyncAfterTheRenameIsLoggedNotAFailedSave) {
    LogCapture logs;
    // The hook is global, so it is put back before any check runs and a failing check cannot leave
    // the fake in place for later tests.
    const auto real = state::sync_folder;
    state::sync_folder = [](const fs::path& dir) -> quor::Result<void, quor::IoError> {
        return quor::io_error(dir.string() + ": fsync", EIO);
    };
    const auto saved = State::save(sample(), dir_);
    state::sync_folder = real;
    EXPECT_TRUE(saved);
    EXPECT_EQ(State::load(dir_), sample());
    EXPECT_EQ(logs.count("syncing its folder failed"), 1) << logs.text();
}

TEST_F(StateFile, SaveCreatesTheDataDirectory) {
    ASSERT_TRUE(State::save(State{}, dir_ / "a" / "b"));
    EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "state.json"));
}

TEST_F(StateFile, CrashDuringSaveLeavesOldOrNew) {
    State a = sample();
    // The two states differ greatly in length, 40 performance entries against one, so a file
    // mixing them would not equal either.
    State b = sample();
    b.device_id = "another";
    b.performance.clear();
    for (int i = 0; i < 40; ++i) b.performance.push_back({"m" + std::to_string(i), "b", {"u", 1, 1, {}}, 1, false});
    // Saved before the first fork, so a complete file exists however early a child is killed.
    ASSERT_TRUE(State::save(a, dir_));
    // The fixed seed repeats the same save counts on every run; where the kill lands within a save
    // still depends on timing.
    std::mt19937 rng(1234);
    for (int round = 0; round < 30; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // Alternates b, a, b and so on, and sends one byte per finished save. It ends only by
            // the kill or by a failure, whose exit code makes the parent's checks fail.
            for (unsigned n = 0;; ++n) {
                if (!State::save(n % 2 ? a : b, dir_)) ::_exit(3);
                if (::write(ready[1], "x", 1) != 1) ::_exit(4);
            }
        }
        ::close(ready[1]);
        // Let the child finish a few saves, then kill it wherever it is.
        const int saves = 1 + static_cast<int>(rng() % 4);
        char c;
        // The parent has closed its own write end, so if the child exits early this read returns 0
        // and the test fails instead of blocking.
        for (int k = 0; k < saves; ++k) ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ready[0]);
        ASSERT_TRUE(WIFSIGNALED(status));
        // Parsed directly because State::load would turn a torn file into the default state and
        // move it aside, hiding the parse error.
        auto loaded = state::parse(read("state.json"));
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
        EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round;
    }
}

// Copies of the state reach the file in the order they were taken,
// whichever write comes first: a later copy on disk is never replaced by an
// earlier one, and a skipped copy counts as saved.
TEST_F(StateFile, WriterKeepsTheLaterCopy) {
    struct Step {
        bool soon;  // write_soon, else write
        std::uint64_t number;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t on_disk;
    };
    const Case cases[] = {
        {"in order", {{false, 1}, {false, 2}}, 2},
        {"the later copy reaches the disk first", {{false, 2}, {false, 1}}, 2},
        {"a background copy taken before one written", {{false, 2}, {true, 1}}, 2},
        {"a copy written after a background one", {{true, 1}, {false, 2}}, 2},
        {"background copies: the newest is written", {{true, 1}, {true, 3}, {true, 2}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = dir_ / "data";
        // Starts each case without a file, so a copy left by the previous case cannot pass for
        // this one's result.
        fs::remove_all(data);
        StateWriter writer(data);
        for (const auto& st : c.steps) {
            StateCopy copy{sample(), st.number};
            // Stores the copy's number in the state itself, so the loaded file tells which copy
            // was written last.
            copy.state.keyset_max_version = st.number;
            if (st.soon) {
                writer.write_soon(std::move(copy));
            } else {
                EXPECT_TRUE(writer.write(copy));
            }
        }
        // Background copies may still be pending, so the file and the counters are read only after
        // this.
        writer.drain();
        EXPECT_EQ(State::load(data).keyset_max_version, c.on_disk);
        EXPECT_EQ(writer.written(), c.on_disk);
        EXPECT_TRUE(writer.settled());
    }
}

// A failed write leaves the writer unsettled until a copy as new or newer
// is on disk; the background's failure is logged.
TEST_F(StateFile, WriterIsSettledOnlyWhenTheNewestCopyIsOnDisk) {
    const fs::path data = dir_ / "data";
    // A plain file at the folder's path makes both the direct and the background save fail.
    write("data", "a file where the data folder should be");
    StateWriter writer(data);
    LogCapture logs;
    EXPECT_FALSE(writer.write(StateCopy{sample(), 1}));
    writer.write_soon(StateCopy{sample(), 2});
    writer.drain();
    EXPECT_FALSE(writer.settled());
    EXPECT_EQ(writer.written(), 0u);
    // Only the background failure is logged, since write reports its own through the return value.
    EXPECT_EQ(logs.count("error quor_core::agent: saving state: "), 1) << logs.text();
    fs::remove(data);
    // Number 2 is the one that failed in the background; an equal number is enough to settle the
    // writer.
    ASSERT_TRUE(writer.write(StateCopy{sample(), 2}));
    EXPECT_TRUE(writer.settled());
    EXPECT_EQ(State::load(data), sample());
}

}  // namespace
}  // namespace quor_core
