/*
 * Fetches the update feed, decides whether it offers a newer version for this platform, and
 * replaces the installed programs with those of a verified package. check_update stops at
 * reporting the offer as JSON, while install_update goes on through install, install_archive and
 * the restart. Both pass through make_updater, check and read_feed, so they judge a feed by the
 * same rules. The order in install matters: the package is downloaded whole into memory, its
 * signature is checked, and only then is it read as an archive and handed to program_switch.
 * Failures travel back as text in Result values, and install_lock is the state that installations
 * share.
 */
#include "app/update_flow.h"

#include <curl/curl.h>
#ifdef QUOR_APP_TEST_CA
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/i18n.h"
#include "app/update_policy.h"
#include "quor_build_settings.h"

namespace update_flow {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Both limits are in bytes and bound what is held in memory: 1u << 20 is 1,048,576 and 512u << 20
// is 536,870,912, which still fits a 32-bit unsigned.
constexpr std::size_t max_feed_bytes = 1u << 20;
constexpr std::size_t max_package_bytes = 512u << 20;
constexpr long connect_timeout_s = 10;
constexpr long feed_timeout_s = 60;
constexpr long package_timeout_s = 900;
constexpr std::string_view platform = "linux-x86_64";

// It is tried and never waited for, so a second caller gets an error at once instead of queueing
// behind a long download.
std::mutex install_lock;  // one installation at a time in this process

struct Sink {
    std::string body;
    std::size_t limit;
    // Tells a transfer stopped for its size from other failures, since libcurl reports only a
    // write error for it.
    bool over = false;
};

// libcurl always passes a size of 1, so n alone is the byte count. Returning anything other than n
// makes libcurl abort. A body of exactly limit bytes is still accepted; the chunk that would pass
// the limit is dropped whole.
size_t on_data(char* ptr, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->body.size() + n > s->limit) {
        s->over = true;
        return 0;  // ends the transfer
    }
    s->body.append(ptr, n);
    (void)size;
    return n;
}

#ifdef QUOR_APP_TEST_CA
// The test-operator build's feed is served with a certificate of the test
// CA: this transfer's certificate store gets the CA besides the system's
// roots, and nothing of the system's store is changed.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const std::string_view pem = quor_build::web_roots_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
    // Reads one certificate per round until none is left. The store takes its own reference, so
    // each certificate is freed here.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a certificate already there is no fault
        X509_free(cert);
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    BIO_free(bio);
    return CURLE_OK;
}
#endif

// GET over HTTPS only (redirects too), trusting the operating system's
// certificate store (libcurl's default bundle).
quor::Result<std::string, std::string> https_get(const std::string& url, std::size_t limit, long timeout_s) {
    CURL* c = curl_easy_init();
    if (c == nullptr) return quor::Err(std::string("the HTTP client could not start"));
    Sink sink{{}, limit};
#ifdef QUOR_APP_TEST_CA
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_test_ca);
#endif
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const std::string agent = std::string("brelo-app/") + quor_build::version;
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c);
    // Stays 0 when no response arrived; after redirects it is the status of the last response.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // Tested before rc, because the abort from on_data also sets rc and its general write error
    // would hide the real reason.
    if (sink.over) return quor::Err(url + ": larger than " + std::to_string(limit) + " bytes");
    if (rc != CURLE_OK) return quor::Err(url + ": " + curl_easy_strerror(rc));
    if (status < 200 || status > 299) return quor::Err(url + ": the server answered " + std::to_string(status));
    return std::move(sink.body);
}

// Checks the shape and not the ranges: a month of 13 matches. The whole string must match, so text
// before or after the time is refused.
bool rfc3339(const std::string& s) {
    static const std::regex re(R"(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
    return std::regex_match(s, re);
}

// A missing member, a null and a value of another type all give nullopt, so callers cannot tell
// them apart.
std::optional<std::string> text_member(const Json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// ---- tar (ustar): 512-byte headers, sizes in octal.
struct Entry {
    std::string name;
    // A view into the archive given to read_tar, not a copy: the archive must outlive the entries.
    std::string_view data;
};

// Reads a tar number field: leading blanks and NULs are skipped, and the first one after a digit
// ends the number. "0000644" followed by NUL gives 420. A field without digits gives nullopt.
std::optional<std::uint64_t> octal(std::string_view f) {
    std::uint64_t v = 0;
    bool any = false;
    for (char c : f) {
        if (c == '\0' || c == ' ') {
            if (any) break;
            continue;
        }
        // With v at most 2^60, the next step yields at most 2^63 + 7, which fits in 64 bits.
        if (c < '0' || c > '7' || v > (std::uint64_t{1} << 60)) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    return any ? std::optional(v) : std::nullopt;
}

// Accepts only regular files whose names are in installable, each at most once. One bad entry
// refuses the whole package, so nothing is installed from a partly valid archive.
quor::Result<std::vector<Entry>, std::string> read_tar(std::string_view a) {
    std::vector<Entry> out;
    std::size_t at = 0;
    while (at + 512 <= a.size()) {
        const auto h = a.substr(at, 512);
        if (h.find_first_not_of('\0') == std::string_view::npos) return out;  // end of archive
        // A name that fills all 100 bytes has no NUL; find then gives npos and substr keeps the
        // whole field.
        std::string name(h.substr(0, 100).substr(0, h.substr(0, 100).find('\0')));
        const std::string prefix(h.substr(345, 155).substr(0, h.substr(345, 155).find('\0')));
        if (!prefix.empty()) name = prefix + "/" + name;
        // The header checksum: the bytes summed with the checksum field as blanks.
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        // An unreadable checksum field gives nullopt, which compares unequal to any sum and is
        // refused here too.
        if (octal(h.substr(148, 8)) != sum) return quor::Err(std::string("the package is not a valid archive"));
        const char type = h[156];
        auto size = octal(h.substr(124, 12));
        if (!size) return quor::Err("the package's entry " + name + " has no valid size");
        if (type != '0' && type != '\0') return quor::Err("the package's entry " + name + " is not a regular file");
        bool allowed = false;
        for (auto n : installable) allowed = allowed || name == n;
        if (!allowed) return quor::Err("the package holds an entry that is not installed: " + name);
        for (const auto& e : out) {
            if (e.name == name) return quor::Err("the package holds " + name + " twice");
        }
        at += 512;
        // The loop condition ensures that at does not exceed a.size() here, so the subtraction
        // cannot wrap, whereas at + *size could for a huge size.
        if (*size > a.size() - at) return quor::Err("the package is cut short in " + name);
        out.push_back({name, a.substr(at, *size)});
        // Data is padded to full blocks: a size of 513 advances by 1024, a size of 0 by nothing.
        // If the last padding is missing, at passes the end and the loop stops without an end
        // marker.
        at += (*size + 511) / 512 * 512;
    }
    return quor::Err(std::string("the package ends without its end marker"));
}

}  // namespace

// Parses the address with libcurl's own URL parser, so a malformed one is refused before any
// request. The key is only stored here; it is first used when install verifies a package.
quor::Result<Updater, std::string> make_updater(std::string_view endpoint, std::string key) {
    CURLU* url = curl_url();
    const CURLUcode rc = curl_url_set(url, CURLUPART_URL, std::string(endpoint).c_str(), 0);
    char* scheme = nullptr;
    if (rc == CURLUE_OK) curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    const std::string s = scheme != nullptr ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(url);
    if (rc != CURLUE_OK) return quor::Err(i18n::tv("error.update.endpoint", {{"detail", curl_url_strerror(rc)}}));
    if (s != "https") return quor::Err("the update feed must be fetched over HTTPS: " + std::string(endpoint));
    return Updater{std::string(endpoint), std::move(key)};
}

// Checks the whole feed before comparing versions, so a malformed feed is an error even when its
// version is not newer. An empty optional means the feed is valid but offers nothing newer than
// current.
quor::Result<std::optional<updater::OfferedUpdate>, std::string> read_feed(std::string_view body, std::string_view current) {
    using R = std::optional<updater::OfferedUpdate>;
    // Parsing without exceptions: bad JSON gives a discarded value, which is not an object and
    // fails the next test.
    const Json doc = Json::parse(body, nullptr, false);
    if (!doc.is_object()) return quor::Err(std::string("the update feed is not a JSON object"));
    auto version = text_member(doc, "version");
    if (!version) return quor::Err(std::string("the update feed names no version"));
    if (!update_policy::parse_version(*version)) return quor::Err("the update feed's version is not valid: " + *version);
    if (doc.contains("notes") && !doc["notes"].is_null() && !doc["notes"].is_string())
        return quor::Err(std::string("the update feed's notes are not text"));
    // The date may be absent, but unlike notes it may not be null.
    if (auto date = doc.find("pub_date"); date != doc.end() && !(date->is_string() && rfc3339(date->get<std::string>())))
        return quor::Err(std::string("the update feed's pub_date is not an RFC 3339 time"));
    const Json* entry = nullptr;
    if (auto p = doc.find("platforms"); p != doc.end() && p->is_object()) {
        if (auto e = p->find(std::string(platform)); e != p->end()) entry = &*e;
    }
    // A feed without an entry for this platform may carry url and signature at the top level; the
    // document itself then serves as the entry.
    if (entry == nullptr && doc.contains("url") && doc.contains("signature")) entry = &doc;
    if (entry == nullptr || !entry->is_object())
        return quor::Err("the update feed has no package for " + std::string(platform));
    auto url = text_member(*entry, "url");
    auto sig = text_member(*entry, "signature");
    if (!url || !sig) return quor::Err("the update feed's package for " + std::string(platform) + " lacks url or signature");
    if (!update_policy::is_newer(current, *version)) return R{};
    return R(updater::OfferedUpdate{std::string(current), *version, *sig, text_member(doc, "notes"), *url});
}

quor::Result<std::optional<updater::OfferedUpdate>, std::string> check(const Updater& u, std::string_view current) {
    auto body = https_get(u.endpoint, max_feed_bytes, feed_timeout_s);
    if (!body) return quor::Err(body.error());
    return read_feed(*body, current);
}

// Does not check a signature itself; install does that before calling.
quor::Result<void, std::string> install_archive(std::string_view archive, const fs::path& folder,
                                                std::string_view app_file, const program_switch::Files& files) {
    auto entries = read_tar(archive);
    if (!entries) return quor::Err(entries.error());
    if (entries->empty()) return quor::Err(std::string("the package holds no program"));
    // Whatever an earlier installation left is settled first, so that its
    // journal is never taken for this one's. Damage found there stops this
    // attempt with its report; the next attempt finds it cleared.
    if (auto settled = recover(folder, app_file, files); !settled) return settled;
    // Every new program is written and synced before the first one replaces
    // its old file: a full disk or a file that cannot be written leaves the
    // old programs as they were.
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        // The package calls the program quor-app, but the installed file may have another name,
        // given by app_file.
        const std::string target = e.name == "quor-app" ? std::string(app_file) : e.name;
        if (auto staged = program_switch::stage(folder, target, e.data); !staged) {
            // names holds the targets staged before the one that failed.
            program_switch::discard(folder, names);
            return staged;
        }
        names.push_back(target);
    }
    // quor-app's own file goes last: the program that starts after a crash
    // is then always one of the set that recovery keeps.
    std::stable_partition(names.begin(), names.end(), [&app_file](const std::string& n) { return n != app_file; });
    // A package listing quor-app, quor-core and quor-runner is committed as quor-core,
    // quor-runner, then app_file.
    return program_switch::commit(folder, names, files);
}

// Passes the full set of programs, not just those in one package, because it runs before anything
// is known of what an earlier installation replaced.
quor::Result<void, std::string> recover(const fs::path& folder, std::string_view app_file, const program_switch::Files& files) {
    return program_switch::recover(folder, {std::string(app_file), "quor-core", "quor-runner"}, files);
}

quor::Result<void, std::string> install(const Updater& u, const updater::OfferedUpdate& update, const fs::path& folder,
                                        std::string_view app_file) {
    std::unique_lock lock(install_lock, std::try_to_lock);
    if (!lock.owns_lock()) return quor::Err(std::string("another update is being installed"));
    auto package = https_get(update.url, max_package_bytes, package_timeout_s);
    if (!package) return quor::Err(package.error());
    auto sig_text = updater::b64_decode_strict(std::string(update.signature));
    if (!sig_text) return quor::Err(std::string("signature is not base64"));
    // A view of the downloaded bytes: the verified buffer is the very one unpacked below, with no
    // second fetch between.
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(package->data()), package->size());
    // The announced version goes into the check along with the bytes, and nothing of the package
    // is parsed until it passes.
    if (auto v = updater::verify(u.key, *sig_text, bytes, update.announced); !v) return quor::Err(v.error());
    return install_archive(*package, folder, app_file);
}

quor::Result<Json, std::string> check_update(std::string_view endpoint, const std::vector<std::string>& keys,
                                             std::string_view current) {
    if (keys.empty()) return quor::Err(i18n::t("error.update.noKey"));
    // Checking the feed does not use the key, so the first one is enough here; install_update
    // tries them all.
    auto u = make_updater(endpoint, keys.front());
    if (!u) return quor::Err(u.error());
    auto offered = check(*u, current);
    if (!offered) return quor::Err(i18n::tv("error.update.checkFailed", {{"detail", offered.error()}}));
    const Json channel = updater::info()["channel"];
    if (!*offered) return Json::object({{"available", false}, {"channel", channel}});
    if (auto refusal = updater::policy(**offered)) return quor::Err(*refusal);
    const auto& o = **offered;
    return Json::object({{"available", true}, {"channel", channel},
                         {"notes", o.notes ? Json(*o.notes) : Json(nullptr)}, {"version", o.announced}});
}

// Returns only error text. Each key gets a full round, with the feed and package fetched again. A
// rejected installation moves on to the next key, while a feed or policy failure ends the attempt.
std::string install_update(std::string_view endpoint, const std::vector<std::string>& keys, std::string_view current,
                           const fs::path& folder, const std::function<void()>& restart, std::string_view app_file) {
    // The answer when keys is empty or the first feed offers nothing. After a rejection it holds
    // that reason, so a later round without an offer still reports it.
    std::string last_error = i18n::t("error.update.noneAvailable");
    for (const auto& key : keys) {
        auto u = make_updater(endpoint, key);
        if (!u) return u.error();
        auto offered = check(*u, current);
        if (!offered) return offered.error();
        if (!*offered) return last_error;
        if (auto refusal = updater::policy(**offered)) return *refusal;
        if (auto r = install(*u, **offered, folder, app_file); !r) {
            last_error = i18n::tv("error.update.rejected", {{"detail", r.error()}});
            continue;
        }
        restart();  // does not return when the restart works
        return "quor-app could not be restarted";
    }
    return last_error;
}

}  // namespace update_flow
