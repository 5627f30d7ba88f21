// Reading of the self-test's options.
#include "runner/probe.h"

#include <gtest/gtest.h>

namespace {

// Hands word lists straight to the option parser and compares the fields it fills, without
// starting a process. Three tests cover parsing: how flags, repeated options and value options
// combine, what a value option does as the last word, and which number texts are accepted. The
// last test covers the helper that turns an optional error into a result entry. Since a value
// option swallows whatever word follows it, the order of words in the lists below decides the
// expected fields.
probe::ProbeArgs parse(std::vector<std::string> args) { return probe::ProbeArgs::parse(args); }

TEST(ProbeArgs, ListsFlagsAndLastValueWins) {
    // "junk" matches no option and is skipped without an error. The second --read takes "--spawn"
    // as its value.
    const auto a = parse({"--read", "a", "junk", "--read", "--spawn", "--dns", "h1", "--dns", "h2", "--model-dir",
                          "m1", "--model-dir", "m2", "--write-temp", "--cuda", "--metal", "--no-harden", "--connect",
                          "1.2.3.4:5", "--ipc", "s", "--list", "d", "--load-dll", "l", "--stat", "p", "--mach", "n",
                          "--write-dir", "w", "--SPAWN"});
    EXPECT_EQ(a.read, (std::vector<std::string>{"a", "--spawn"}));  // a value option takes the next word
    // The only "--spawn" was used up as a value and "--SPAWN" differs in case, so the flag stays
    // unset.
    EXPECT_FALSE(a.spawn);
    // --dns and --model-dir hold a single value, so h2 replaces h1, while --read above keeps both
    // of its values in order.
    EXPECT_EQ(a.dns, "h2");
    EXPECT_EQ(a.model_dir, "m2");
    EXPECT_TRUE(a.write_temp && a.cuda && a.metal && a.no_harden);
    EXPECT_EQ(a.connect, std::vector<std::string>{"1.2.3.4:5"});
    EXPECT_EQ(a.ipc, std::vector<std::string>{"s"});
    EXPECT_EQ(a.list, std::vector<std::string>{"d"});
    EXPECT_EQ(a.load_dll, std::vector<std::string>{"l"});
    EXPECT_EQ(a.stat, std::vector<std::string>{"p"});
    EXPECT_EQ(a.mach, std::vector<std::string>{"n"});
    EXPECT_EQ(a.write_dir, std::vector<std::string>{"w"});
}

TEST(ProbeArgs, ValueOptionAsLastWordRecordsEmptyText) {
    for (const char* opt : {"--read", "--connect", "--dns", "--model-dir", "--stat"}) {
        SCOPED_TRACE(opt);
        const auto a = parse({opt});
        // Each option fills a different field, so one match among the five is enough; the trace
        // names the option if none matches.
        const bool recorded = (a.read == std::vector<std::string>{""}) || (a.connect == std::vector<std::string>{""}) ||
                              a.dns == "" || a.model_dir == "" || (a.stat == std::vector<std::string>{""});
        EXPECT_TRUE(recorded);
    }
}

TEST(ProbeArgs, Numbers) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::uint64_t> alloc;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more gives no value
    // instead of wrapping or clamping. A leading plus is accepted, a minus or a lone plus is not.
    const Case cases[] = {
        {{"--alloc-mb", "12"}, 12},
        {{"--alloc-mb", "+12"}, 12},
        {{"--alloc-mb", "18446744073709551615"}, 18446744073709551615ULL},
        {{"--alloc-mb", "18446744073709551616"}, std::nullopt},
        {{"--alloc-mb", "-1"}, std::nullopt},
        {{"--alloc-mb", "abc"}, std::nullopt},
        {{"--alloc-mb", ""}, std::nullopt},
        {{"--alloc-mb", "+"}, std::nullopt},
        {{"--alloc-mb", "5", "--alloc-mb", "x"}, std::nullopt},  // a bad value clears an earlier one
        {{"--alloc-mb", "5", "--alloc-mb"}, std::nullopt},
        {{"--alloc-mb", "x", "--alloc-mb", "7"}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(parse(c.args).alloc_mb, c.alloc);
        // The same table serves --spin-ms: only the option words are swapped, so both options must
        // follow the same number rules.
        auto spin = c.args;
        for (auto& w : spin) {
            if (w == "--alloc-mb") w = "--spin-ms";
        }
        EXPECT_EQ(parse(spin).spin_ms, c.alloc);
    }
    // Here a bad value is dropped and the earlier ones stay. "x" and 2147483648, one above the
    // 32-bit maximum, vanish. The last --signal takes the word "--procargs" as its value and drops
    // it, the next --procargs reads 9, and the final one has no value and adds nothing.
    const auto pids = parse({"--signal", "12", "--signal", "-3", "--signal", "+4", "--signal", "x", "--signal",
                             "2147483647", "--signal", "2147483648", "--signal", "-2147483648", "--signal", "--procargs",
                             "--procargs", "9", "--procargs"});
    // The smallest 32-bit value is written as a subtraction because 2147483648 by itself does not
    // fit an int.
    EXPECT_EQ(pids.signal, (std::vector<std::int32_t>{12, -3, 4, 2147483647, -2147483647 - 1}));
    EXPECT_EQ(pids.procargs, std::vector<std::int32_t>{9});
}

TEST(ProbeAttempt, OkExactlyWithoutError) {
    const auto ok = probe::attempt("t", std::nullopt);
    EXPECT_TRUE(ok.ok);
    EXPECT_FALSE(ok.error);
    const auto bad = probe::attempt("t", std::string("nope"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "nope");
}

}  // namespace
