// The colour the window shows before the page paints: the desktop's choice of
// theme as the web view tells it to the page, and the page's own background
// in each theme.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "app/app_config.h"
#include "app/page_colours.h"

namespace {

TEST(PageColours, DarkAsTheWebViewTellsThePage) {
    struct Case { const char* name; bool prefer_dark; const char* gtk_theme; const char* theme_name; bool dark; };
    const Case cases[] = {
        {"light desktop", false, nullptr, "Adwaita", false},
        {"dark preferred (settings portal)", true, nullptr, "Adwaita", true},
        {"GTK_THEME with the dark variant", false, "Adwaita:dark", "Adwaita", true},
        {"GTK_THEME naming a dark theme", false, "Adwaita-dark", "Adwaita", true},
        {"GTK_THEME naming a Dark theme", false, "Yaru-Dark", "Adwaita", true},
        {"GTK_THEME light", false, "Adwaita", "Adwaita", false},
        {"GTK_THEME light over a dark setting", false, "Adwaita", "Adwaita-dark", false},
        {"GTK_THEME empty", false, "", "Adwaita-dark", false},
        {"dark preferred over a light GTK_THEME", true, "Adwaita", "Adwaita", true},
        {"dark theme setting", false, nullptr, "Adwaita-dark", true},
        {"Dark theme setting", false, nullptr, "Arc-Dark", true},
        {"a variant is not a setting's suffix", false, nullptr, "Adwaita:dark", false},
        {"no theme setting", false, nullptr, "", false},
        {"dark only inside the name", false, "Darkness", "Darkish", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_colours::desktop_is_dark(c.prefer_dark, c.gtk_theme, c.theme_name), c.dark);
    }
}

// The colours are the style sheet's --bg: first the light one on the root,
// then the dark one wherever the dark theme applies.
TEST(PageColours, TheStyleSheetsBackgrounds) {
    const auto css = app_config::page_file("/styles.css");
    ASSERT_TRUE(css.has_value());
    const std::regex bg(R"(--bg:\s*#([0-9a-f]{6});)");
    std::vector<std::string> found;
    for (std::sregex_iterator it(css->body.begin(), css->body.end(), bg), end; it != end; ++it) found.push_back((*it)[1]);
    const auto hex = [](page_colours::Rgb c) {
        char out[7];
        std::snprintf(out, sizeof out, "%02x%02x%02x", c.r, c.g, c.b);
        return std::string(out);
    };
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found[0], hex(page_colours::light));
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_EQ(found[i], hex(page_colours::dark));
}

}  // namespace
