// quor-app's desktop shell on GTK 3 and WebKitGTK 4.1: the hidden "main"
// window with the page served from the embedded files, the command bridge,
// the tray icon (the indicator library loaded at run time), the
// single-instance guard on the session bus and the settings-portal theme
// listener. Every function here runs on the GUI thread unless it says so.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app_config.h"
#include "app/commands.h"
#include "proto/result.h"

namespace shell {

struct App;  // GTK objects of the running program; lives until the process ends

// Chooses how the web view draws, before any thread is started (it sets
// WebKit's environment).
void prepare_rendering();

// The shell's state; it lives until the process ends.
App& create(const app_config::Config& config, commands::Context& commands);

// Creates the "main" window (hidden) with its web view.
void create_window(App& app);

// Hands an address to the desktop's default URL handler (GIO, no shell, no
// program named). The failure is the handler's own text. Any thread.
quor::Result<void, std::string> open_uri(const std::string& uri);

// Brings the window to the front: show, unminimize, focus. Any thread.
void show_main(App& app);

// Ends the event loop with status 0. Any thread.
void quit(App& app);

// The tray icon with its menu. Failure texts: the indicator library could not
// be loaded (with the loader's last error), or "no icon".
struct TrayActions {
    std::function<void()> pause, resume;
};
std::string build_tray(App& app, const TrayActions& actions);  // empty on success

// Sets the four menu texts and the tooltip again from the catalogue.
void relabel_tray(App& app);

// Single instance over the session bus. Returns true when another quor-app
// owns the name and was asked to show its window (this process then ends
// with status 0); false when this process is the first or there is no bus.
// A failed hand-over is reported through error.
bool hand_over_to_first(App& app, std::string& error);

// Gives up the single-instance name (before an update restart).
void release_instance(App& app);

// Follows the desktop's colour scheme through the settings portal.
void follow_theme(App& app);

}  // namespace shell
