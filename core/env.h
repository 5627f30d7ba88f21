// Env: a snapshot of the process environment, taken once in main and passed
// to whatever reads a variable, so tests can hand in their own. Immutable
// after construction; safe to share between threads.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quor_core {

// True when bytes is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

class Env {
public:
    Env() = default;
    Env(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

    // Copies environ.
    static Env from_process();

    // The value when the variable is set and valid UTF-8 (an empty value
    // counts); none when it is unset or not UTF-8.
    std::optional<std::string> utf8(std::string_view name) const;

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace quor_core
