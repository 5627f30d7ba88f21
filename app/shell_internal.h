// The GTK objects behind shell::App, shared by the shell's own files only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell.h"

namespace shell {

// Function pointers of the indicator library, resolved with dlsym.
struct Indicator {
    void* lib = nullptr;
    GObject* (*new_indicator)(const char*, const char*, int) = nullptr;
    void (*set_status)(GObject*, int) = nullptr;
    void (*set_menu)(GObject*, GtkMenu*) = nullptr;
    void (*set_icon_full)(GObject*, const char*, const char*) = nullptr;
    void (*set_icon_theme_path)(GObject*, const char*) = nullptr;
    void (*set_title)(GObject*, const char*) = nullptr;
};

struct TrayItems {
    GtkWidget* open = nullptr;
    GtkWidget* pause = nullptr;
    GtkWidget* resume = nullptr;
    GtkWidget* quit = nullptr;
};

struct App {
    const app_config::Config* config = nullptr;
    commands::Context* commands = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkCssProvider* background = nullptr;  // the window's colour until the page paints
    Indicator indicator;
    GObject* tray = nullptr;  // the indicator; replaced when it is registered again
    std::optional<TrayItems> items;  // the current indicator's menu items
    TrayActions actions;
    GDBusConnection* bus = nullptr;
    guint bus_object = 0;
    std::string icon_dir;  // the tray icon written as a PNG for the indicator
    bool host_present = false;  // the tray host's name has an owner
    guint tray_check = 0;       // pending look at whether the host took the icon
    guint tray_check_s = 0;     // seconds until that look; doubles while it fails
};

}  // namespace shell
