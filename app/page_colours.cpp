/*
 * Matches theme names by exact suffix: "Adwaita-dark" is dark, "Adwaita-DARK" is not.
 */
#include "app/page_colours.h"

namespace page_colours {
namespace {

bool dark_variant(std::string_view theme) { return theme.ends_with("-dark") || theme.ends_with("-Dark"); }

}  // namespace

bool desktop_is_dark(bool prefer_dark, const char* gtk_theme_env, std::string_view theme_name) {
    if (prefer_dark) return true;
    // A set but empty GTK_THEME still decides: the answer is false, theme_name unread.
    if (gtk_theme_env != nullptr) {
        const std::string_view env(gtk_theme_env);
        return dark_variant(env) || env.ends_with(":dark");
    }
    return dark_variant(theme_name);
}

}  // namespace page_colours
