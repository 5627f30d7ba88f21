// The compiled-in application configuration: window facts, the page's
// content-security policy, the embedded files and their lookup, and which
// pages may reach the command bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/app_config.h"
#include "app/embedded.h"

namespace {

// Binary mode keeps the bytes unchanged for comparison with the embedded copies. A file that
// cannot be opened reads as empty text instead of failing here.
std::string source_file(const std::string& rel) {
    std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppConfig, ProductAndWindow) {
    const auto c = app_config::build();
    // Asserted because the checks below dereference c; the icon and the endpoint count are
    // asserted for the same reason before they are used.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->product_name, "Brelo Compute");
    EXPECT_EQ(c->version_text, "0.2.1");
    EXPECT_EQ(c->version, (update_policy::Version{0, 2, 1, {}, {}}));
    EXPECT_EQ(c->window.label, "main");
    EXPECT_EQ(c->window.title, "Brelo Compute");
    EXPECT_EQ(std::pair(c->window.width, c->window.height), std::pair(1040, 720));
    EXPECT_EQ(std::pair(c->window.min_width, c->window.min_height), std::pair(380, 560));
    EXPECT_FALSE(c->window.visible);
    ASSERT_TRUE(c->icon);
    EXPECT_EQ(c->icon->rgba.size(), 4096u);
    ASSERT_EQ(c->updater.endpoints.size(), 1u);
    EXPECT_TRUE(c->updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(c->updater.endpoints[0].ends_with("/desktop/stable/latest.json"));
    EXPECT_EQ(c->updater.pubkey.size(), 152u);
    EXPECT_TRUE(c->updater.require_signed_version);
    EXPECT_FALSE(c->updater.dangerous_insecure_transport_protocol);
}

TEST(AppConfig, ContentSecurityPolicy) {
    // The whole text is compared, so even the order of the directives matters. With only 'self'
    // for scripts and styles, inline ones in a page are blocked and must live in files of their
    // own. base-uri, form-action and frame-ancestors are spelled out because default-src does not
    // cover them.
    EXPECT_EQ(app_config::csp_text(),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
              "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; form-action 'none'; "
              "frame-ancestors 'none'");
}

TEST(AppConfig, EmbeddedFilesAreCompressedAndServedWhole) {
    std::size_t stored = 0, served = 0;
    for (const auto& f : embedded::page_files()) {
        SCOPED_TRACE(std::string(f.path));
        auto body = app_config::page_file_exact(f.path);
        ASSERT_TRUE(body);
        // f.path starts with a slash, so it joins "app/web" directly. The source is read when the
        // test runs, so an edit there without a rebuild fails here.
        EXPECT_EQ(*body, source_file("app/web" + std::string(f.path)));
        stored += f.bytes.size();
        served += body->size();
    }
    // Totals are compared, not single files, since a very small file can grow when compressed.
    EXPECT_LT(stored, served);
}

TEST(AppConfig, EveryPageFileIsEmbedded) {
    // New files under app/web (scripts, style sheets, message files and their
    // notes) are picked up by the build without a list to edit.
    std::set<std::string> on_disk, embedded_paths;
    const std::filesystem::path web = std::filesystem::path(QUOR_SOURCE_DIR) / "app/web";
    for (const auto& e : std::filesystem::recursive_directory_iterator(web)) {
        const auto ext = e.path().extension();
        // Other extensions stay out of on_disk, so embedding such a file makes the two sets differ
        // until its extension is added here.
        if (e.is_regular_file() && (ext == ".html" || ext == ".js" || ext == ".css" || ext == ".json" || ext == ".md"))
            on_disk.insert("/" + e.path().lexically_relative(web).generic_string());
    }
    for (const auto& f : embedded::page_files()) embedded_paths.insert(std::string(f.path));
    // Equality works both ways: it catches a page file the build missed and an embedded one that
    // is no longer on disk.
    EXPECT_EQ(embedded_paths, on_disk);
    // Two empty sets would also compare equal; this rules that out.
    EXPECT_TRUE(on_disk.contains("/index.html"));
}

TEST(AppConfig, FileLookupFallback) {
    struct Case { const char* asked; const char* served; const char* type; };
    // An exact match wins, then the path with ".html" appended, then the index page. So "/index"
    // finds "/index.html" at the second step, while "/missing.js" matches neither and gets the
    // index page instead of an error.
    const Case cases[] = {
        {"/index.html", "/index.html", "text/html"},
        {"/app.js", "/app.js", "text/javascript"},
        {"/styles.css", "/styles.css", "text/css"},
        {"/index", "/index.html", "text/html"},           // ".html" appended
        {"/settings", "/index.html", "text/html"},        // unknown: the page itself
        {"/missing.js", "/index.html", "text/html"},
        {"/../app.js", "/index.html", "text/html"},       // paths are table keys, never files
        {"", "/index.html", "text/html"},
    };
    const auto index = app_config::page_file_exact("/index.html");
    ASSERT_TRUE(index);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto f = app_config::page_file(c.asked);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->path, c.served);
        // The type follows the path served, not the one asked for, so "/missing.js" comes back as
        // text/html.
        EXPECT_EQ(app_config::content_type(f->path), c.type);
        if (f->path == "/index.html") {
            EXPECT_EQ(f->body, *index);
        }
    }
}

TEST(AppConfig, BridgeOnlyForOwnPagesOfTheMainWindow) {
    struct Case { const char* label; const char* uri; bool allowed; };
    const Case cases[] = {
        {"main", "brelo://localhost/index.html", true},
        {"main", "brelo://localhost/", true},
        {"main", "brelo://localhost.evil/index.html", false},
        {"main", "brelo://localhostx/", false},
        {"main", "https://localhost/index.html", false},
        {"main", "http://ipc.localhost/", false},
        {"other", "brelo://localhost/index.html", false},
        {"main", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.uri);
        EXPECT_EQ(app_config::bridge_allowed(c.label, c.uri), c.allowed);
    }
}

}  // namespace
