// quor-app's compiled-in configuration: product facts, the one window, the
// page's content-security policy, the embedded page files, which pages may use
// the command bridge, the updater settings and the window icon. Built from
// constants only; immutable and shared read-only by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/update_policy.h"

namespace app_config {

// The custom URL scheme that serves the page; the window's origin.
inline constexpr std::string_view page_scheme = "brelo";
inline constexpr std::string_view page_origin = "brelo://localhost";

struct WindowConfig {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "Brelo Compute";
    int width = 1040, height = 720;          // logical pixels
    int min_width = 380, min_height = 560;
    bool visible = false;                     // created hidden; the start-up shows it
    bool resizable = true, decorations = true, focus = true;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;       // one HTTPS address
    std::string pubkey;                       // Base64 minisign public-key file
    bool require_signed_version = true;
    bool dangerous_insecure_transport_protocol = false;
    std::string_view windows_install_mode = "passive";
};

struct Icon {
    int width = 32, height = 32;
    std::span<const unsigned char> rgba;      // 8-bit RGBA, row by row
};

struct Config {
    std::string_view product_name = "Brelo Compute";
    std::string_view program_file_name = "BreloCompute";
    std::string_view version_text;
    update_policy::Version version;
    std::string_view identifier;
    std::string_view package_name = "quor-app";
    std::vector<std::string_view> authors;
    std::string_view description;
    WindowConfig window;
    std::string csp;
    UpdaterSettings updater;
    std::vector<std::string_view> icon_files;  // files of the installation package
    std::optional<Icon> icon;                  // the default window icon
};

// Builds the configuration. None only when the version text does not parse.
std::optional<Config> build();

// The content-security policy text of the page.
std::string csp_text();

// An embedded page file, decompressed: the path itself, else the path with
// ".html" appended, else "/index.html". None only when even that is missing
// or a stored file does not decompress to its recorded size.
struct PageFile {
    std::string path;  // the table entry that answered
    std::string body;
};
std::optional<PageFile> page_file(std::string_view path);

// The exact table lookup behind page_file (no fallback).
std::optional<std::string> page_file_exact(std::string_view path);

// The media type served for a page path, from its extension.
std::string_view content_type(std::string_view path);

// Whether a page may use the command bridge: the window labelled "main"
// showing a page of quor-app's own origin. Remote pages get nothing.
bool bridge_allowed(std::string_view window_label, std::string_view page_uri);

}  // namespace app_config
