// The page's background before it paints: the colour the window and the web
// view show from the moment the window maps, and which of the page's two
// themes the desktop asks for, decided the way WebKitGTK decides what it
// tells the page (the media query prefers-color-scheme). Plain values, safe
// from any thread.
#pragma once

#include <string_view>

namespace page_colours {

struct Rgb {
    unsigned char r, g, b;
};

// The page's --bg in its light and in its dark theme.
inline constexpr Rgb light{0xf6, 0xf8, 0xfc};
inline constexpr Rgb dark{0x0a, 0x0f, 0x1f};

// Whether the desktop asks for dark: the application prefers the dark theme;
// else, when GTK_THEME is set (gtk_theme_env not null), whether it names a
// dark variant ("Adwaita:dark", "Adwaita-dark"), whatever the theme setting
// says; else whether the theme setting names one.
bool desktop_is_dark(bool prefer_dark, const char* gtk_theme_env, std::string_view theme_name);

}  // namespace page_colours
