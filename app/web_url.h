// Web addresses read the way browsers read them: an absolute URL parsed by the
// WHATWG URL rules (no base URL), with international host names turned into
// their ASCII form by UTS 46, and the parser's own serialisation. The window
// uses it to check an address before the desktop opens it. Plain functions;
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web_url {

struct Url {
    std::string scheme;                   // lower case, without ":"
    std::string username, password;       // percent-encoded
    std::optional<std::string> host;      // serialised: domain, IPv4, "[IPv6]", opaque or empty
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    bool opaque_path = false;             // "mailto:x": the path is one text
    std::vector<std::string> path;        // segments, or one text when opaque
    std::optional<std::string> query, fragment;

    bool special() const;
    std::string href() const;             // the serialisation
};

// None when input is not an absolute URL (the parser's failure).
std::optional<Url> parse(std::string_view input);

}  // namespace web_url
