/*
 * Answers the page's calls: command_handler finds the name in COMMANDS and runs the body at the
 * same index in BODIES. A body checks its arguments first, and a failed check has already sent the
 * rejection, so it just returns. Agent work then goes through window_call or ensure_running in a
 * runtime task, update work goes to a detached thread, and the rest replies on the spot. Work that
 * outlives the call copies what it needs from the context, since the arguments and the reply
 * reference end with the call.
 */
#include "app/commands.h"

#include <algorithm>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "app/autostart.h"
#include "app/core_client.h"
#include "app/i18n.h"
#include "app/runtime.h"
#include "app/update_flow.h"
#include "app/updater.h"
#include "app/web_url.h"
#include "quor_build_settings.h"

namespace commands {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

// Exact byte comparison against a fixed list (length first, then bytes).
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return n == name; });
}

// Compact JSON; the replace handler turns invalid UTF-8 into U+FFFD, where the default handler
// would throw.
Answer json_answer(const Json& v) { return {true, v.dump(-1, ' ', false, Json::error_handler_t::replace)}; }
Answer rejection(std::string text) { return {false, std::move(text)}; }

// The bridge's argument checks: one text naming the command and the member.
enum class Type { text, boolean };
// Returns a pointer into args, valid only as long as args is. Null means the rejection has already
// been sent, so the caller must return without replying again. A member that is present but JSON
// null fails the type check and is not reported as missing.
const Json* argument(const Json& args, std::string_view command, const char* name, Type type, const Reply& reply) {
    const Json* v = nullptr;
    if (args.is_object()) {
        if (auto it = args.find(name); it != args.end()) v = &*it;
    }
    const std::string head = "Command " + std::string(command) + ": the argument \"" + name + "\"";
    if (v == nullptr) {
        reply(rejection(head + " is missing"));
    } else if (type == Type::text && !v->is_string()) {
        reply(rejection(head + " must be text"));
    } else if (type == Type::boolean && !v->is_boolean()) {
        reply(rejection(head + " must be true or false"));
    } else {
        return v;
    }
    return nullptr;
}

// A control request from the window. "status" gives up after timeout: the
// page polls it, and a hung agent must not collect its requests.
asio::awaitable<core_client::CallResult> window_call(std::string method, Json params, std::chrono::milliseconds timeout) {
    if (method != "status") co_return co_await core_client::call(std::move(method), std::move(params));
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto request = core_client::call(std::move(method), std::move(params));
    // as_tuple delivers the timer's error as a value, so cancelling the timer when the request
    // wins throws nothing.
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The operator cancels the side that loses and resumes once both have ended; index 0 is the
    // request, index 1 the timer.
    auto first = co_await (std::move(request) || std::move(expiry));
    if (first.index() == 1) co_return quor::Err(i18n::t("error.agentTimeout"));
    co_return std::get<0>(std::move(first));
}

asio::awaitable<void> run_core(std::string method, Json params, std::chrono::milliseconds timeout, Reply reply) {
    auto r = co_await window_call(std::move(method), std::move(params), timeout);
    reply(r ? json_answer(*r) : rejection(r.error()));
}

asio::awaitable<void> run_ensure_core(std::chrono::milliseconds timeout, Reply reply) {
    core_client::StartOptions options;
    options.probe_limit = timeout;  // an agent that takes the status request and stays silent ends the start
    auto r = co_await core_client::ensure_running(std::move(options));
    // Success carries no data, so the page receives JSON null.
    reply(r ? json_answer(nullptr) : rejection(r.error()));
}

// The address of a link kind: from the sign-in state or the status snapshot.
asio::awaitable<quor::Result<std::string, std::string>> link_address(std::string kind, std::chrono::milliseconds timeout) {
    // Only the "status" branch is limited by timeout: window_call ignores it for "signin.status",
    // which waits as long as the agent takes.
    const bool signin = kind == "signin";
    auto r = co_await window_call(signin ? "signin.status" : "status", nullptr, timeout);
    if (!r) co_return quor::Err(r.error());
    const Json* value = nullptr;
    if (signin) {
        if (r->is_object()) {
            if (auto it = r->find("verification_uri_complete"); it != r->end()) value = &*it;
        }
    } else if (r->is_object()) {
        if (auto links = r->find("links"); links != r->end() && links->is_object()) {
            if (auto it = links->find(kind); it != links->end()) value = &*it;
        }
    }
    // A missing member, a reply of another shape and a value that is not text all end in the same
    // refusal. value points into r, so the text is copied out before r goes away.
    if (value == nullptr || !value->is_string())
        co_return quor::Err(i18n::t(signin ? "error.noSignin" : "error.linkUnavailable"));
    co_return value->get<std::string>();
}

asio::awaitable<void> run_open_link(std::string kind, std::chrono::milliseconds timeout, OpenUrl open_url, Reply reply) {
    auto address = co_await link_address(std::move(kind), timeout);
    if (!address) {
        reply(rejection(address.error()));
        co_return;
    }
    // The agent's text is never opened as received: open_url gets the parser's rewritten form, and
    // only after every check has passed.
    auto url = checked_link(*address);
    if (!url) {
        reply(rejection(url.error()));
        co_return;
    }
    auto opened = open_url(*url);
    reply(opened ? json_answer(nullptr) : rejection(opened.error()));
}

void spawn(Context& ctx, std::function<asio::awaitable<void>()> task) {
    // Commands that use no runtime do not pass through here, so a context without one still serves
    // them.
    QUOR_CHECK(ctx.runtime != nullptr);
    ctx.runtime->spawn(std::move(task));
}

// One function per command: it checks its arguments and answers through
// reply, now or from a task.
using Body = void (*)(Context&, std::string_view, const Json&, const Reply&);

void cmd_core(Context& ctx, std::string_view name, const Json& args, const Reply& reply) {
    const Json* method = argument(args, name, "method", Type::text, reply);
    if (method == nullptr) return;
    const std::string m = method->get<std::string>();
    if (!listed(ALLOWED_METHODS, m)) {
        reply(rejection(i18n::tv("error.methodNotAllowed", {{"method", m}})));  // nothing reaches the agent
        return;
    }
    // Absent params are sent as null; present ones go on unchanged, whatever their JSON type.
    // Calling find is valid because argument returns a value only when args is an object.
    Json params = nullptr;
    if (auto it = args.find("params"); it != args.end()) params = *it;
    // The lambda is a plain function that passes its captures by value to run_core. The coroutine
    // frame therefore holds its own copies and does not depend on the closure staying alive.
    auto task = [m, params = std::move(params), timeout = ctx.status_timeout, reply] {
        return run_core(m, params, timeout, reply);
    };
    spawn(ctx, std::move(task));
}

void cmd_ensure_core(Context& ctx, std::string_view, const Json&, const Reply& reply) {
    auto task = [timeout = ctx.status_timeout, reply] { return run_ensure_core(timeout, reply); };
    spawn(ctx, std::move(task));
}

void cmd_open_link(Context& ctx, std::string_view name, const Json& args, const Reply& reply) {
    const Json* kind = argument(args, name, "kind", Type::text, reply);
    if (kind == nullptr) return;
    const std::string k = kind->get<std::string>();
    if (!listed(LINK_KINDS, k)) {
        reply(rejection(i18n::t("error.unknownLink")));  // the agent is not asked
        return;
    }
    // The opener and the time limit are copied here, so the task does not read ctx from a worker
    // thread.
    auto task = [k, timeout = ctx.status_timeout, open = ctx.open_url, reply] {
        return run_open_link(k, timeout, open, reply);
    };
    spawn(ctx, std::move(task));
}

// The update commands fetch with blocking calls, on a thread of their own,
// so the runtime's workers stay free for the agent's requests.
void cmd_check_update(Context&, std::string_view, const Json&, const Reply& reply) {
    std::thread([reply] {
        auto r = update_flow::check_update(quor_build::update_feed_url, updater::channel_pubkeys(), quor_build::version);
        reply(r ? json_answer(*r) : rejection(r.error()));
    }).detach();
}

void cmd_install_update(Context& ctx, std::string_view, const Json&, const Reply& reply) {
    // Whatever text install_update returns is sent as a rejection; this command has no ok answer.
    // The folder, file name and restart function are copied because the thread may outlast this
    // call.
    std::thread([reply, restart = ctx.restart, folder = ctx.install_folder, app_file = ctx.app_file] {
        reply(rejection(update_flow::install_update(quor_build::update_feed_url, updater::channel_pubkeys(),
                                                    quor_build::version, folder, restart, app_file)));
    }).detach();
}

void cmd_build_info(Context&, std::string_view, const Json&, const Reply& reply) { reply(json_answer(build_info())); }

void cmd_set_locale(Context& ctx, std::string_view name, const Json& args, const Reply& reply) {
    const Json* locale = argument(args, name, "locale", Type::text, reply);
    if (locale == nullptr) return;
    // resolve gives an index into LOCALE_TABLE. The language must be set before relabel_tray runs,
    // because that function writes the texts of the current language. The answer is the table's
    // code, which can differ from the one requested.
    const std::size_t index = i18n::resolve(locale->get<std::string>());
    i18n::set_current(index);
    if (ctx.relabel_tray) ctx.relabel_tray();
    reply(json_answer(Json(std::string(i18n::LOCALE_TABLE[index]))));
}

// The page's own message file, answered as one JSON string holding its
// bytes (never parsed here); the page parses it.
void cmd_i18n_messages(Context&, std::string_view name, const Json& args, const Reply& reply) {
    const Json* locale = argument(args, name, "locale", Type::text, reply);
    if (locale == nullptr) return;
    // The path is built from the table's code and not from the page's text, so a request can name
    // only files of listed languages. The exact lookup matters too: page_file would fall back to
    // the index page and answer HTML in place of messages.
    const std::string code(i18n::LOCALE_TABLE[i18n::resolve(locale->get<std::string>())]);
    auto bundle = app_config::page_file_exact("/locales/" + code + ".json");
    reply(bundle ? json_answer(Json(std::move(*bundle))) : rejection("No window messages for " + code));
}

void cmd_autostart_get(Context&, std::string_view, const Json&, const Reply& reply) {
    reply(json_answer(autostart::is_enabled()));
}

void cmd_autostart_set(Context& ctx, std::string_view name, const Json& args, const Reply& reply) {
    const Json* enabled = argument(args, name, "enabled", Type::boolean, reply);
    if (enabled == nullptr) return;
    // The answer is the state read back after the change, not a copy of the requested value.
    auto r = autostart::set(enabled->get<bool>(), ctx.program);  // a failure is not read back
    reply(r ? json_answer(*r) : rejection(r.error()));
}

// In the order of COMMANDS.
constexpr std::array<Body, COMMANDS.size()> BODIES = {
    cmd_core, cmd_ensure_core, cmd_open_link, cmd_check_update, cmd_install_update,
    cmd_build_info, cmd_set_locale, cmd_i18n_messages, cmd_autostart_get, cmd_autostart_set};

}  // namespace

Json build_info() { return updater::info(); }

std::string unknown_command(std::string_view name) { return "Unknown command: " + std::string(name); }

quor::Result<std::string, std::string> checked_link(std::string_view address) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto b = address.find_first_not_of(blanks);
    // For " ab " the first kept index is 1 and the last is 2, giving 2 - 1 + 1 = 2 characters.
    // Text of blanks alone becomes an empty view, since substr would throw on npos.
    address = b == std::string_view::npos ? std::string_view() : address.substr(b, address.find_last_not_of(blanks) - b + 1);
    auto url = web_url::parse(address);
    if (!url) return quor::Err(i18n::t("error.link.invalid"));
    // The first failed check picks the message: an http address with a user name is refused for
    // the user name, not for its scheme.
    if (!url->username.empty() || !url->password.empty()) return quor::Err(i18n::t("error.link.userInfo"));
    if (!url->host || url->host->empty()) return quor::Err(i18n::t("error.link.noHost"));
    // Plain http is refused like any other scheme but has a text of its own, so it must be tested
    // before the general https check.
    if (url->scheme == "http") return quor::Err(i18n::t("error.link.notHttps"));
    if (url->scheme != "https") return quor::Err(i18n::t("error.link.notWeb"));
    return url->href();
}

bool command_handler(Context& ctx, std::string_view name, const Json& args, Reply reply) {
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        if (COMMANDS[i] == name) {  // exact bytes
            // The shared index ties the two tables together. Reordering one alone would run the
            // wrong body, and a body left out of BODIES would still compile, leaving a null
            // pointer at the end.
            BODIES[i](ctx, name, args, reply);
            return true;
        }
    }
    return false;
}

}  // namespace commands
