// The window's own commands, called by the page through the command bridge:
// the dispatcher and the commands answered at once on the GUI thread
// (build_info, set_locale, i18n_messages). No GTK here; the bridge adapts.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace commands {

// One answer to the page: a JSON value, or a rejection with a text.
struct Answer {
    bool ok = true;
    std::string value;  // JSON text when ok, else the rejection text
};
using Reply = std::function<void(Answer)>;

struct Context {
    // Sets the tray's four item texts and its tooltip again in the current
    // language; empty before the tray exists.
    std::function<void()> relabel_tray;
    // Ends quor-app and starts the installed program again (any thread).
    std::function<void()> restart;
    // The folder of quor-app's program, where updates are installed, and the
    // program's own file name there.
    std::filesystem::path install_folder;
    std::string app_file = "quor-app";
};

// Dispatches one call by its exact name. False when the name is not one of
// the window's commands (the bridge then answers with its own error); else
// reply is called once, now or later.
bool command_handler(Context& ctx, std::string_view name, const nlohmann::json& args, Reply reply);

// The build facts the window shows: {"channel":"release","dev_build":false}.
nlohmann::json build_info();

}  // namespace commands
