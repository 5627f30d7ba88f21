// The tray indicator library is looked for under its four names, in order,
// and the first one that loads is kept.
#include "app/indicator_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(IndicatorLibrary, TriesTheFourNamesInOrder) {
    std::vector<std::string> tried;
    int handle = 0;
    const auto none = [&](const char* name) -> void* {
        tried.emplace_back(name);
        return nullptr;
    };
    auto missing = indicator_library::open_first(none, [] { return std::string("not found"); });
    EXPECT_EQ(missing.handle, nullptr);
    EXPECT_EQ(missing.error, "not found");
    EXPECT_EQ(tried, (std::vector<std::string>{"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                               "libayatana-appindicator3.so", "libappindicator3.so"}));

    // Only the bare development name of the maintained library is present.
    tried.clear();
    const auto third = [&](const char* name) -> void* {
        tried.emplace_back(name);
        return std::string(name) == "libayatana-appindicator3.so" ? &handle : nullptr;
    };
    auto found = indicator_library::open_first(third, [] { return std::string("unused"); });
    EXPECT_EQ(found.handle, &handle);
    EXPECT_EQ(found.error, "");
    EXPECT_EQ(tried.size(), 3u);
}

}  // namespace
