// The tray icon over the StatusNotifierItem protocol, through the indicator
// library loaded at run time, and its menu.
#include <dlfcn.h>

#include "app/i18n.h"
#include "app/indicator_library.h"
#include "app/shell_internal.h"

namespace shell {
namespace {

constexpr const char* tray_id = "brelocompute";
constexpr int category_application_status = 0;
constexpr int status_active = 1;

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

}  // namespace

std::string build_tray(App& app, const TrayActions& actions) {
    app.actions = actions;
    GtkWidget* menu = gtk_menu_new();
    TrayItems items;
    items.open = menu_item(app, menu, "open", "tray.open");
    items.pause = menu_item(app, menu, "pause", "tray.pause");
    items.resume = menu_item(app, menu, "resume", "tray.resume");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    items.quit = menu_item(app, menu, "quit", "tray.quit");
    gtk_widget_show_all(menu);
    app.items = items;

    if (!app.config->icon) return "no icon";
    if (auto err = load_indicator(app.indicator); !err.empty()) return err;
    app.icon_dir = write_icon(app);
    app.tray = app.indicator.new_indicator(tray_id, tray_id, category_application_status);
    if (app.tray == nullptr) return "the tray icon could not be created";
    if (!app.icon_dir.empty()) app.indicator.set_icon_theme_path(app.tray, app.icon_dir.c_str());
    const std::string tooltip = i18n::t("tray.tooltip");
    app.indicator.set_icon_full(app.tray, tray_id, tooltip.c_str());
    app.indicator.set_title(app.tray, tooltip.c_str());
    app.indicator.set_menu(app.tray, GTK_MENU(menu));
    app.indicator.set_status(app.tray, status_active);
    return {};
}

void relabel_tray(App& app) {
    if (app.items) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(app.items->open), i18n::t("tray.open").c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(app.items->pause), i18n::t("tray.pause").c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(app.items->resume), i18n::t("tray.resume").c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(app.items->quit), i18n::t("tray.quit").c_str());
    }
    if (app.tray != nullptr) {
        const std::string tooltip = i18n::t("tray.tooltip");
        app.indicator.set_icon_full(app.tray, tray_id, tooltip.c_str());
        app.indicator.set_title(app.tray, tooltip.c_str());
    }
}

}  // namespace shell
