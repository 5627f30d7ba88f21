/*
 * Passes the names to the caller's loader until one gives a handle; last_error is called only
 * after all fail.
 */
#include "app/indicator_library.h"

namespace indicator_library {

Opened open_first(const std::function<void*(const char*)>& open, const std::function<std::string()>& last_error) {
    for (const char* name : names) {
        if (void* handle = open(name)) return Opened{handle, {}};
    }
    return Opened{nullptr, last_error()};
}

}  // namespace indicator_library
