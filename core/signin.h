// The sign-in and registration state the window shows (`SignIn`), the error
// value of the account flows with the kinds they recognise by type
// (`SignInExpired`, `NoAnswer`, `EnrollCancelled`, the account server's
// errors), the hardware-identifier consent texts and the clock seam of the
// sign-in flows. Plain values; thread rules are the holder's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/identity/device_key.h"
#include "core/zelvo.h"
#include "proto/objects.h"

namespace quor_core {

// ---- SignIn: one of eight states, in this order.
struct SignInIdle {};
struct SignInPending {
    std::string user_code, verification_uri, verification_uri_complete;
    std::uint64_t expires_at_ms = 0;  // local clock
};
struct SignInConsentRequired {};
struct ReplaceCandidate {
    std::string device_id, name;
    std::optional<std::string> last_seen_day;
};
struct SignInChooseReplace {
    std::vector<ReplaceCandidate> candidates;
};
struct SignInEnrolling {};
struct SignInDone {};
struct SignInBlocked {
    std::string code, message;
};
struct SignInError {
    std::string message;
    std::optional<std::string> code;
};

using SignIn = std::variant<SignInIdle, SignInPending, SignInConsentRequired, SignInChooseReplace, SignInEnrolling,
                            SignInDone, SignInBlocked, SignInError>;

// {"state": name, then the state's fields}; "code" of an error is left out
// when there is none, a candidate's last_seen_day is null when unknown.
nlohmann::json signin_to_json(const SignIn& s);

// ---- Error kinds the flows tell apart by type.
struct SignInExpired {};    // "Your sign-in has expired. Sign in again."
struct NoAnswer {};         // "The account server did not answer in time. ..."
struct EnrollCancelled {};  // "cancelled"

inline constexpr std::string_view signin_expired_text = "Your sign-in has expired. Sign in again.";
inline constexpr std::string_view no_answer_text =
    "The account server did not answer in time. Check your internet connection and try again.";

// The error of an account flow: a root (a plain text, one of the kinds above,
// or an account server client failure) and the context added on the way out,
// outermost first.
class AgentError {
public:
    using Root = std::variant<std::string, SignInExpired, NoAnswer, EnrollCancelled, zelvo::Failure>;

    AgentError(Root root) : root_(std::move(root)) {}  // NOLINT: implicit by design
    AgentError(const char* text) : root_(std::string(text)) {}  // NOLINT

    template <typename K>
    bool is() const { return std::holds_alternative<K>(root_); }
    const zelvo::Failure* failure() const { return std::get_if<zelvo::Failure>(&root_); }
    const ZelvoError* zelvo() const { return failure() != nullptr ? failure()->zelvo() : nullptr; }

    // Adds an outer context ("registration request: ...").
    AgentError context(std::string outer) &&;
    // The outermost message alone.
    std::string message() const;
    // Every message, outermost first, joined by ": ".
    std::string chain() const;

private:
    std::string root_text() const;
    Root root_;
    std::vector<std::string> context_;
};

// A failed outcome built from the error's parts. Coroutines return failures
// through this (a function's prvalue) rather than through a temporary
// AgentError: g++ 12 may destroy a temporary of a co_return twice.
template <typename T, typename... A>
quor::Result<T, AgentError> fail(A&&... parts) {
    return quor::Err(AgentError(std::forward<A>(parts)...));
}

// ---- The hardware-identifier consent.
namespace consent {
inline constexpr std::string_view version = "2026-11-19.draft-2";
extern const std::string_view text;
extern const std::string_view refused_message;
// Lowercase hex SHA-256 of the text's UTF-8 bytes.
std::string text_sha256();
}  // namespace consent

// ---- The clock of the sign-in flows: the local wall clock in milliseconds
// and a cancellable sleep. Tests pass a manual one.
struct SignInClock {
    std::function<std::uint64_t()> now_ms;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    static SignInClock system();
};

// ---- Registration.

// The replacement choice of a registration run.
struct EnrollChoice {
    enum Kind { undecided, new_device, replace } kind = undecided;
    std::string device_id;  // for replace
};

// A challenge of the account server and the key's attestation for it.
struct EnrollAttestation {
    std::string challenge_id;
    quor_proto::Hash32 nonce{};
    std::string format;               // "none" for the software key
    std::optional<std::string> blob;  // none when the attestation has none
};

// A registration request ready to be sent.
struct PreparedEnrollment {
    std::string token;
    SharedKey key;                     // the key being registered
    std::optional<SharedKey> discard;  // the key it replaces after success
    nlohmann::json body;
    std::optional<std::string> replaces;
};

namespace agent {
// The sentence shown for a registration refusal code, or none.
std::optional<std::string> enrollment_refusal_message(std::string_view code);
// COSE_Sign1 over the enrolment claims (challenge id, nonce), signed by key;
// "enrollment challenge: {}" when the claims are refused.
quor::Result<std::string, AgentError> enroll_nonce_sig(const std::string& challenge_id,
                                                       const quor_proto::Hash32& nonce, const DeviceKey& key);
}  // namespace agent

namespace signin {
// Saturating a + b and a * b on unsigned 64-bit values.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);
// The poll's waiting time in seconds: at least 1, at most one hour, so a
// server value can neither busy-loop the poll nor overflow a timer.
std::uint64_t clamp_interval_s(std::uint64_t interval_s);
// The error code of a token endpoint refusal: the top-level "error" text
// first, then "/error/code" text, else none.
std::optional<std::string> token_error_code(const nlohmann::json& body);
}  // namespace signin

}  // namespace quor_core
