/*
 * Looks a control method up by name and runs its handler with the Agent and the params. Handlers
 * are coroutines that take both by value, so the arguments live in the coroutine frame across
 * every wait and the Agent cannot go away under a running call. Account queries follow one path:
 * the device id where one is needed, an access token, the request, and for some a reduced view of
 * the answer. The first step that fails ends the call with its text. Nothing is stored here;
 * lasting changes are made through the Agent.
 */
#include "core/dispatch.h"

#include <array>
#include <string_view>
#include <utility>

#include "core/agent.h"
#include "core/clock.h"
#include "core/device_view.h"
#include "core/money.h"
#include "core/settings.h"
#include "core/signin.h"
#include "core/zelvo.h"

namespace quor_core::control {

namespace {

using Json = nlohmann::json;
using AgentPtr = std::shared_ptr<Agent>;
using Handler = asio::awaitable<MethodResult> (*)(AgentPtr, Json);

MethodResult fail(std::string text) { return quor::Err(std::move(text)); }

// A member of params, only when params is an object; a member of another
// type counts as absent.
std::optional<std::string> text_param(const Json& params, const char* name) {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find(name);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An empty result is not the same as false: hw_consent_set refuses the first and records the
// second as a refusal.
std::optional<bool> bool_param(const Json& params, const char* name) {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find(name);
    if (it == params.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

asio::awaitable<MethodResult> status(AgentPtr a, Json) { co_return a->snapshot(); }

asio::awaitable<MethodResult> settings_get(AgentPtr a, Json) { co_return settings::to_json(a->settings()); }

// The changes of the settings answer once their save is done; the save
// waits for the disk on a blocking thread.
asio::awaitable<MethodResult> settings_set(AgentPtr a, Json params) {
    auto replacing = a->replace_settings(std::move(params));
    auto stored = co_await std::move(replacing);
    // A refused change answers with the error text alone; the settings are sent back only on
    // success, and then as they were stored.
    if (!stored) co_return fail(std::move(stored).error());
    co_return settings::to_json(*stored);
}

// The reply holds the settings that the pause returned, so the caller needs no settings.get after
// it.
asio::awaitable<MethodResult> pause(AgentPtr a, Json params) {
    auto pausing = a->pause(std::move(params));
    co_return settings::to_json(co_await std::move(pausing));
}

asio::awaitable<MethodResult> resume(AgentPtr a, Json) { co_return settings::to_json(co_await a->resume()); }

asio::awaitable<MethodResult> benchmark_now(AgentPtr a, Json params) {
    auto asking = a->benchmark_now(std::move(params));
    co_return settings::to_json(co_await std::move(asking));
}

// The reply waits for the sign-out to end, so a caller that has it can count on the sign-out
// having run.
asio::awaitable<MethodResult> signout(AgentPtr a, Json) {
    co_await a->sign_out();
    co_return Json::object();
}

// Only asks for the reconnect and waits for nothing: the empty object does not tell whether a
// connection came up.
asio::awaitable<MethodResult> reconnect(AgentPtr a, Json) {
    a->reconnect_now();
    co_return Json::object();
}

asio::awaitable<MethodResult> signin_status(AgentPtr a, Json) { co_return signin_to_json(a->signin_state()); }

asio::awaitable<MethodResult> signin_start(AgentPtr a, Json) {
    auto start = Agent::signin_start(a);
    auto r = co_await std::move(start);
    if (!r) co_return fail(r.error().message());
    co_return std::move(*r);
}

asio::awaitable<MethodResult> signin_reset(AgentPtr a, Json) {
    auto reset = Agent::reset_signin(a);
    auto r = co_await std::move(reset);
    if (!r) co_return fail(r.error().message());
    co_return std::move(*r);
}

// A replaces_device_id text selects the replace choice with that id; when it is absent or of
// another type, the default choice stands. The reply carries no error of its own: the sign-in
// state is read after the run, and the caller learns the outcome from that.
asio::awaitable<MethodResult> enroll(AgentPtr a, Json params) {
    EnrollChoice choice;
    if (auto replaces = text_param(params, "replaces_device_id")) choice = {EnrollChoice::replace, std::move(*replaces)};
    auto run = Agent::continue_enrollment(a, std::move(choice));
    co_await std::move(run);
    co_return signin_to_json(a->signin_state());
}

asio::awaitable<MethodResult> enroll_cancel(AgentPtr a, Json) {
    co_return signin_to_json(co_await a->cancel_enrollment());
}

asio::awaitable<MethodResult> device(AgentPtr a, Json) {
    const auto id = a->device_id();
    // Tested before the token is fetched, so a computer without a device id gets this answer
    // without any request for a token.
    if (!id) co_return fail("device not enrolled");
    auto token = co_await a->access_token();
    if (!token) co_return fail(token.error().message());
    // id and token are locals of this coroutine and outlive the wait on the request that was given
    // them.
    auto get = a->zelvo()->device(*id, *token);
    auto answer = co_await std::move(get);
    if (!answer) co_return fail(answer.error().message());
    co_return device_view::for_app(*answer);
}

asio::awaitable<MethodResult> estimate(AgentPtr a, Json) {
    const auto id = a->device_id();
    if (!id) co_return fail("device not enrolled");
    auto token = co_await a->access_token();
    if (!token) co_return fail(token.error().message());
    auto get = a->zelvo()->estimate(*id, *token);
    auto answer = co_await std::move(get);
    if (!answer) co_return fail(answer.error().message());
    // Unlike the device view, this reduction can refuse the server's answer; its text then becomes
    // the reply in place of the estimate.
    auto view = money::estimate_for_app(std::move(*answer));
    if (!view) co_return fail(std::move(view).error());
    co_return std::move(*view);
}

// No device id needed: a signed-in person whose computer is not registered
// sees the account's earnings.
asio::awaitable<MethodResult> earnings(AgentPtr a, Json) {
    auto token = co_await a->access_token();
    if (!token) co_return fail(token.error().message());
    auto get = a->zelvo()->get_json("/v1/earnings/summary", *token);
    auto answer = co_await std::move(get);
    if (!answer) co_return fail(answer.error().message());
    auto view = money::earnings_for_app(std::move(*answer));
    if (!view) co_return fail(std::move(view).error());
    co_return std::move(*view);
}

// The server's answer is passed on as it came, with no reduced view, so a member the server adds
// shows up in the reply.
asio::awaitable<MethodResult> wallets(AgentPtr a, Json) {
    auto token = co_await a->access_token();
    if (!token) co_return fail(token.error().message());
    auto get = a->zelvo()->get_json("/v1/wallets", *token);
    auto answer = co_await std::move(get);
    if (!answer) co_return fail(answer.error().message());
    co_return std::move(*answer);
}

// Runs in a fixed order: check the params, take the rotation lock, sign, send, and for a removal
// wipe the local identity. Bad params are refused before the lock, so they never wait for a key
// change.
asio::awaitable<MethodResult> device_control(AgentPtr a, Json params) {
    const auto action = text_param(params, "action");
    if (!action) co_return fail("action missing");
    if (*action != "pause" && *action != "resume" && *action != "self_revoke") co_return fail("unknown action " + *action);
    // An absent confirm compares unequal to "remove", so leaving it out is refused just like a
    // wrong word. Pause and resume do not look at it.
    if (*action == "self_revoke" && text_param(params, "confirm") != "remove")
        co_return fail("removing this device needs confirmation");
    // Signed and sent with the key the account server holds: a key change in
    // progress ends first, and none begins before the answer (and the wipe
    // that follows a removal).
    auto held = co_await a->rotate_lock().lock();
    auto control = a->device_control_cose(*action);
    if (!control) co_return fail(std::move(control).error());
    // The signed bytes are binary. Building the string from the iterator pair keeps zero bytes,
    // which a C string would end at.
    auto post = a->zelvo()->device_control(control->device_id, std::string(control->cose.begin(), control->cose.end()));
    auto sent = co_await std::move(post);
    if (!sent) {
        // The pointer is null when the failure carries no ZelvoError; such a failure has no code
        // to compare and takes the general message below.
        const ZelvoError* z = sent.error().zelvo();
        if (z != nullptr && z->code == "paused_by_mardo")
            co_return fail("This device was paused by Brelo Compute. Contact support to resume it.");
        co_return fail(sent.error().message());
    }
    // The wipe comes only after the server has accepted the removal. If sending fails, the key and
    // the device id are still here and the same action can be tried again. An error from the wipe
    // itself is reported although the server has already answered.
    if (*action == "self_revoke") {
        if (auto wiped = co_await a->wipe_local_identity(); !wiped) co_return fail(std::move(wiped).error());
    }
    co_return Json{{"action", *action}, {"done", true}};
}

asio::awaitable<MethodResult> hw_consent_get(AgentPtr a, Json) { co_return a->hw_consent_view(); }

// Records the answer to the consent text and moves the sign-in along with it. A refusal is stored
// just like an acceptance, with the version, the digest and the local time.
asio::awaitable<MethodResult> hw_consent_set(AgentPtr a, Json params) {
    const auto accept = bool_param(params, "accept");
    if (!accept) co_return fail("accept missing");
    const auto digest = text_param(params, "text_sha256");
    if (!digest) co_return fail("text_sha256 missing");
    // Ties the answer to the exact text that was shown: a window still showing an older text sends
    // another digest, and its answer is refused before anything is stored.
    if (*digest != consent::text_sha256()) co_return fail("the consent text changed; show the current text again");
    const HwConsent answer{*accept, std::string(consent::version), *digest, clock::local_now_ms()};
    a->with_state([&](State& s) noexcept { s.hw_consent = answer; });
    std::ignore = co_await a->save();  // logged there
    // Read after the save, because the sign-in state may have changed during that wait.
    const SignIn now = a->signin_state();
    const bool waiting = std::holds_alternative<SignInConsentRequired>(now);
    // Accepting goes on with the enrollment from the consent step or from a blocked sign-in, so
    // someone who refused earlier can accept later and continue. With a device id already present
    // the answer is only recorded.
    if (*accept && (waiting || std::holds_alternative<SignInBlocked>(now)) && !a->device_id()) {
        auto run = Agent::continue_enrollment(a, EnrollChoice{});
        co_await std::move(run);
    } else if (!*accept && waiting) {
        // Refusing blocks the sign-in only while it waits for consent; in other states it stays as
        // it is.
        a->set_signin(SignInBlocked{"consent_refused", std::string(consent::refused_message)});
    }
    co_return a->hw_consent_view();
}

// Only the presence of a code is tested here. The result of the proof, value or error, becomes the
// reply unchanged.
asio::awaitable<MethodResult> recovery_prove(AgentPtr a, Json params) {
    auto code = text_param(params, "code");
    if (!code) co_return fail("code missing");
    auto prove = Agent::recovery_prove(a, std::move(*code));
    co_return co_await std::move(prove);
}

// The repair is a key rotation, and its result is passed on unchanged.
asio::awaitable<MethodResult> identity_repair(AgentPtr a, Json) {
    auto rotate = Agent::rotate_key(a);
    co_return co_await std::move(rotate);
}

// Refuses every call. The name stays in the table so that the caller gets this explanation and not
// the unknown method text.
asio::awaitable<MethodResult> dev_simulate(AgentPtr, Json) {
    co_return fail("dev.simulate is only available in dev builds with dev mode on");
}

// The methods by name, compared exactly. (Every call is named before it is
// awaited: g++ 12 destroys temporaries of a co_await expression twice.)
constexpr std::array<std::pair<std::string_view, Handler>, 23> methods{{
    {"status", status},
    {"settings.get", settings_get},
    {"settings.set", settings_set},
    {"pause", pause},
    {"resume", resume},
    {"benchmark.now", benchmark_now},
    {"signout", signout},
    {"reconnect", reconnect},
    {"signin.status", signin_status},
    {"signin.start", signin_start},
    {"signin.reset", signin_reset},
    {"enroll", enroll},
    {"enroll.cancel", enroll_cancel},
    {"device", device},
    {"estimate", estimate},
    {"earnings", earnings},
    {"wallets", wallets},
    {"device.control", device_control},
    {"hw_consent.get", hw_consent_get},
    {"hw_consent.set", hw_consent_set},
    {"recovery.prove", recovery_prove},
    {"identity.repair", identity_repair},
    {"dev.simulate", dev_simulate},
}};

}  // namespace

// Tries the table from the top and returns from inside the loop at the first equal name. Case
// counts: "Status" matches no entry and ends as an unknown method.
asio::awaitable<MethodResult> dispatch(std::shared_ptr<Agent> agent, std::string method, nlohmann::json params,
                                       std::optional<std::string> params_repeat) {
    for (const auto& [name, handler] : methods) {
        // For the other methods params_repeat is dropped here; they work with params as they were
        // given.
        if (name != method) continue;
        // The settings reader refuses a repeated key wherever it is; nothing is stored.
        if (params_repeat && name == "settings.set") co_return fail("bad settings: " + *params_repeat);
        // Moving inside the loop is sound because this pass returns, so agent and params are moved
        // at most once.
        auto call = handler(std::move(agent), std::move(params));
        co_return co_await std::move(call);
    }
    co_return fail("unknown method " + method);
}

}  // namespace quor_core::control
