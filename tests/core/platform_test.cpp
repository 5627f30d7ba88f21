#include "core/platform.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>

#include "quor_build_settings.h"

#include "tests/core/fixture_tree.h"

namespace {

namespace fs = std::filesystem;
using quor::platform::Probes;
using quor::platform::Readings;
using quor::platform::Sources;
using quor_test::FixtureTree;

// In milliseconds, while the session hints are in microseconds. A start of 1699999909500000 is
// 1699999909500 ms, which is 90500 ms before this and gives 90 whole seconds.
constexpr std::uint64_t now_ms = 1'700'000'000'000;
// Built from the source directory set at compile time, so the tests can run from any working
// directory.
const fs::path fixtures = fs::path(QUOR_SOURCE_DIR) / "tests/core/fixtures";

// Sources that see nothing of this machine: an empty tree, no session, no GPU.
Sources isolated(const fs::path& root) {
    Sources s;
    s.root = root;
    s.path = (fixtures / "bin").string();
    s.nvml_library = (root / "no-such-libnvidia-ml.so.1").string();
    // A fixed clock keeps the idle seconds computed from fixture hints the same on each run.
    s.now_ms = [] { return now_ms; };
    return s;
}

// A file that cannot be opened gives an empty string, not an error, so a test that must tell
// absent from empty has to ask the file system.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid afterwards.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed, not left as an empty string, which the
        // program could treat differently.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object. The callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(IdleHints, OutputToIdleSeconds) {
    struct Case {
        const char* name;
        std::string output;
        std::uint64_t idle;
    };
    // Whatever cannot be understood counts as not idle, giving 0. 18446744073709551616 is 2^64,
    // one past the range, and a start in the future must not wrap round to a huge idle time. Only
    // the first IdleSinceHint line is used, even when it is unreadable and a good one follows, and
    // IdleSinceHintMonotonic must not be taken for it. In the last row the start is 1000000 ms
    // ago, so 1000 seconds.
    const Case cases[] = {
        {"not idle", "IdleHint=no\nIdleSinceHint=1699999909500000\n", 0},
        {"idle with start 0", "IdleHint=yes\nIdleSinceHint=0\n", 0},
        {"idle 90.5 s", "IdleHint=yes\nIdleSinceHint=1699999909500000\n", 90},
        {"hint line after the start", "IdleSinceHint=1699999909500000\nIdleHint=yes\n", 90},
        {"carriage returns, plus sign, spaces", "IdleHint=yes\r\nIdleSinceHint= +1699999909500000 \r\n", 90},
        {"nothing printed", "", 0},
        {"only the monotonic start", "IdleHint=yes\nIdleSinceHintMonotonic=5000000\n", 0},
        {"first start line counts", "IdleHint=yes\nIdleSinceHint=x\nIdleSinceHint=1699999909500000\n", 0},
        {"start past 64 bits", "IdleHint=yes\nIdleSinceHint=18446744073709551616\n", 0},
        {"lone sign", "IdleHint=yes\nIdleSinceHint=+\n", 0},
        {"start in the future", "IdleHint=yes\nIdleSinceHint=1800000000000000\n", 0},
        {"invalid UTF-8 around", "\xff\xfeIdleHint=yes\xc3\nIdleSinceHint=1699999000000000\n", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quor::platform::idle_from_session_hints(c.output, now_ms), c.idle);
    }
}

class IdleProbe : public ::testing::Test {
protected:
    // The three members are built in this order because each one uses the one before it.
    FixtureTree tree;
    fs::path args_file = tree.root() / "loginctl-args";
    ScopedEnv args_env{"FAKE_LOGINCTL_ARGS", args_file.string()};

    // The stand-in answers at once, but a loaded machine may take seconds to
    // start it: the limit is short only where it is the outcome (a hang).
    std::optional<std::uint64_t> idle(const std::string& mode, std::optional<std::string> session = "c7",
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // Lives until the return value has been computed, so the command started by read() still
        // sees the mode.
        ScopedEnv mode_env("FAKE_LOGINCTL_MODE", mode);
        auto s = isolated(tree.root());
        s.session_id = std::move(session);
        s.loginctl_limit = limit;
        return Probes(s).read().idle_s;
    }
};

TEST_F(IdleProbe, AsksTheSessionManagerForTheSessionsHints) {
    tree.put("hints", "IdleHint=yes\nIdleSinceHint=1699999909500000\n");
    ScopedEnv out("FAKE_LOGINCTL_OUTPUT", (tree.root() / "hints").string());
    EXPECT_EQ(idle("print"), 90u);
    // One argument per line, in order. The session id is passed as an argument of its own.
    EXPECT_EQ(slurp(args_file), "show-session\nc7\n-p\nIdleHint\n-p\nIdleSinceHint\n");
}

// None and 0 mean different things: a command that fails or is killed gives no reading, while one
// that succeeds without printing hints reads as not idle.
TEST_F(IdleProbe, CommandOutcomes) {
    EXPECT_EQ(idle("fail"), std::nullopt);
    EXPECT_EQ(idle("empty"), 0u);
    EXPECT_EQ(idle("hang", "c7", std::chrono::milliseconds(300)), std::nullopt);  // killed at the bound
}

TEST_F(IdleProbe, WithoutSessionNothingIsStarted) {
    EXPECT_EQ(idle("empty", std::nullopt), std::nullopt);
    // The result alone would not show this, since a failed command gives none as well. The missing
    // argument file shows that nothing ran.
    EXPECT_FALSE(fs::exists(args_file));
}

TEST_F(IdleProbe, MissingCommandGivesNone) {
    auto s = isolated(tree.root());
    s.session_id = "c7";
    // The tree is the only place searched, so the command cannot be found even if the real machine
    // has it installed.
    s.path = tree.root().string();  // no loginctl there
    EXPECT_EQ(Probes(s).read().idle_s, std::nullopt);
}

struct Supply {
    std::string name, type, file, value;
};

// With no session and no GPU library, whatever is present in the result came from files in the
// tree.
Readings read_tree(const FixtureTree& tree) { return Probes(isolated(tree.root())).read(); }

TEST(PowerProbe, SupplyKinds) {
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        std::optional<bool> on_ac;
        std::optional<std::uint8_t> battery;
    };
    // Mains counts as online only when the text is exactly "1" after trimming, so "01" is false,
    // whereas a missing file gives none. The battery value has to fit in eight bits: 255 is passed
    // on and 256 gives none. It is not limited to 100, so 101 stays 101. Kinds other than Mains
    // and Battery change nothing.
    const Case cases[] = {
        {"no supplies", {}, std::nullopt, std::nullopt},
        {"mains online", {{"AC", "Mains", "online", "1\n"}}, true, std::nullopt},
        {"mains offline", {{"AC", "Mains", "online", "0\n"}}, false, std::nullopt},
        {"mains online text not one digit", {{"AC", "Mains", "online", "01\n"}}, false, std::nullopt},
        {"mains unreadable", {{"AC", "Mains", "other", "1"}}, std::nullopt, std::nullopt},
        {"battery 57", {{"BAT0", "Battery", "capacity", "57\n"}}, std::nullopt, 57},
        {"battery with plus", {{"BAT0", "Battery", "capacity", "+57"}}, std::nullopt, 57},
        {"battery 101", {{"BAT0", "Battery", "capacity", "101\n"}}, std::nullopt, 101},
        {"battery 255", {{"BAT0", "Battery", "capacity", "255\n"}}, std::nullopt, 255},
        {"battery 256", {{"BAT0", "Battery", "capacity", "256\n"}}, std::nullopt, std::nullopt},
        {"battery letters", {{"BAT0", "Battery", "capacity", "full\n"}}, std::nullopt, std::nullopt},
        {"battery negative", {{"BAT0", "Battery", "capacity", "-1\n"}}, std::nullopt, std::nullopt},
        {"other kinds ignored", {{"usb", "USB", "online", "1\n"}, {"ups", "UPS", "capacity", "9"}}, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        // Made before the supplies so that the first row tests an empty directory rather than a
        // missing one.
        tree.dir("sys/class/power_supply");
        for (const auto& s : c.supplies) {
            tree.put("sys/class/power_supply/" + s.name + "/type", s.type + "\n");
            tree.put("sys/class/power_supply/" + s.name + "/" + s.file, s.value);
        }
        const auto r = read_tree(tree);
        EXPECT_EQ(r.on_ac, c.on_ac);
        EXPECT_EQ(r.battery_pct, c.battery);
    }
}

TEST(PowerProbe, LaterSupplyOfAKindReplacesEarlierOneEvenWithNone) {
    FixtureTree tree;
    tree.put("sys/class/power_supply/BAT0/type", "Battery\n");
    tree.put("sys/class/power_supply/BAT0/capacity", "40\n");
    tree.put("sys/class/power_supply/BAT1/type", "Battery\n");
    tree.put("sys/class/power_supply/BAT1/capacity", "unknown\n");
    std::string last;
    // Directory order is not specified, so the test looks up which battery comes last in this
    // tree. If it is BAT1, its unreadable capacity must replace the 40 with none. If it is BAT0,
    // the 40 stays.
    for (const auto& e : fs::directory_iterator(tree.root() / "sys/class/power_supply")) last = e.path().filename();
    EXPECT_EQ(read_tree(tree).battery_pct, last == "BAT0" ? std::optional<std::uint8_t>(40) : std::nullopt);
}

TEST(TemperatureProbe, HottestOfTheFirstSevenSensors) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path under hwmon, contents
        std::optional<float> hottest;
    };
    const float nan = std::nanf("");
    // Files hold thousandths of a degree, so 61500 is 61.5. Sensor numbers 1 to 7 are read in a
    // hwmon directory, and 8 and 9 are ignored even when hotter. NaN loses to a number whichever
    // comes first, but is returned when nothing else was read. The row with -5000 shows that the
    // maximum does not start from zero.
    const Case cases[] = {
        {"two sensors", {{"hwmon0/temp1_input", "45000\n"}, {"hwmon1/temp2_input", "61500\n"}}, 61.5f},
        {"only sensor 9", {{"hwmon0/temp9_input", "99000\n"}}, std::nullopt},
        {"sensor 7 read, 8 not", {{"hwmon0/temp7_input", "30000"}, {"hwmon0/temp8_input", "90000"}}, 30.0f},
        {"not a number loses", {{"hwmon0/temp1_input", "nan"}, {"hwmon0/temp2_input", "45000"}}, 45.0f},
        {"number then not a number", {{"hwmon0/temp1_input", "45000"}, {"hwmon0/temp2_input", "NaN"}}, 45.0f},
        {"only not a number", {{"hwmon0/temp1_input", "nan\n"}}, nan},
        {"unparsable skipped", {{"hwmon0/temp1_input", "hot"}, {"hwmon0/temp2_input", "-5000"}}, -5.0f},
        {"no sensors", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        for (const auto& [rel, value] : c.files) tree.put("sys/class/hwmon/" + rel, value);
        const auto got = read_tree(tree).cpu_temp_c;
        // Presence is compared first because both values are dereferenced below.
        ASSERT_EQ(got.has_value(), c.hottest.has_value());
        if (!got) continue;
        // NaN is not equal to itself, so that row needs its own check.
        if (std::isnan(*c.hottest)) EXPECT_TRUE(std::isnan(*got));
        else EXPECT_FLOAT_EQ(*got, *c.hottest);
    }
}

TEST(Probes, LaptopWithGpu) {
    auto s = isolated(fixtures / "platform/laptop");
    s.nvml_library = FAKE_NVML_PATH;
    // Fields not set here keep their defaults, so the comparison also shows that nothing else was
    // read, such as an idle time without a session.
    Readings want;
    want.on_ac = true;
    want.battery_pct = 76;
    want.cpu_temp_c = 61.5f;
    want.gpu_temp_c = 67.0f;
    want.gpu_util_pct = 42;
    EXPECT_EQ(Probes(s).read(), want);
}

TEST(Probes, GpuFacts) {
    struct Case {
        const char* name;
        const char* library;
        const char* failing;
        std::optional<float> temp;
        std::optional<std::uint32_t> util;
    };
    const Case cases[] = {
        {"present", FAKE_NVML_PATH, "", 67.0f, 42},
        {"library absent", "/nonexistent/libnvidia-ml.so.1", "", std::nullopt, std::nullopt},
        {"initialisation fails", FAKE_NVML_PATH, "nvmlInit_v2", std::nullopt, std::nullopt},
        {"no device 0", FAKE_NVML_PATH, "nvmlDeviceGetHandleByIndex_v2", std::nullopt, std::nullopt},
        {"temperature fails", FAKE_NVML_PATH, "nvmlDeviceGetTemperature", std::nullopt, 42},
        {"utilisation fails", FAKE_NVML_PATH, "nvmlDeviceGetUtilizationRates", 67.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv fail("FAKE_NVML_FAIL", c.failing);
        FixtureTree tree;
        auto s = isolated(tree.root());
        s.nvml_library = c.library;
        const auto r = Probes(s).read();
        EXPECT_EQ(r.gpu_temp_c, c.temp);
        EXPECT_EQ(r.gpu_util_pct, c.util);
    }
}

TEST(Probes, FailedGpuLibraryStaysAbsentWithoutRetry) {
    FixtureTree tree;
    auto s = isolated(tree.root());
    s.nvml_library = FAKE_NVML_PATH;
    // One holder is used for both reads below, since the outcome of loading the library is
    // remembered per holder.
    Probes probes(s);
    {
        // The block restores the variable before the second read. Otherwise that read would fail
        // anyway and would not show that the first failure is remembered.
        ScopedEnv fail("FAKE_NVML_FAIL", "nvmlInit_v2");
        EXPECT_EQ(probes.read().gpu_temp_c, std::nullopt);
    }
    EXPECT_EQ(probes.read().gpu_temp_c, std::nullopt);  // initialisation would succeed now
    EXPECT_EQ(Probes(s).read().gpu_temp_c, 67.0f);     // and does for a new holder
}

TEST(Probes, FixedFactsOfThisPlatform) {
    FixtureTree tree;
    const auto r = read_tree(tree);
    EXPECT_FALSE(r.fullscreen);
    EXPECT_EQ(r.os_thermal, std::nullopt);
    // Compares the whole struct, so a field that picked up something from the real machine would
    // fail here.
    EXPECT_EQ(r, Readings{});
}

TEST(Probes, RealMachineReadsWithoutError) {
    // Uses the real sources, so only facts that hold on any host are checked. Temperatures,
    // battery and GPU differ from one machine to the next.
    const auto r = Probes(quor::platform::sources_from_environment()).read();
    EXPECT_FALSE(r.fullscreen);
    EXPECT_FALSE(quor::platform::device_name().empty());
}

TEST(HwClaims, SummaryWithAndWithoutGpu) {
    struct Case {
        const char* name;
        const char* library;
        const char* failing;
        std::optional<std::string> gpu;
        std::optional<std::uint64_t> vram_mb;
        std::optional<std::string> driver;
    };
    // Name, memory and driver version are lost one at a time, but without device 0 all three are
    // missing, the driver version too. The 24576 MB are 24 x 1024.
    const Case cases[] = {
        {"present", FAKE_NVML_PATH, "", "Fake GPU 24G", 24576, "550.54.14"},
        {"library absent", "/nonexistent/libnvidia-ml.so.1", "", std::nullopt, std::nullopt, std::nullopt},
        {"no device 0", FAKE_NVML_PATH, "nvmlDeviceGetHandleByIndex_v2", std::nullopt, std::nullopt, std::nullopt},
        {"name fails", FAKE_NVML_PATH, "nvmlDeviceGetName", std::nullopt, 24576, "550.54.14"},
        {"memory fails", FAKE_NVML_PATH, "nvmlDeviceGetMemoryInfo", "Fake GPU 24G", std::nullopt, "550.54.14"},
        {"driver fails", FAKE_NVML_PATH, "nvmlSystemGetDriverVersion", "Fake GPU 24G", 24576, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv fail("FAKE_NVML_FAIL", c.failing);
        FixtureTree tree;
        auto s = isolated(tree.root());
        s.nvml_library = c.library;
        const auto claims = Probes(s).hw_claims();
        EXPECT_EQ(claims.os, "linux");
        EXPECT_EQ(claims.arch, "x86_64");
        // With no processor identifier given, the cpu field falls back to the architecture name.
        EXPECT_EQ(claims.cpu, "x86_64");
        // Memory comes from the real machine, so no exact figure can be expected.
        EXPECT_GT(claims.ram_mb, 0u);
        EXPECT_EQ(claims.gpu, c.gpu);
        EXPECT_EQ(claims.vram_mb, c.vram_mb);
        EXPECT_EQ(claims.driver, c.driver);
        // The backend ends in "-cpu" in all rows, including those where a GPU is found.
        EXPECT_EQ(claims.backend, std::string(quor_build::tensor_runtime) + "-cpu");
    }
}

TEST(HwClaims, ProcessorIdentifierWhenGiven) {
    FixtureTree tree;
    auto s = isolated(tree.root());
    s.processor_identifier = "AMD64 Family 25 Model 97 Stepping 2, AuthenticAMD";
    EXPECT_EQ(Probes(s).hw_claims().cpu, "AMD64 Family 25 Model 97 Stepping 2, AuthenticAMD");
}

TEST(HwClaims, MemoryFromPages) {
    struct Case {
        long pages, page_size;
        std::uint64_t mb;
    };
    // 262144 pages of 4096 bytes are 2^30 bytes, so 1024 MB, and one page less rounds down to
    // 1023. Zero or negative counts give 0, which covers the -1 that sysconf returns on failure.
    // In the last row the product does not fit in 64 bits and is held at UINT64_MAX. Had it
    // wrapped, it would be 1 byte and so 0 MB.
    const Case cases[] = {
        {0, 4096, 0},          {-1, 4096, 0},          {262144, 0, 0},          {262144, -4096, 0},
        {262144, 4096, 1024},  {262143, 4096, 1023},   {1, 1048576, 1},
        {LONG_MAX, LONG_MAX, UINT64_MAX / 1048576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pages) + " x " + std::to_string(c.page_size));
        EXPECT_EQ(quor::platform::ram_mb(c.pages, c.page_size), c.mb);
    }
}

TEST(DeviceName, FromHostNameBuffer) {
    struct Case {
        const char* name;
        std::string buffer;
        std::string want;
    };
    // Lengths are given explicitly because the buffers contain zero bytes. The name ends at the
    // first zero, or at the end of the buffer when there is none, as with the 256 letters. It is
    // then trimmed, and if nothing is left the fixed text takes its place. A byte that is not
    // valid UTF-8 becomes U+FFFD, the three bytes EF BF BD.
    const Case cases[] = {
        {"plain", std::string("studio-pc\0\0\0", 12), "studio-pc"},
        {"stops at the first zero", std::string("a\0b", 3), "a"},
        {"only spaces", std::string("   \0", 4), "This computer"},
        {"empty", std::string("\0", 1), "This computer"},
        {"trimmed", " box \n", "box"},
        {"no zero byte", std::string(256, 'h'), std::string(256, 'h')},
        {"invalid UTF-8 replaced", "pc\xff", "pc\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quor::platform::device_name_from(c.buffer), c.want);
    }
}

}  // namespace
