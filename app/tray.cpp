// The tray icon over the StatusNotifierItem protocol, through the indicator
// library loaded at run time, and its menu.
//
// The indicator fetches its own session-bus connection and watches the tray
// host's name, both asynchronously. When the host's name is answered first
// (a loaded machine), it builds its proxy to the host without a connection and
// never registers; it does not try again until the host's name changes owner.
// So quor-app watches the host's name itself, and an indicator that the host
// has not taken some seconds after the host was seen is replaced by a new one.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

#include "app/i18n.h"
#include "app/indicator_library.h"
#include "app/shell_internal.h"

namespace shell {
namespace {

constexpr const char* tray_id = "brelocompute";
constexpr int category_application_status = 0;
constexpr int status_active = 1;
constexpr const char* host_name = "org.kde.StatusNotifierWatcher";
// The first look at whether the host took the icon, and the longest wait
// between looks while it has not.
constexpr guint first_check_s = 5;
constexpr guint longest_check_s = 60;

void say(const char* line) {
    std::fprintf(stderr, "tray: %s\n", line);
    std::fflush(stderr);
}

// Loads the indicator library; the loader's last error on failure.
std::string load_indicator(Indicator& ind) {
    const auto open = [](const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); };
    const auto last_error = [] {
        const char* err = ::dlerror();
        return std::string(err != nullptr ? err : "");
    };
    auto opened = indicator_library::open_first(open, last_error);
    ind.lib = opened.handle;
    if (ind.lib == nullptr)
        return "Failed to load ayatana-appindicator3 or appindicator3 dynamic library: " + opened.error;
    const auto sym = [&](const char* name) { return ::dlsym(ind.lib, name); };
    ind.new_indicator = reinterpret_cast<decltype(ind.new_indicator)>(sym("app_indicator_new"));
    ind.set_status = reinterpret_cast<decltype(ind.set_status)>(sym("app_indicator_set_status"));
    ind.set_menu = reinterpret_cast<decltype(ind.set_menu)>(sym("app_indicator_set_menu"));
    ind.set_icon_full = reinterpret_cast<decltype(ind.set_icon_full)>(sym("app_indicator_set_icon_full"));
    ind.set_icon_theme_path = reinterpret_cast<decltype(ind.set_icon_theme_path)>(sym("app_indicator_set_icon_theme_path"));
    ind.set_title = reinterpret_cast<decltype(ind.set_title)>(sym("app_indicator_set_title"));
    if (!ind.new_indicator || !ind.set_status || !ind.set_menu || !ind.set_icon_full || !ind.set_icon_theme_path ||
        !ind.set_title)
        return "Failed to load ayatana-appindicator3 or appindicator3 dynamic library: missing symbols";
    return {};
}

// The indicator names its icon by file: the built-in icon written as a PNG.
std::string write_icon(App& app) {
    const auto& icon = *app.config->icon;
    std::string dir = std::string(g_get_user_runtime_dir()) + "/" + std::string(app.config->identifier) + "-tray";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                              icon.width * 4, nullptr, nullptr);
    const std::string file = dir + "/" + tray_id + ".png";
    const gboolean saved = gdk_pixbuf_save(pix, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pix);
    return saved ? dir : std::string();
}

void on_item(GtkMenuItem* item, gpointer data) {
    auto* app = static_cast<App*>(data);
    const std::string_view id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "item-id"));
    if (id == "open") show_main(*app);
    else if (id == "pause" && app->actions.pause) app->actions.pause();
    else if (id == "resume" && app->actions.resume) app->actions.resume();
    else if (id == "quit") quit(*app);
}

GtkWidget* menu_item(App& app, GtkWidget* menu, const char* id, const char* key) {
    const std::string text(i18n::lookup(i18n::tables(), i18n::current(), key));
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    g_object_set_data(G_OBJECT(item), "item-id", const_cast<char*>(id));
    g_signal_connect(item, "activate", G_CALLBACK(on_item), &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// The tray menu; its items become the ones that relabel_tray sets.
GtkMenu* build_menu(App& app) {
    GtkWidget* menu = gtk_menu_new();
    TrayItems items;
    items.open = menu_item(app, menu, "open", "tray.open");
    items.pause = menu_item(app, menu, "pause", "tray.pause");
    items.resume = menu_item(app, menu, "resume", "tray.resume");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    items.quit = menu_item(app, menu, "quit", "tray.quit");
    gtk_widget_show_all(menu);
    app.items = items;
    return GTK_MENU(menu);
}

bool registered(App& app) {
    gboolean connected = FALSE;
    if (app.tray != nullptr) g_object_get(app.tray, "connected", &connected, nullptr);
    return connected;
}

void schedule_check(App& app);

void cancel_check(App& app) {
    if (app.tray_check != 0) g_source_remove(app.tray_check);
    app.tray_check = 0;
}

void set_tooltip(App& app) {
    const std::string tooltip = i18n::t("tray.tooltip");
    app.indicator.set_icon_full(app.tray, tray_id, tooltip.c_str());
    app.indicator.set_title(app.tray, tooltip.c_str());
}

// The host took the icon, or lost it (then the host's name has gone or is
// changing owner, or the indicator's registration failed).
void on_connection_changed(GObject*, gboolean connected, gpointer data) {
    auto& app = *static_cast<App*>(data);
    if (!connected) {
        if (app.host_present) schedule_check(app);
        return;
    }
    cancel_check(app);
    app.tray_check_s = first_check_s;
}

// Takes the indicator's menu (the indicator frees it with itself).
bool create_indicator(App& app, GtkMenu* menu) {
    app.tray = app.indicator.new_indicator(tray_id, tray_id, category_application_status);
    if (app.tray == nullptr) return false;
    if (!app.icon_dir.empty()) app.indicator.set_icon_theme_path(app.tray, app.icon_dir.c_str());
    set_tooltip(app);
    app.indicator.set_menu(app.tray, menu);
    g_signal_connect(app.tray, "connection-changed", G_CALLBACK(on_connection_changed), &app);
    app.indicator.set_status(app.tray, status_active);
    return true;
}

void register_again(App& app) {
    say("the tray host has not taken the tray icon; registering it again");
    // An indicator that missed the host holds a reference to itself, and its
    // objects stay on the bus under the path the new one needs: it is
    // disposed outright.
    g_signal_handlers_disconnect_by_data(app.tray, &app);
    g_object_run_dispose(app.tray);
    g_object_unref(app.tray);
    if (!create_indicator(app, build_menu(app))) say("the tray icon could not be created");
}

gboolean on_check(gpointer data) {
    auto& app = *static_cast<App*>(data);
    app.tray_check = 0;
    if (app.tray == nullptr || !app.host_present || registered(app)) return G_SOURCE_REMOVE;
    register_again(app);
    app.tray_check_s = std::min(app.tray_check_s * 2, longest_check_s);
    schedule_check(app);
    return G_SOURCE_REMOVE;
}

// At low priority: after a busy spell of the GUI thread, the host's answers
// that arrived meanwhile are handled before this look.
void schedule_check(App& app) {
    if (app.tray_check == 0)
        app.tray_check = g_timeout_add_seconds_full(G_PRIORITY_LOW, app.tray_check_s, on_check, &app, nullptr);
}

void on_host_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto& app = *static_cast<App*>(data);
    app.host_present = true;
    schedule_check(app);
}

void on_host_vanished(GDBusConnection*, const char*, gpointer data) {
    auto& app = *static_cast<App*>(data);
    app.host_present = false;
    cancel_check(app);
    say("no tray host on the session bus; the tray icon will show when one appears");
}

}  // namespace

std::string build_tray(App& app, const TrayActions& actions) {
    app.actions = actions;
    GtkMenu* menu = build_menu(app);
    if (!app.config->icon) return "no icon";
    if (auto err = load_indicator(app.indicator); !err.empty()) return err;
    app.icon_dir = write_icon(app);
    if (!create_indicator(app, menu)) return "the tray icon could not be created";
    if (app.bus == nullptr) {
        say("no session bus; the tray icon cannot be registered");
        return {};
    }
    app.tray_check_s = first_check_s;
    // Watched for the life of the process.
    g_bus_watch_name_on_connection(app.bus, host_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared, on_host_vanished,
                                   &app, nullptr);
    return {};
}

void relabel_tray(App& app) {
    if (app.items) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(app.items->open), i18n::t("tray.open").c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(app.items->pause), i18n::t("tray.pause").c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(app.items->resume), i18n::t("tray.resume").c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(app.items->quit), i18n::t("tray.quit").c_str());
    }
    if (app.tray != nullptr) set_tooltip(app);
}

}  // namespace shell
