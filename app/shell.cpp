// The window, its web view, the page's URL scheme and the command bridge.
#include "app/shell_internal.h"

#include <sys/random.h>

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "app/page_colours.h"

namespace shell {
namespace {

using Json = nlohmann::json;

// Serves embedded page files with the content-security policy.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = app_config::page_file(path != nullptr ? path : "/");
    if (!file) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const auto size = static_cast<gint64>(file->body.size());
    GBytes* bytes = g_bytes_new(file->body.data(), file->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(app_config::content_type(file->path)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", app->config->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The page's global "brelo", defined before any page script runs, in the top
// frame of quor-app's own pages only. invoke(command, args) answers with the
// command's value, or rejects with the plain text of the refusal (never an
// Error object, whose text would read "Error: ...").
// The message handler itself is there in every frame: each message carries
// this run's secret, which only this script holds (outside every function
// the page can reach, so no function's source text shows it), and a message
// without it is refused.
constexpr std::string_view bridge_script_head = R"js((() => {
  "use strict";
  if (window !== window.top || location.protocol !== "brelo:") return;
  const secret = ")js";
constexpr std::string_view bridge_script_body = R"js(";
  const handler = window.webkit.messageHandlers.bridge;
  const post = handler.postMessage.bind(handler);
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    let sent;
    try {
      sent = post({ cmd: String(cmd), args: args === undefined ? {} : args, secret: secret });
    } catch (e) {
      reject(text(e));
      return;
    }
    sent.then((r) => {
      if (r !== null && typeof r === "object" && r.ok === true) resolve(r.value);
      else reject(r !== null && typeof r === "object" && typeof r.error === "string" ? r.error : String(r));
    }, (e) => reject(text(e)));
  });
  Object.defineProperty(window, "brelo", {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false,
  });
})();)js";

constexpr std::size_t bridge_secret_bytes = 16;

// A fresh secret for this run, in hex; empty when the system has no
// randomness to give (no message is answered then).
std::string make_bridge_secret() {
    unsigned char raw[bridge_secret_bytes];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : raw) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// What the message handler needs: the window and this run's secret.
struct Bridge {
    App* app;
    std::string secret;
};

// Whether msg carries this run's secret (compared in constant time).
bool from_own_script(const Json& msg, const std::string& secret) {
    const auto it = msg.is_object() ? msg.find("secret") : msg.end();
    if (secret.empty() || it == msg.end() || !it->is_string()) return false;
    const auto& given = it->get_ref<const std::string&>();
    return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Answers the page on the GUI thread, whichever thread the command finished
// on: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    commands::Answer answer;
};

gboolean deliver(gpointer data) {
    auto* p = static_cast<PendingReply*>(data);
    const std::string envelope = p->answer.ok ? "{\"ok\":true,\"value\":" + p->answer.value + "}"
                                              : Json{{"ok", false}, {"error", p->answer.value}}.dump(
                                                    -1, ' ', false, Json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(p->context, envelope.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->context);
    delete p;
    return G_SOURCE_REMOVE;
}

gboolean on_bridge(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    const auto* bridge = static_cast<const Bridge*>(data);
    App* app = bridge->app;
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    GMainContext* gui = g_main_context_default();
    auto answer = [reply, context, gui](commands::Answer a) {
        g_main_context_invoke(gui, deliver, new PendingReply{reply, context, std::move(a)});
    };
    char* text = jsc_value_to_json(value, 0);
    Json msg = Json::parse(text != nullptr ? text : "null", nullptr, false);
    g_free(text);
    const char* uri = webkit_web_view_get_uri(app->view);
    if (!app_config::bridge_allowed(app->config->window.label, uri != nullptr ? uri : "") ||
        !from_own_script(msg, bridge->secret)) {
        answer({false, "This page may not call commands"});
        return TRUE;
    }
    const std::string name = msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
    const Json args = msg.is_object() && msg.contains("args") ? msg["args"] : Json(nullptr);
    if (!commands::command_handler(*app->commands, name, args, answer)) answer({false, commands::unknown_command(name)});
    return TRUE;
}

// The window shows quor-app's own pages only; links elsewhere go nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string own = std::string(app_config::page_origin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && std::string_view(uri).starts_with(own))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page's background in the theme the desktop asks for, as WebKit reports
// it to the page. The window and the web view show it from the moment the
// window maps, so the window is never blank, nor of the other theme, while
// WebKit's processes start and the page loads.
void paint_background(App* app) {
    gboolean prefer_dark = FALSE;
    char* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
                 nullptr);
    const bool dark = page_colours::desktop_is_dark(prefer_dark, g_getenv("GTK_THEME"), theme != nullptr ? theme : "");
    g_free(theme);
    const page_colours::Rgb rgb = dark ? page_colours::dark : page_colours::light;
    const GdkRGBA colour{rgb.r / 255.0, rgb.g / 255.0, rgb.b / 255.0, 1.0};
    webkit_web_view_set_background_color(app->view, &colour);
    char* name = gdk_rgba_to_string(&colour);
    const std::string css = std::string("window { background-color: ") + name + "; }";
    g_free(name);
    gtk_css_provider_load_from_data(app->background, css.c_str(), -1, nullptr);
}

void on_scheme_changed(GObject*, GParamSpec*, gpointer data) { paint_background(static_cast<App*>(data)); }

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);  // closing only hides; the page keeps running
    return TRUE;
}

WebKitWebContext* make_context(App* app) {
    const std::string id(app->config->identifier);
    const std::string data = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
    const std::string cache = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
    const std::string scheme(app_config::page_scheme);
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve_page, app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return ctx;
}

gboolean do_show(gpointer data) {
    auto* app = static_cast<App*>(data);
    gtk_widget_show_all(app->window);
    gtk_window_deiconify(GTK_WINDOW(app->window));
    gtk_window_present(GTK_WINDOW(app->window));
    return G_SOURCE_REMOVE;
}

gboolean do_quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

// The page is plain 2D drawing: WebKit draws it on the CPU and hands it to the
// window in shared memory. Starting a GL driver in quor-app and in WebKit's
// web process (to learn whether buffers can be shared on the GPU, then to
// composite) costs a few hundred milliseconds of start-up each, more without a
// GPU, where the driver renders in software. A setting made by the person
// running quor-app stays.
void prepare_rendering() { ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0); }

App& create(const app_config::Config& config, commands::Context& commands) {
    auto* app = new App();  // never destroyed: the window lives as long as the process
    app->config = &config;
    app->commands = &commands;
    return *app;
}

void create_window(App& a) {
    App* app = &a;
    const app_config::Config& config = *app->config;
    WebKitWebContext* ctx = make_context(app);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bridge", nullptr);
    auto* bridge = new Bridge{app, make_bridge_secret()};  // lives as long as the window
    g_signal_connect(ucm, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge), bridge);
    const std::string own_pages = std::string(app_config::page_origin) + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    const std::string source = std::string(bridge_script_head) + bridge->secret + std::string(bridge_script_body);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    app->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx);
    WebKitSettings* settings = webkit_web_view_get_settings(app->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(app->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    const auto& w = config.window;
    app->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(app->window);
    gtk_window_set_title(win, std::string(w.title).c_str());
    gtk_window_set_default_size(win, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(win, w.resizable);
    if (config.icon) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, config.icon->width,
                                                   config.icon->height, config.icon->width * 4, nullptr, nullptr);
        gtk_window_set_icon(win, icon);
        g_object_unref(icon);
    }
    app->background = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(app->window), GTK_STYLE_PROVIDER(app->background),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    paint_background(app);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(on_scheme_changed), app);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(on_scheme_changed), app);
    gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));
    g_signal_connect(app->window, "delete-event", G_CALLBACK(on_delete), nullptr);
    const std::string page = std::string(app_config::page_origin) + "/" + std::string(w.page);
    webkit_web_view_load_uri(app->view, page.c_str());
}

quor::Result<void, std::string> open_uri(const std::string& uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    std::string text = err != nullptr ? err->message : "The address could not be opened";
    if (err != nullptr) g_error_free(err);
    return quor::Err(std::move(text));
}

void show_main(App& app) { g_main_context_invoke(nullptr, do_show, &app); }

void quit(App&) { g_main_context_invoke(nullptr, do_quit, nullptr); }

}  // namespace shell
