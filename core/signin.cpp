// The sign-in state, the device-code sign-in and the token refresh: the
// agent operations of the account flows, and their plain helpers.
#include "core/signin.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/crypto.h>

#include "core/agent.h"
#include "core/identity/seal.h"
#include "core/log.h"
#include "core/zelvo.h"
#include "proto/keys.h"
#include "proto/strict_json.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
// Runs the device-code sign-in and supplies the account flows with access tokens. A started
// sign-in publishes a pending state and spawns a poll; once the poll receives tokens it stores
// them and goes straight on to enrollment. Later calls take the cached access token or refresh it
// under refresh_mu_. The shown state lives behind signin_mu_, the cached token behind auth_mu_,
// and lasting values change through with_state followed by save. Two counters keep late writers
// out: signin_generation_ for polls and enroll_cancel_ for enrollment runs, so a flow compares its
// own number again before it publishes.
constexpr const char* module = "quor_core::signin";

// With a token expiring at 100000 ms, a call at 69999 still gets it and a call at 70000 refreshes,
// because cached_access_token compares strictly.
constexpr std::uint64_t cache_margin_ms = 30'000;
constexpr std::uint64_t max_interval_s = 3600;

// Merges the call operators of several lambdas so that std::visit picks one by type. The visits
// here have no catch-all, so a new variant alternative fails to compile until it gets its own
// lambda.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Writes the high four bits first, so the byte 0xAF becomes "af".
std::string hex(const quor_proto::Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : d) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Decodes each sequence in full instead of only checking its shape. For E2 82 AC the length is 3,
// the lead byte gives 2, and the two continuation bytes extend it to 0x82 and then 0x20AC, which
// is in range. Empty text is valid.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Length 0 marks a byte that cannot start a sequence: a stray continuation byte, C0 or C1,
        // which could only begin overlong forms, and everything above F4.
        std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // This check must precede the inner loop, which reads s[i + k] without testing the bounds
        // itself.
        if (n == 0 || i + n > s.size()) return false;
        // The shifted mask keeps only the payload bits of the lead byte: 0x1F for two bytes, 0x0F
        // for three, 0x07 for four.
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses what the byte patterns alone let through: E0 80 80 decodes to 0, below the
        // three-byte minimum 0x800; ED A0 80 decodes to the surrogate 0xD800; F4 90 80 80 decodes
        // to 0x110000, past the last code point.
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// The stored refresh token as text, or none when it cannot be recovered.
std::optional<std::string> recover_refresh_token(const std::filesystem::path& data_dir, const std::string& stored) {
    const std::string_view prefix = identity::sealed_prefix;
    // The prefix alone tells the two stored forms apart: with it, the rest is base64 of sealed
    // bytes; without it, the whole string is base64 of the token itself.
    const bool sealed = stored.starts_with(prefix);
    auto decoded = quor_proto::keys::b64_decode(sealed ? std::string_view(stored).substr(prefix.size()) : stored);
    if (!decoded) return std::nullopt;
    quor_proto::Bytes bytes = std::move(*decoded);
    if (sealed) {
        auto plain = identity::unseal(data_dir, bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (!plain) return std::nullopt;
        bytes = std::move(*plain);
    }
    std::string token(bytes.begin(), bytes.end());
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is not
    // read again. It runs before the UTF-8 check so that the buffer is wiped on both outcomes.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!valid_utf8(token)) return std::nullopt;
    return token;
}

}  // namespace

// Failed outcomes, built outside the coroutines: g++ 12 destroys a braced
// temporary inside a coroutine's co_return twice.
template <typename T>
quor::Result<T, AgentError> read_failed(std::string text) {
    return AgentError(zelvo::Failure{zelvo::ReadError{std::move(text)}});
}

// ---- plain helpers

json signin_to_json(const SignIn& s) {
    return std::visit(
        Overload{
            [](const SignInIdle&) { return json{{"state", "idle"}}; },
            [](const SignInPending& p) {
                return json{{"state", "pending"},
                            {"user_code", p.user_code},
                            {"verification_uri", p.verification_uri},
                            {"verification_uri_complete", p.verification_uri_complete},
                            {"expires_at_ms", p.expires_at_ms}};
            },
            [](const SignInConsentRequired&) { return json{{"state", "consent_required"}}; },
            [](const SignInChooseReplace& c) {
                json list = json::array();
                for (const auto& d : c.candidates) {
                    list.push_back(json{{"device_id", d.device_id},
                                        {"name", d.name},
                                        {"last_seen_day", d.last_seen_day ? json(*d.last_seen_day) : json(nullptr)}});
                }
                return json{{"state", "choose_replace"}, {"candidates", std::move(list)}};
            },
            [](const SignInEnrolling&) { return json{{"state", "enrolling"}}; },
            [](const SignInDone&) { return json{{"state", "done"}}; },
            [](const SignInBlocked& b) { return json{{"state", "blocked"}, {"code", b.code}, {"message", b.message}}; },
            [](const SignInError& e) {
                json out{{"state", "error"}, {"message", e.message}};
                if (e.code) out["code"] = *e.code;
                return out;
            },
        },
        s);
}

AgentError AgentError::context(std::string outer) && {
    // Inserting at the front keeps the newest context outermost. Root "x" with context "b" and
    // then "a" gives the message "a" and the chain "a: b: x". The call consumes the error, so use
    // the returned one.
    context_.insert(context_.begin(), std::move(outer));
    return std::move(*this);
}

std::string AgentError::root_text() const {
    return std::visit(Overload{
                          [](const std::string& t) { return t; },
                          [](const SignInExpired&) { return std::string(signin_expired_text); },
                          [](const NoAnswer&) { return std::string(no_answer_text); },
                          [](const EnrollCancelled&) { return std::string("cancelled"); },
                          [](const zelvo::Failure& f) { return f.message(); },
                      },
                      root_);
}

// Once a context has been added, the root no longer appears here; chain() is the one that still
// carries it, which is why the log uses that.
std::string AgentError::message() const { return context_.empty() ? root_text() : context_.front(); }

std::string AgentError::chain() const {
    std::string out;
    for (const auto& c : context_) out += c + ": ";
    return out + root_text();
}

namespace consent {
// text_sha256 is computed from these exact bytes, so even a changed space gives a different digest
// in hw_consent_view.
const std::string_view text =
    "The desktop app sends identifiers of this computer's hardware (security chip, graphics card, board, disk, "
    "network adapters) to Brelo Compute so that one physical machine counts as one device. We keep only keyed "
    "fingerprints of them, never the raw values such as MAC addresses or serial numbers. Withdrawing this stops "
    "further reports, and a device without it cannot be enrolled for paid work.";
// Shown in two places: as refused_message in the consent view and as the sentence for the refusal
// code "consent_required".
const std::string_view refused_message =
    "Brelo Compute can't register this computer for paid work without the hardware check. It makes sure one "
    "physical machine counts as one device. Nothing was collected or sent. You can change your mind at any time "
    "in the app.";
std::string text_sha256() {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return hex(quor_proto::sha256(quor_proto::ByteView(p, text.size())));
}
}  // namespace consent

SignInClock SignInClock::system() {
    SignInClock c;
    c.now_ms = [] { return quor_proto::now_ms(); };
    c.sleep = [](std::chrono::milliseconds d) { return rt::sleep_for(d); };
    return c;
}

namespace signin {
// Testing against UINT64_MAX - b avoids the overflow it looks for. With b = 5, any a above
// UINT64_MAX - 5 yields UINT64_MAX instead of wrapping round to a small, long-past time.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    // The zero test also protects the division below from a zero b.
    if (a == 0 || b == 0) return 0;
    return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
// An interval of 0 becomes 1 and 7200 becomes 3600.
std::uint64_t clamp_interval_s(std::uint64_t interval_s) { return std::clamp<std::uint64_t>(interval_s, 1, max_interval_s); }
// Accepts {"error": "slow_down"} as well as {"error": {"code": "slow_down"}}. A body that is not
// an object, such as the null poll_loop substitutes for unparsable text, gives none, as does a
// code that is not text.
std::optional<std::string> token_error_code(const json& body) {
    if (!body.is_object()) return std::nullopt;
    const json* error = strict_json::member(body, "error");
    if (error == nullptr) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    const json* code = error->is_object() ? strict_json::member(*error, "code") : nullptr;
    if (code != nullptr && code->is_string()) return code->get<std::string>();
    return std::nullopt;
}
}  // namespace signin

// ---- the agent's account access

namespace {

// The account server client's sending side: every request goes to the HTTP
// client as it is; a 401 answer to a request that carried a bearer token
// makes the agent forget that token, so the next call refreshes it instead
// of sending it again until it expires.
class DropsRefusedTokens final : public http::Transport {
public:
    DropsRefusedTokens(std::shared_ptr<http::Transport> inner, std::weak_ptr<Agent> agent)
        : inner_(std::move(inner)), agent_(std::move(agent)) {}

    asio::awaitable<quor::Result<http::Response, http::Error>> send(http::Request req) override {
        // Read before the request is moved into the inner transport, since req's headers cannot be
        // relied on afterwards.
        auto bearer = http::header(req.headers, "Authorization");
        auto sending = inner_->send(std::move(req));
        auto answer = co_await std::move(sending);
        // The scheme test guarantees that the seven characters of "Bearer " are there for
        // substr(7) to cut off, leaving the bare token to compare with the cached one.
        if (answer && answer->status == 401 && bearer && bearer->starts_with("Bearer ")) {
            if (auto agent = agent_.lock()) agent->forget_access_token(std::string_view(*bearer).substr(7));
        }
        co_return answer;
    }

private:
    std::shared_ptr<http::Transport> inner_;
    // Weak because the agent's own zelvo_ client is built over this transport; a shared pointer
    // back would make the agent keep itself alive. When the agent is gone, a 401 is simply passed
    // on.
    std::weak_ptr<Agent> agent_;
};

}  // namespace

void Agent::set_account_transport(std::shared_ptr<http::Transport> transport) {
    // http_client_ gets the bare transport; only requests made through zelvo_ pass the 401
    // watcher.
    http_client_ = transport;
    // weak_from_this needs an agent already owned by a shared_ptr. Called from the constructor it
    // would be empty, and refused tokens would stay cached.
    auto watched = std::make_shared<DropsRefusedTokens>(std::move(transport), weak_from_this());
    zelvo_ = std::make_shared<ZelvoClient>(config_.zelvo_url, config_.oauth_client_id, std::move(watched));
}

// Installs a new object instead of changing the old one, so a poll that already copied the pointer
// finishes on the clock it began with.
void Agent::set_signin_clock(SignInClock clock) { signin_clock_ = std::make_shared<const SignInClock>(std::move(clock)); }

// ---- sign-in state

SignIn Agent::signin_state() const {
    std::lock_guard lock(signin_mu_);
    return signin_;
}

void Agent::set_signin(SignIn s) {
    // Overwrites unconditionally, so the caller must first make sure it still owns the state, as
    // poll_device_code does by comparing generations.
    std::lock_guard lock(signin_mu_);
    signin_ = std::move(s);
}

// The generation is the enroll_cancel_ value the enrollment run belongs to. On a mismatch the new
// state is dropped silently.
void Agent::set_signin_if(std::uint64_t generation, SignIn s) {
    std::lock_guard lock(signin_mu_);
    // Read under the sign-in lock: a cancel raised before this read wins.
    if (enroll_cancel_.borrow() == generation) signin_ = std::move(s);
}

boost::asio::awaitable<SignIn> Agent::cancel_enrollment() {
    // Raised before the lock is taken: a run in set_signin_if either writes first, and its state
    // is then judged below, or sees the new value and writes nothing.
    raise_enroll_cancel();
    bool reset = false;
    {
        std::lock_guard lock(signin_mu_);
        // Only these two states are reset. A pending device code, a finished registration or an
        // error stays, and the device-code poll goes on, since it watches signin_generation_.
        if (std::holds_alternative<SignInChooseReplace>(signin_) || std::holds_alternative<SignInEnrolling>(signin_)) {
            signin_ = SignInIdle{};
            reset = true;
        }
    }
    // Runs after the lock's scope has closed, because signin_mu_ must not stay held while the
    // coroutine is suspended in a save.
    if (reset && !device_id()) co_await set_enroll_stop("cancelled");
    // Read afresh, since another flow may have changed the state during the save.
    co_return signin_state();
}

boost::asio::awaitable<void> Agent::set_enroll_stop(std::optional<std::string> code) {
    // with_state hands back the lambda's result, so setting the same code twice costs only one
    // save.
    const bool changed = with_state([&](State& s) noexcept {
        if (s.enroll_stop == code) return false;
        s.enroll_stop = std::move(code);
        return true;
    });
    if (changed) std::ignore = co_await save();  // a failure is logged there
}

boost::asio::awaitable<bool> Agent::set_enrollment(std::string device_id, std::string trust_ceiling, SharedKey key,
                                                   std::function<void(State&)> also) {
    // Taken now because key is moved away in the next statement.
    const auto key_id = key->device_key_id();
    // The key it replaces is the one the registration started from, or an
    // unused TPM key that the caller discards.
    std::ignore = change_identity(std::move(key), [&](State& s) noexcept {
        // Runs before the assignments below, so it cannot override the registration's own fields.
        // It must not throw: the surrounding lambda is noexcept, and an exception would end the
        // process.
        also(s);
        s.device_id = std::move(device_id);
        s.device_key_id = key_id;
        s.trust_ceiling = std::move(trust_ceiling);
    });
    // The registration already holds in memory, so the reconnect below happens even when saving
    // fails; the result only tells the caller whether the save succeeded.
    const bool saved = co_await save();  // a failure is logged there
    status_->update([](Status& s) noexcept { s.connection = ConnectionState::connecting; });
    reconnect_now();
    co_return saved;
}

json Agent::hw_consent_view() const {
    // with_state is not const, hence the cast; the lambda only copies the decision out.
    const auto stored = const_cast<Agent*>(this)->with_state([](State& s) noexcept { return s.hw_consent; });
    // Stays null until a decision is stored, so the window can tell "not asked yet" from
    // "refused".
    json decision = nullptr;
    if (stored) decision = stored->accepted ? "accepted" : "refused";
    return json{{"kind", "hw_identifiers"},
                {"version", consent::version},
                {"text", consent::text},
                {"text_sha256", consent::text_sha256()},
                {"decision", decision},
                {"refused_message", consent::refused_message}};
}

std::optional<std::string> agent::enrollment_refusal_message(std::string_view code) {
    static const std::pair<std::string_view, std::string_view> sentences[] = {
        {"device_limit",
         "Your account has reached its device limit. Verify your identity on the web, or remove a device you no "
         "longer use, then try again."},
        {"hardware_in_use",
         "This computer is already registered to another Brelo Compute account. Remove it from that account first "
         "(Devices on the web, signed in to the other account), then try again here. Only one account can use a "
         "computer."},
        {"hw_ids_required", "This computer did not report enough hardware details to register."},
        {"consent_required", consent::refused_message},
        {"enrollment_refused",
         "Brelo Compute can't register this computer. If you think this is a mistake, contact support."},
        {"attestation_invalid", "This computer can't be registered for paid work right now."},
    };
    for (const auto& [c, sentence] : sentences) {
        // Codes must match exactly. None as the result is meaningful: enrollment_failed then tries
        // its other explanations.
        if (c == code) return std::string(sentence);
    }
    return std::nullopt;
}

boost::asio::awaitable<void> Agent::enrollment_failed(std::uint64_t generation, AgentError error, bool replacing) {
    // A cancelled run shows nothing, as whoever cancelled it has already dealt with the state.
    if (error.is<EnrollCancelled>()) co_return;
    if (enroll_cancel_.borrow() != generation) co_return;  // a newer run or a cancel owns the state
    if (error.is<SignInExpired>()) {
        // This suspends for a save, so the write that follows goes through set_signin_if, which
        // compares the generation again.
        co_await forget_sign_in();
        set_signin_if(generation, SignInError{std::string(signin_expired_text), "signin_expired"});
        co_return;
    }
    log::get(module)->warn("enrollment failed: {}", error.chain());
    if (const auto* z = error.zelvo()) {
        std::optional<SignInBlocked> blocked;
        // A known code wins over the status: a 409 with "hardware_in_use" shows its own sentence
        // even during a replacement. Only an unlisted code with 404 or 409 becomes
        // "replace_not_confirmed", and only when replacing.
        if (auto sentence = agent::enrollment_refusal_message(z->code)) {
            blocked = SignInBlocked{z->code, std::move(*sentence)};
        } else if (replacing && (z->status == 409 || z->status == 404)) {
            blocked = SignInBlocked{"replace_not_confirmed",
                                    "Brelo Compute couldn't confirm that this is the same computer. Register it as "
                                    "a new device instead."};
        }
        if (blocked) {
            // Passes a copy of the code, because blocked is still needed whole for the state set
            // after the save.
            auto stopping = set_enroll_stop(blocked->code);
            co_await std::move(stopping);
            set_signin_if(generation, std::move(*blocked));
            co_return;
        }
    }
    if (error.is<NoAnswer>()) {
        set_signin_if(generation, SignInError{std::string(no_answer_text), "no_answer"});
        co_return;
    }
    // Shows only the outermost message; the full chain went to the log above.
    set_signin_if(generation, SignInError{error.message(), std::nullopt});
}

// ---- tokens

std::optional<std::string> Agent::cached_access_token() const {
    // The clock is a replaceable function, so it is called before the mutex is taken rather than
    // under it.
    const auto now = signin_clock_->now_ms();
    std::lock_guard lock(auth_mu_);
    if (auth_ && auth_->expires_ms > signin::sat_add(now, cache_margin_ms)) return auth_->access_token;
    return std::nullopt;
}

boost::asio::awaitable<quor::Result<std::string, AgentError>> Agent::access_token() {
    // The quick path: a token that is still good is returned without queueing for refresh_mu_.
    if (auto cached = cached_access_token()) co_return std::move(*cached);
    // One refresh at a time: a caller that waited here finds the token the
    // first one stored, and never spends the refresh token a second time.
    auto guard = co_await refresh_mu_.lock();
    if (auto cached = cached_access_token()) co_return std::move(*cached);
    // The guard travels along so that the refresh itself decides when the waiting callers may go
    // on.
    co_return co_await refresh_access_token(std::move(guard));
}

boost::asio::awaitable<quor::Result<std::string, AgentError>> Agent::refresh_access_token(rt::AsyncMutex::Guard held) {
    const auto stored = with_state([](State& s) noexcept { return s.refresh_token_sealed; });
    // A plain text, unlike the SignInExpired below, which makes enrollment_failed clear the saved
    // sign-in.
    if (!stored) co_return fail<std::string>("not signed in");
    auto token = recover_refresh_token(data_dir_, *stored);
    if (!token) co_return fail<std::string>(SignInExpired{});
    auto answer = co_await zelvo_->refresh_token(std::move(*token));
    if (!answer) {
        const auto* z = answer.error().zelvo();
        // Only "invalid_grant" with 400 or 401 counts as a verdict on the refresh token. Any other
        // failure, such as a lost connection or a 500, is returned as it is and leaves the stored
        // token for the next try.
        if (z != nullptr && (z->status == 400 || z->status == 401) && z->code == "invalid_grant") {
            log::get(module)->warn("the saved sign-in was refused ({}): sign in again", z->to_string());
            co_return fail<std::string>(SignInExpired{});
        }
        co_return fail<std::string>(std::move(answer).error());
    }
    auto tokens = Tokens::read(*answer);
    if (!tokens) co_return read_failed<std::string>(std::move(tokens).error());
    // Must come before the guard is released, or the next waiter would find no cached token and
    // start a second refresh.
    const bool changed = keep_tokens(*tokens);
    // The callers waiting for this refresh find its token now; the state
    // file's save is this caller's own wait.
    held = rt::AsyncMutex::Guard{};
    if (changed) std::ignore = co_await save();  // a failure is logged there
    co_return std::move(tokens->access_token);
}

void Agent::forget_access_token(std::string_view token) {
    std::lock_guard lock(auth_mu_);
    // A 401 can arrive late: if token A was refused after a refresh had already cached token B,
    // the comparison keeps B.
    if (auth_ && auth_->access_token == token) auth_.reset();
}

boost::asio::awaitable<void> Agent::store_tokens(Tokens tokens) {
    // Saves only when a new refresh token was taken over; a new access token alone changes just
    // the cache.
    if (keep_tokens(tokens)) std::ignore = co_await save();  // a failure is logged there
}

bool Agent::keep_tokens(const Tokens& tokens) {
    // At 1000000 ms, a lifetime of 3600 s gives an expiry of 4600000 ms, and the token is served
    // until 4569999. Huge server values saturate instead of wrapping into the past.
    const auto expiry = signin::sat_add(signin_clock_->now_ms(), signin::sat_mul(tokens.expires_in, 1000));
    {
        std::lock_guard lock(auth_mu_);
        auth_ = CachedToken{tokens.access_token, expiry};
    }
    // An answer without a refresh token leaves the stored one in force; false tells the caller
    // that nothing needs saving.
    if (!tokens.refresh_token) return false;
    const auto& rt_text = *tokens.refresh_token;
    auto sealed = identity::seal(data_dir_, quor_proto::ByteView(reinterpret_cast<const std::uint8_t*>(rt_text.data()),
                                                                 rt_text.size()));
    if (!sealed) return false;  // the stored token stays as it was
    // The prefix is what recover_refresh_token looks for, so both must keep using the same one.
    const std::string text = std::string(identity::sealed_prefix) +
                             zelvo::b64(std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
    with_state([&](State& s) noexcept { s.refresh_token_sealed = text; });
    return true;
}

boost::asio::awaitable<void> Agent::forget_sign_in() {
    {
        std::lock_guard lock(auth_mu_);
        auth_.reset();
    }
    with_state([](State& s) noexcept { s.refresh_token_sealed.reset(); });
    std::ignore = co_await save();  // a failure is logged there
    // A registered device keeps its connection state, even though its sign-in is gone.
    if (!device_id()) status_->update([](Status& s) noexcept { s.connection = ConnectionState::not_signed_in; });
}

// ---- device-code sign-in

boost::asio::awaitable<quor::Result<json, AgentError>> Agent::signin_start(std::shared_ptr<Agent> self) {
    // Ends any enrollment run's claim on the state first, so it cannot write over the new pending
    // state through set_signin_if.
    self->raise_enroll_cancel();
    auto fields = DeviceLinkInfo::this_device().form_fields();
    auto code = co_await self->zelvo_->device_authorization(fields);
    if (!code) co_return fail<json>(std::move(code).error());
    // Read after the answer, so the shown lifetime counts from the code's arrival and not from the
    // request.
    const auto now = self->signin_clock_->now_ms();
    SignInPending pending{code->user_code, code->verification_uri, code->verification_uri_complete,
                          signin::sat_add(now, signin::sat_mul(code->expires_in, 1000))};
    // A newer sign-in supersedes every earlier poll.
    const auto generation = self->signin_generation_.fetch_add(1) + 1;
    // The generation was raised just before, so an older poll that fails from here on finds a
    // mismatch and leaves this state alone.
    self->set_signin(pending);
    auto ex = co_await asio::this_coro::executor;
    // The poll runs detached and may outlive this call, so it gets its own shared pointer to the
    // agent and its own copy of the device code. Its outcome reaches the user only through the
    // sign-in state.
    auto poll = poll_device_code(self, generation, code->device_code, code->expires_in, code->interval);
    rt::spawn(ex, std::move(poll), asio::detached);
    co_return signin_to_json(pending);
}

boost::asio::awaitable<void> Agent::poll_device_code(std::shared_ptr<Agent> self, std::uint64_t generation,
                                                     std::string device_code, std::uint64_t expires_in_s,
                                                     std::uint64_t interval_s) {
    auto ended = co_await poll_loop(self, generation, std::move(device_code), expires_in_s, interval_s);
    // A superseded poll also ends as success. The second comparison covers a newer sign-in that
    // began while a real failure was on its way out.
    if (ended || self->signin_generation_.load() != generation) co_return;
    self->set_signin(SignInError{ended.error(), std::nullopt});
}

boost::asio::awaitable<quor::Result<void, std::string>> Agent::poll_loop(std::shared_ptr<Agent> self,
                                                                          std::uint64_t generation,
                                                                          std::string device_code,
                                                                          std::uint64_t expires_in_s,
                                                                          std::uint64_t interval_s) {
    // Keeps one clock for the whole poll, so the deadline and later readings stay comparable even
    // if set_signin_clock is called meanwhile.
    const auto clock = self->signin_clock_;
    auto interval = signin::clamp_interval_s(interval_s);
    const auto deadline = signin::sat_add(clock->now_ms(), signin::sat_mul(expires_in_s, 1000));
    const auto superseded = [&] { return self->signin_generation_.load() != generation; };
    for (;;) {
        // Waits before the first request too, as the user needs time to enter the code.
        co_await clock->sleep(std::chrono::seconds(interval));
        if (superseded()) co_return quor::ok<std::string>();  // a newer sign-in owns the state
        // Checked after each sleep, so a long interval can overrun the deadline but no request is
        // sent once it has passed.
        if (clock->now_ms() > deadline) co_return std::string("the sign-in code expired, start again");
        auto sent = co_await self->zelvo_->device_token(device_code);
        // Asked again because the request suspended: tokens that arrive for a superseded sign-in
        // are dropped here, not stored.
        if (superseded()) co_return quor::ok<std::string>();
        // A failed request does not end the sign-in; it is repeated after the same interval until
        // the deadline.
        if (!sent) {
            log::get(module)->warn("device-code poll failed, retrying: {}", sent.error().text);
            continue;
        }
        auto parsed = strict_json::parse(std::string_view(sent->body), strict_json::Keys::last_wins);
        const json body = parsed ? std::move(parsed).value() : json(nullptr);
        if (sent->status < 200 || sent->status > 299) {
            // No recognisable code becomes an empty text, which matches none of the names below
            // and ends the poll with the HTTP status.
            const auto code = signin::token_error_code(body).value_or("");
            if (code == "slow_down") {
                // The longer wait holds for all later rounds: 5 s becomes 10 and then 15, while
                // 3598 stops at the cap of 3600.
                interval = signin::clamp_interval_s(signin::sat_add(interval, 5));
            } else if (code == "authorization_pending") {
            } else if (code == "access_denied") {
                co_return std::string("sign-in was declined");
            } else if (code == "expired_token") {
                co_return std::string("the sign-in code expired, start again");
            } else {
                co_return "token endpoint " + http::status_text(sent->status);
            }
            // Reached only after "slow_down" or "authorization_pending"; the other refusals have
            // returned.
            continue;
        }
        auto tokens = Tokens::read(body);
        if (!tokens) co_return std::move(tokens).error();
        auto storing = self->store_tokens(std::move(*tokens));
        co_await std::move(storing);
        self->status_->update([](Status& s) noexcept { s.connection = ConnectionState::not_enrolled; });
        EnrollChoice undecided;
        // Enrollment runs inside the poll's coroutine, but its outcome is not the poll's: the poll
        // reports success either way.
        co_await continue_enrollment(self, undecided);
        co_return quor::ok<std::string>();
    }
}

boost::asio::awaitable<quor::Result<json, AgentError>> Agent::reset_signin(std::shared_ptr<Agent> self) {
    // Cancelling comes before waiting for enroll_lock_; the other way round, a run holding the
    // lock would not hear of the cancel until it had finished.
    std::ignore = co_await self->cancel_enrollment();  // its answer is not needed
    auto guard = co_await self->enroll_lock_.lock();
    // Asked under the lock, because a run that finished while this waited may have registered the
    // computer after all.
    if (self->device_id()) {
        co_return fail<json>(
            "This computer is registered, so it keeps its sign-in. Use Sign out or Remove this device in Settings.");
    }
    self->signin_generation_.fetch_add(1);  // an earlier poll writes nothing more
    co_await self->forget_sign_in();
    // Must follow cancel_enrollment, which may just have stored "cancelled" as the stop; clearing
    // it earlier would leave that stop behind.
    auto stopping = self->set_enroll_stop(std::nullopt);
    co_await std::move(stopping);
    self->set_signin(SignInIdle{});
    log::get(module)->info("start over: the saved sign-in of this unregistered computer was cleared");
    co_return self->signin_json();
}

}  // namespace quor_core
