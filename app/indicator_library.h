// Which tray indicator library quor-app loads: the names it tries, in order,
// and the loop that tries them through a loader the caller gives (dlopen in
// the program, a recording stand-in in tests). Stateless; thread-safe.
#pragma once

#include <array>
#include <functional>
#include <string>

namespace indicator_library {

// The maintained library first, then the older one; each by its versioned
// name before the bare development name.
inline constexpr std::array<const char*, 4> names = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

struct Opened {
    void* handle = nullptr;  // nullptr when no name could be loaded
    std::string error;       // then: the loader's last error
};

// Calls open(name) for each of `names` in order until one gives a handle.
Opened open_first(const std::function<void*(const char*)>& open, const std::function<std::string()>& last_error);

}  // namespace indicator_library
