// The window's ten commands, called by the page through the command bridge:
// the dispatcher, the argument checks, and the bodies. core, ensure_core and
// open_link run as tasks of the asynchronous runtime, the update commands on
// a thread of their own; the other five answer before the dispatcher
// returns, on the GUI thread. No GTK here: the bridge adapts, and the desktop
// launcher comes in through the context.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace app_rt {
class Runtime;
}

namespace commands {

// One answer to the page: a JSON value, or a rejection with a text.
struct Answer {
    bool ok = true;
    std::string value;  // JSON text when ok, else the rejection text
};
using Reply = std::function<void(Answer)>;

// Hands an address to the desktop's default URL handler; the failure is the
// handler's own text. Called on a worker thread.
using OpenUrl = std::function<quor::Result<void, std::string>(const std::string&)>;

struct Context {
    // Runs core, ensure_core and open_link. Required for those commands.
    app_rt::Runtime* runtime = nullptr;
    // Sets the tray's four item texts and its tooltip again in the current
    // language; empty before the tray exists.
    std::function<void()> relabel_tray;
    // Ends quor-app and starts the installed program again (any thread).
    std::function<void()> restart;
    // The folder of quor-app's program, where updates are installed, and the
    // program's own file name there.
    std::filesystem::path install_folder;
    std::string app_file = "quor-app";
    // quor-app's own program, named by the start-at-sign-in entry.
    std::filesystem::path program;
    OpenUrl open_url;
    // How long a "status" request of the page, and each probe of ensure_core,
    // may wait for the agent, so that a hung agent can neither pile up the
    // page's polls nor hold a start for ever. Other methods wait as long as
    // the agent takes (a registration can take minutes).
    std::chrono::milliseconds status_timeout{10000};
};

// The window's commands, by exact name.
inline constexpr std::array<std::string_view, 10> COMMANDS = {
    "core", "ensure_core", "open_link", "check_update", "install_update",
    "build_info", "set_locale", "i18n_messages", "autostart_get", "autostart_set"};

// The agent control methods the page may reach through core.
inline constexpr std::array<std::string_view, 22> ALLOWED_METHODS = {
    "status", "settings.get", "settings.set", "pause", "resume", "benchmark.now", "reconnect",
    "signin.status", "signin.start", "signin.reset", "signout", "enroll", "enroll.cancel",
    "device", "estimate", "earnings", "wallets",
    "device.control", "hw_consent.get", "hw_consent.set", "recovery.prove", "identity.repair"};

// The kinds of open_link; "signin" comes from the sign-in state, the others
// from the status snapshot's links.
inline constexpr std::array<std::string_view, 10> LINK_KINDS = {
    "signin", "earn", "trust", "wallet", "verify", "devices", "recover", "dashboard", "acceptable_use",
    "contributor_agreement"};

// Dispatches one call by its exact name. False when the name is not one of
// the ten (the bridge then answers with unknown_command); else reply is called
// once, now or later, possibly on another thread.
bool command_handler(Context& ctx, std::string_view name, const nlohmann::json& args, Reply reply);

// The bridge's own answer to a name that is not a command.
std::string unknown_command(std::string_view name);

// The build facts the window shows: {"channel":"release","dev_build":false}.
nlohmann::json build_info();

// Checks an address from the agent in open_link's order (trim, parse, user
// info, host, scheme). The address to open, as the parser writes it, or the
// refusal text in the current language.
quor::Result<std::string, std::string> checked_link(std::string_view address);

}  // namespace commands
