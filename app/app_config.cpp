/*
 * Fills the configuration from build constants and looks up embedded, Brotli-compressed page
 * files. A page request goes through page_file, which tries several names with page_file_exact,
 * and each match is decompressed anew into a string the caller owns. Nothing is cached or changed,
 * so calls need no order.
 */
#include "app/app_config.h"

#include <brotli/decode.h>

#include "app/embedded.h"
#include "quor_build_settings.h"

namespace app_config {
namespace {

// The shell's command channel: the ipc: scheme and its local HTTP origin.
constexpr std::string_view ipc_sources = "ipc: http://ipc.localhost";

std::optional<std::string> decompress(const embedded::File& f) {
    std::string out(f.size, '\0');
    std::size_t size = f.size;
    const auto r = BrotliDecoderDecompress(f.bytes.size(), f.bytes.data(), &size,
                                           reinterpret_cast<std::uint8_t*>(out.data()));
    // The decoder takes the buffer's capacity in size and leaves the decoded length there, so
    // output shorter than recorded is refused as well.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != f.size) return std::nullopt;
    return out;
}

}  // namespace

std::string csp_text() {
    return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
           "connect-src " + std::string(ipc_sources) +
           "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::optional<Config> build() {
    Config c;
    c.version_text = quor_build::version;
    auto v = update_policy::parse_version(c.version_text);
    if (!v) return std::nullopt;
    c.version = *v;
    c.identifier = quor_build::app_id;
    c.description = quor_build::app_description;
    c.csp = csp_text();
    c.updater.endpoints = {std::string(quor_build::update_feed_url)};
    // Keeps the text before the first comma; without a comma, find gives npos and substr keeps it
    // all.
    c.updater.pubkey = std::string(quor_build::update_keys.substr(0, quor_build::update_keys.find(',')));
    c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    for (const auto& f : embedded::icons()) {
        // Four bytes per pixel make 4096; an entry of another length leaves icon empty.
        if (f.path == "32x32" && f.bytes.size() == 32 * 32 * 4) c.icon = Icon{32, 32, f.bytes};
    }
    return c;
}

std::optional<std::string> page_file_exact(std::string_view path) {
    for (const auto& f : embedded::page_files()) {
        if (f.path == path) return decompress(f);
    }
    return std::nullopt;
}

std::optional<PageFile> page_file(std::string_view path) {
    // "/about" tries "/about", "/about.html", then "/index.html"; a file that fails to decompress
    // also moves on to the next name.
    for (std::string candidate : {std::string(path), std::string(path) + ".html", std::string("/index.html")}) {
        if (auto body = page_file_exact(candidate)) return PageFile{std::move(candidate), std::move(*body)};
    }
    return std::nullopt;
}

std::string_view content_type(std::string_view path) {
    struct Type { std::string_view ext, type; };
    constexpr Type types[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".md", "text/markdown"}, {".svg", "image/svg+xml"},
        {".png", "image/png"}, {".woff2", "font/woff2"}};
    for (const auto& t : types) {
        if (path.ends_with(t.ext)) return t.type;
    }
    return "text/html";  // unknown paths are answered with the page itself
}

bool bridge_allowed(std::string_view window_label, std::string_view page_uri) {
    // The closing slash ends the host name, so a longer host that merely begins with "localhost"
    // does not match.
    const std::string prefix = std::string(page_origin) + "/";
    return window_label == "main" && page_uri.starts_with(prefix);
}

}  // namespace app_config
