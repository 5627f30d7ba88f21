#include "app/commands.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "app/i18n.h"
#include "app/update_flow.h"
#include "app/updater.h"
#include "quor_build_settings.h"

namespace commands {
namespace {

using Json = nlohmann::json;

// A member read as text; anything else counts as the empty text.
std::string text_arg(const Json& args, const char* name) {
    if (!args.is_object()) return {};
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer json_answer(const Json& v) { return {true, v.dump(-1, ' ', false, Json::error_handler_t::replace)}; }

// The window's bundle for a language: the page's own locale file.
std::string window_bundle(std::size_t index) {
    auto f = app_config::page_file_exact("/locales/" + std::string(i18n::LOCALE_TABLE[index]) + ".json");
    return f ? *f : std::string("{}");
}

}  // namespace

Json build_info() { return updater::info(); }

bool command_handler(Context& ctx, std::string_view name, const Json& args, Reply reply) {
    if (name == "build_info") {
        reply(json_answer(build_info()));
    } else if (name == "set_locale") {
        const std::size_t index = i18n::resolve(text_arg(args, "locale"));
        i18n::set_current(index);
        if (ctx.relabel_tray) ctx.relabel_tray();
        reply(json_answer(Json(std::string(i18n::LOCALE_TABLE[index]))));
    } else if (name == "i18n_messages") {
        reply(json_answer(Json(window_bundle(i18n::resolve(text_arg(args, "locale"))))));
    } else if (name == "check_update") {
        // The feed is fetched on a thread of its own; the page waits on its promise.
        std::thread([reply] {
            auto r = update_flow::check_update(quor_build::update_feed_url, updater::channel_pubkeys(), quor_build::version);
            reply(r ? json_answer(*r) : Answer{false, r.error()});
        }).detach();
    } else if (name == "install_update") {
        std::thread([reply, restart = ctx.restart, folder = ctx.install_folder, app_file = ctx.app_file] {
            reply({false, update_flow::install_update(quor_build::update_feed_url, updater::channel_pubkeys(),
                                                      quor_build::version, folder, restart, app_file)});
        }).detach();
    } else {
        return false;
    }
    return true;
}

}  // namespace commands
