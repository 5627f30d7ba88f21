// Session-bus parts of the shell: the single-instance guard and the theme
// followed through the settings portal.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/shell_internal.h"

namespace shell {
namespace {

#ifdef QUOR_APP_TEST_HOOKS
// Test-operator builds only: the desktop tests call the window's commands
// directly, as the page would.
// Evaluate runs the body of an async function in the page, as the page's
// own script would, and answers its value as JSON or the exception's text.
#define QUOR_TEST_METHOD                                                                        \
    "<method name='RunCommand'><arg type='s' name='name' direction='in'/>"                      \
    "<arg type='s' name='args' direction='in'/><arg type='b' name='ok' direction='out'/>"       \
    "<arg type='s' name='answer' direction='out'/></method>"                                    \
    "<method name='Evaluate'><arg type='s' name='body' direction='in'/>"                        \
    "<arg type='b' name='ok' direction='out'/><arg type='s' name='answer' direction='out'/></method>"
#else
#define QUOR_TEST_METHOD ""
#endif
constexpr const char* instance_xml =
    "<node><interface name='org.brelo.Compute.Instance'>"
    "<method name='Show'><arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/></method>"
    QUOR_TEST_METHOD "</interface></node>";
constexpr const char* instance_iface = "org.brelo.Compute.Instance";
constexpr const char* instance_path = "/org/brelo/Compute/Instance";

#ifdef QUOR_APP_TEST_HOOKS
void on_evaluated(GObject* view, GAsyncResult* res, gpointer data) {
    auto* invocation = static_cast<GDBusMethodInvocation*>(data);
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (value == nullptr) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(bs)", FALSE, err->message));
        g_error_free(err);
    } else {
        char* json = jsc_value_to_json(value, 0);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(bs)", TRUE, json != nullptr ? json : "null"));
        g_free(json);
        g_object_unref(value);
    }
    g_object_unref(invocation);
}
#endif

// A second start hands its arguments and folder over; both are ignored and
// the window comes to the front.
void on_instance_call(GDBusConnection*, const char*, const char*, const char*, const char* method, [[maybe_unused]] GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* app = static_cast<App*>(data);
#ifdef QUOR_APP_TEST_HOOKS
    if (std::string_view(method) == "RunCommand") {
        const char* name = nullptr;
        const char* args = nullptr;
        g_variant_get(params, "(&s&s)", &name, &args);
        g_object_ref(invocation);
        auto answer = [invocation](commands::Answer a) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(bs)", a.ok, a.value.c_str()));
            g_object_unref(invocation);
        };
        if (!commands::command_handler(*app->commands, name, nlohmann::json::parse(args, nullptr, false), answer))
            answer({false, "not handled"});
        return;
    }
    if (std::string_view(method) == "Evaluate") {
        const char* body = nullptr;
        g_variant_get(params, "(&s)", &body);
        g_object_ref(invocation);
        webkit_web_view_call_async_javascript_function(app->view, body, -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_evaluated, invocation);
        return;
    }
#endif
    if (std::string_view(method) == "Show") show_main(*app);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

constexpr GDBusInterfaceVTable instance_vtable = {on_instance_call, nullptr, nullptr, {}};

void apply_scheme(GVariant* value) {
    // The portal may wrap the value in one or two variants.
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (value == nullptr) return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const gboolean dark = g_variant_get_uint32(value) == 1;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    }
    g_variant_unref(value);
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (std::string_view(ns) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme") {
        apply_scheme(value);
        return;
    }
    g_variant_unref(value);
}

void on_scheme_read(GObject* source, GAsyncResult* res, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    if (reply == nullptr) return;  // no portal: the theme stays GTK's own
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    apply_scheme(value);
}

// Asks the instance that owns the name to show its window; false with the
// bus's text when it does not answer.
bool show_first(GDBusConnection* bus, const std::string& name, std::string& error) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    char* cwd = g_get_current_dir();
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), instance_path, instance_iface, "Show",
                                                  g_variant_new("(ass)", &args, cwd), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &err);
    g_free(cwd);
    if (reply == nullptr) {
        error = err->message;
        g_error_free(err);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

bool hand_over_to_first(App& app, std::string& error) {
    app.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (app.bus == nullptr) return false;  // no session bus: run on our own
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(instance_xml, nullptr);
    app.bus_object = g_dbus_connection_register_object(app.bus, instance_path, node->interfaces[0], &instance_vtable,
                                                       &app, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    const std::string name(app.config->identifier);
    // A program that has just restarted itself may find its own earlier image
    // still named on the bus for a moment: when the owner does not answer, the
    // name is asked for again, a few times.
    std::string last_error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(app.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (reply == nullptr) {
            g_error_free(err);
            return false;  // the bus would not give us the name: run on our own
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 3) return false;  // 1: we own it now (4: already ours)
        if (show_first(app.bus, name, last_error)) return true;
    }
    error = last_error;
    return true;
}

void release_instance(App& app) {
    if (app.bus == nullptr) return;
    const std::string name(app.config->identifier);
    GVariant* reply = g_dbus_connection_call_sync(app.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_dbus_connection_flush_sync(app.bus, nullptr, nullptr);
}

void follow_theme(App& app) {
    if (app.bus == nullptr) return;
    g_dbus_connection_signal_subscribe(app.bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                       "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
    g_dbus_connection_call(app.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", "ReadOne",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_scheme_read, nullptr);
}

}  // namespace shell
