// The window commands answered on the GUI thread, and the start-at-sign-in
// entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/autostart.h"
#include "app/commands.h"
#include "app/i18n.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The callback writes into a local by reference, so this works only for commands that answer
// before command_handler returns. If none comes, the result keeps ok false and "no answer";
// handled receives command_handler's own return value, which is separate from the answer.
commands::Answer call(commands::Context& ctx, std::string_view name, const Json& args, bool* handled = nullptr) {
    commands::Answer got{false, "no answer"};
    const bool h = commands::command_handler(ctx, name, args, [&](commands::Answer a) { got = std::move(a); });
    if (handled) *handled = h;
    return got;
}

TEST(Commands, SetLocaleAnswersTheCodeAndRelabelsTheTray) {
    int relabels = 0;
    commands::Context ctx;
    ctx.relabel_tray = [&] { ++relabels; };
    struct Case { Json args; const char* code; std::size_t index; };
    // The codes are JSON text, so the quotes belong to the value. Underscore or hyphen makes no
    // difference, and a region that is not offered falls back to its language: "de_DE" gives "de"
    // at index 5, while the unknown "xx" gives "en" at 0.
    const Case cases[] = {
        {{{"locale", "pt_br"}}, "\"pt-BR\"", 3}, {{{"locale", "de_DE"}}, "\"de\"", 5},
        {{{"locale", "xx"}}, "\"en\"", 0},       {{{"locale", ""}}, "\"en\"", 0},
        {{{"locale", "es-419"}}, "\"es\"", 2},   {{{"locale", "en_US"}}, "\"en\"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto a = call(ctx, "set_locale", c.args);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.value, c.code);
        EXPECT_EQ(i18n::current(), c.index);
    }
    // One relabel for each of the six cases, those that fall back to English included.
    EXPECT_EQ(relabels, 6);
    // Before the tray exists the answer still comes.
    commands::Context bare;
    EXPECT_EQ(call(bare, "set_locale", {{"locale", "ja"}}).value, "\"ja\"");
    // The current locale outlives the test, so it goes back to index 0, English, for whatever runs
    // next in this process.
    i18n::set_current(0);
}

TEST(Commands, BuildInfoAndUnknownNames) {
    commands::Context ctx;
    EXPECT_EQ(call(ctx, "build_info", nullptr).value, R"({"channel":"release","dev_build":false})");
    for (const char* name : {"Build_info", "build_info ", "", "plugin:updater|check"}) {
        SCOPED_TRACE(name);
        // Starts as true so that the false expected below must come from command_handler.
        bool handled = true;
        call(ctx, name, nullptr, &handled);
        EXPECT_FALSE(handled);
    }
}

TEST(Autostart, EntryWrittenAndRemoved) {
    // The process id keeps parallel runs apart, and pointing XDG_CONFIG_HOME here keeps the test
    // out of the user's own autostart folder.
    const fs::path dir = fs::temp_directory_path() / ("quor-autostart-" + std::to_string(::getpid()));
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    EXPECT_EQ(autostart::entry_path(), dir / "autostart" / "Brelo Compute.desktop");
    EXPECT_FALSE(autostart::is_enabled());
    auto on = autostart::set(true, "/opt/Brelo Compute/quor-app");
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_TRUE(*on);
    std::ifstream in(autostart::entry_path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/opt/Brelo Compute/quor-app\" --background\n"), std::string::npos);
    auto off = autostart::set(false, "/opt/x");
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(*off);
    // value_or(true) turns an error into true, so a failed call and a still enabled entry both
    // fail this check.
    EXPECT_FALSE(autostart::set(false, "/opt/x").value_or(true));  // already gone is fine
    // Characters the entry format reserves are escaped, "%" doubled.
    EXPECT_NE(autostart::entry_text("/a\"b$c%d").find("Exec=\"/a\\\\\"b\\\\$c%%d\" --background"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
