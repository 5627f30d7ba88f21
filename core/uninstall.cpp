/*
 * Signs a removal request with the device's existing key, sends it to the account server and puts
 * the outcome into one line of text. remove_device() carries out the steps in order and returns
 * early with a line at the first that fails. run() races it against a timer, and
 * uninstall_self_revoke() starts run() on a runtime of its own and hands back the line.
 */
#include "core/uninstall.h"

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/build_info.h"
#include "core/config.h"
#include "core/device_actions.h"
#include "core/http.h"
#include "core/identity/device_key.h"
#include "core/runtime.h"
#include "core/state.h"
#include "core/zelvo.h"

namespace quor_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// Used three times: for the HTTP client's total time, for the call alone, and in run() for all the
// steps together.
constexpr std::chrono::seconds limit{5};
constexpr const char* removed = "this device was removed from the account";
constexpr const char* not_registered = "this computer was not registered; nothing to remove from the account";
constexpr const char* no_answer = "the account server did not answer in time; remove this device on the website";

std::string error_line(const std::string& message) {
    return "could not remove this device from the account (" + message + "); remove it on the website";
}

// Everything after the start of the overall limit; the outcome line.
asio::awaitable<std::string> remove_device(fs::path data_dir, Config config) {
    const State state = State::load(data_dir);
    // A missing device id, like a missing key below, means there is nothing to revoke, so it is
    // not reported as an error.
    if (!state.device_id) co_return not_registered;
    const auto key = identity::open_existing(data_dir);
    if (!key) co_return not_registered;
    auto cose = agent::sign_device_control(**key, *state.device_id, "self_revoke");
    if (!cose) co_return error_line(cose.error());
    http::ClientOptions options;
    options.total_timeout = limit;
    options.user_agent = std::string("brelo-core/") + build_info::agent_version;
    auto client = http::make_client(options);
    if (!client) co_return error_line(client.error().text);
    const ZelvoClient zelvo(config.zelvo_url, config.oauth_client_id, *client);
    // Built from iterators, so zero bytes in the signed message do not cut it short.
    auto call = zelvo.device_control(*state.device_id, std::string(cose->begin(), cose->end()));
    auto timer = rt::sleep_for(limit);
    // The first side to succeed wins and the other is cancelled; index 0 is the server's answer,
    // index 1 the timer.
    auto answered = co_await (std::move(call) || std::move(timer));
    if (answered.index() == 1) co_return error_line("the account server did not answer in time");
    const auto& outcome = std::get<0>(answered);
    if (!outcome) co_return error_line(outcome.error().message());
    co_return removed;
}

// line must stay valid until this coroutine ends. The return value is 0 for either winner; the
// outcome is told by the text alone.
asio::awaitable<int> run(fs::path data_dir, Config config, std::string* line) {
    auto steps = remove_device(std::move(data_dir), std::move(config));
    auto timer = rt::sleep_for(limit);
    auto done = co_await (std::move(steps) || std::move(timer));
    *line = done.index() == 0 ? std::get<0>(std::move(done)) : std::string(no_answer);
    co_return 0;
}

}  // namespace

std::string uninstall_self_revoke(const Env& env) {
    const auto data_dir = config::default_data_dir(env);
    Config config = Config::load(data_dir, env);
    // Set beforehand, so there is a line to print even if run() ends without writing one.
    std::string line = no_answer;
    // One worker, so the races above never complete on two threads at once.
    // Never destroyed: the process ends right after the line is printed, and
    // an unanswered request may still hold the HTTP client.
    auto* runtime = new rt::Runtime(1, 1);
    std::ignore = runtime->run(run(data_dir, std::move(config), &line));
    return line;
}

}  // namespace quor_core
