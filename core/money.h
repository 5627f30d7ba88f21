// Money amounts and the account views that hold them. `UsdAmount` is an exact
// count of nano-dollars read from and written to decimal strings; no amount
// ever passes through a floating-point number. The views check an account
// server answer field by field and add the window's display texts. Pure
// functions of their input; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/result.h"

namespace quor_core {

__extension__ using Nanos = __int128;

// A refused amount text: its first 40 characters (whole text when shorter).
struct BadAmount {
    std::string text;
    // "not a UsdAmount decimal string: \"...\"" with the kept text escaped.
    std::string message() const;
};

class UsdAmount {
public:
    UsdAmount() = default;  // zero
    // An optional "-", an integer part "0" or 1-18 digits without a leading
    // zero, then optionally "." and 1-9 digits. Nothing is trimmed.
    static quor::Result<UsdAmount, BadAmount> parse(std::string_view text);
    // "$1,234.57", "-$0.02"; below one cent four decimals ("$0.0050").
    static std::string display(UsdAmount amount);

    static UsdAmount from_nanos(Nanos n) { return UsdAmount(n); }
    Nanos nanos() const { return nanos_; }
    // Sign, integer part, ".", exactly nine digits: "-0.000000001".
    std::string written() const;

    friend bool operator==(UsdAmount, UsdAmount) = default;

private:
    explicit UsdAmount(Nanos n) : nanos_(n) {}
    Nanos nanos_ = 0;
};

namespace money {

// A text in double quotes with \" \\ \t \r \n \0 and \u{hex} for other
// control characters escaped.
std::string quoted(std::string_view text);

// The earnings summary of the account server, checked and written back with
// its "display" texts; the error is the text the window shows
// ("earnings from zelvo are malformed: ...").
quor::Result<nlohmann::json, std::string> earnings_for_app(nlohmann::json summary);
// The same for the earnings estimate ("estimate from zelvo is malformed: ...").
quor::Result<nlohmann::json, std::string> estimate_for_app(nlohmann::json estimate);

}  // namespace money
}  // namespace quor_core
