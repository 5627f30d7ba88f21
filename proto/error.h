// quor_proto::Error: the one error type of the protocol library. A plain value
// with no cause chain; callers wrap its text in their own messages.
#pragma once

#include <string>
#include <string_view>

namespace quor_proto {

class Error {
public:
    enum class Kind {
        malformed,        // "malformed: {reason}"
        wrong_type,       // "wrong object type"
        bad_signature,    // "signature invalid"
        unknown_key,      // "unknown signing key"
        not_valid_now,    // "expired or not yet valid"
        keyset_rollback,  // "keyset rollback"
        protocol,         // "protocol error: {reason}"
        signer,           // "signer error: {text}"
    };

    static Error malformed(std::string_view reason) { return Error(Kind::malformed, reason); }
    static Error wrong_type() { return Error(Kind::wrong_type, {}); }
    static Error bad_signature() { return Error(Kind::bad_signature, {}); }
    static Error unknown_key() { return Error(Kind::unknown_key, {}); }
    static Error not_valid_now() { return Error(Kind::not_valid_now, {}); }
    static Error keyset_rollback() { return Error(Kind::keyset_rollback, {}); }
    static Error protocol(std::string_view reason) { return Error(Kind::protocol, reason); }
    static Error signer(std::string text) { return Error(Kind::signer, std::move(text)); }

    Kind kind() const { return kind_; }
    // The reason of malformed/protocol, the text of signer; empty otherwise.
    const std::string& detail() const { return detail_; }
    // The display text, e.g. "malformed: duplicate map keys".
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind k, std::string_view d) : kind_(k), detail_(d) {}
    Kind kind_ = Kind::malformed;
    std::string detail_;
};

}  // namespace quor_proto
