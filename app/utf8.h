// UTF-8 well-formedness (no overlong forms, no surrogates, nothing above
// U+10FFFF). Pure; safe on any thread.
#pragma once

#include <string_view>

namespace utf8 {
bool valid(std::string_view bytes);
}
