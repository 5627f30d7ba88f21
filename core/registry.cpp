#include "core/registry.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>

#include "core/http.h"
#include "core/log.h"
#include "core/runtime.h"
#include "proto/bundle.h"
#include "proto/keys.h"
#include "proto/sys.h"

namespace quor_core {

namespace fs = std::filesystem;
using registry::ByteView;
using registry::Bytes;
using registry::CachedModel;
using registry::Hash32;

namespace {

constexpr std::string_view log_module = "quor_core::registry";
constexpr std::size_t manifest_limit = 16u << 20;

std::optional<Hash32> as_hash(ByteView h) {
    if (h.size() != 32) return std::nullopt;
    Hash32 out;
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Modification time of a file in nanoseconds since the epoch; 0 when unreadable.
std::int64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The wall clock in nanoseconds since the epoch, as file times count.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string errno_text(int err) { return std::strerror(err); }

// A running SHA-256.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        QUOR_CHECK(ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1);
    }
    void update(ByteView b) { QUOR_CHECK(EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) == 1); }
    Hash32 finish() {
        Hash32 out{};
        unsigned int n = 0;
        QUOR_CHECK(EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) == 1 && n == 32);
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Creates the folders of rel below root (mode 0777 before the umask).
quor::Result<void, std::string> make_parents(const fs::path& root, std::string_view rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::error_code ec;
    fs::create_directories(root / fs::path(std::string(rel.substr(0, slash))), ec);
    if (ec) return quor::Err(ec.message());
    return {};
}

// The content rule of a "ct2" model.bin over the file's first bytes.
bool ct2_header_ok(const fs::path& file) {
    auto fd = quor::open_fd(file, O_RDONLY);
    if (!fd) return false;
    std::uint8_t b[4];
    std::size_t got = 0;
    while (got < 4) {
        const auto n = ::read(fd->get(), b + got, 4 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    if (b[0] == 0x80) return false;
    if (b[0] == 0x50 && b[1] == 0x4b && b[2] == 0x03 && b[3] == 0x04) return false;
    const std::uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return v >= 1 && v <= 16;
}

std::string last_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

namespace registry {

std::uint64_t dir_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            total += dir_size(it->path());
        } else {
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

std::string http_base(std::string_view url) {
    std::string scheme;
    std::string_view rest = url;
    if (url.starts_with("wss://")) {
        scheme = "https://";
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        scheme = "http://";
        rest = url.substr(5);
    }
    return scheme + std::string(rest.substr(0, rest.find('/')));
}

std::string hex(const Hash32& hash) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const auto b : hash) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

namespace {

class HttpFetcher final : public Fetcher {
public:
    explicit HttpFetcher(std::shared_ptr<http::Transport> client) : client_(std::move(client)) {}

    asio::awaitable<quor::Result<Bytes, FetchError>> get(std::string url) override {
        http::Request req;
        req.url = std::move(url);
        req.read_error_body = false;
        auto r = co_await client_->send(std::move(req));
        if (!r) co_return quor::Err(FetchError{r.error().text, r.error().kind == http::ErrorKind::stalled});
        if (r->status >= 400 && r->status <= 599) co_return quor::Err(FetchError{status_error(r->status)});
        co_return Bytes(r->body.begin(), r->body.end());
    }

    asio::awaitable<quor::Result<void, FetchError>> get_streamed(std::string url, std::chrono::seconds total,
                                                                std::chrono::seconds stall, ChunkSink sink) override {
        http::Request req;
        req.url = std::move(url);
        req.read_error_body = false;
        req.total_timeout = total;
        req.stall_timeout = stall;
        req.sink = [sink = std::move(sink)](std::span<const std::byte> chunk) {
            return sink(ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
        };
        auto r = co_await client_->send(std::move(req));
        if (!r) co_return quor::Err(FetchError{r.error().text, r.error().kind == http::ErrorKind::stalled});
        if (r->status >= 400 && r->status <= 599) co_return quor::Err(FetchError{status_error(r->status)});
        co_return quor::Result<void, FetchError>{};
    }

private:
    static std::string status_error(std::uint16_t status) { return "HTTP status " + http::status_text(status); }
    std::shared_ptr<http::Transport> client_;
};

}  // namespace

std::shared_ptr<Fetcher> http_fetcher(std::shared_ptr<http::Transport> client) {
    return std::make_shared<HttpFetcher>(std::move(client));
}

std::chrono::seconds file_time_limit(std::uint64_t size) {
    return std::chrono::seconds(std::max<std::uint64_t>(120, size / 131'072));
}

}  // namespace registry

Registry::Registry(fs::path models_dir, std::uint64_t cap_bytes) : dir_(std::move(models_dir)), cap_(cap_bytes) {}

Registry::Downloading::~Downloading() {
    if (!r_) return;
    std::lock_guard lock(r_->downloading_mu_);
    r_->downloading_.erase(h_);
}

void Registry::load_index(const quor_proto::TrustedKeySet& keyset) {
    std::lock_guard lock(index_mu_);
    index_.clear();
    std::error_code ec;
    fs::directory_iterator it(dir_, ec), end;
    if (ec) return;
    const auto now = quor_proto::now_ms();
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        auto bytes = quor::read_file(entry / "manifest.cose", manifest_limit);
        if (!bytes) continue;
        auto verified = keyset.verify_manifest(*bytes, now);
        const bool ok = verified && entry.filename().string() == registry::hex(verified->model_hash);
        if (!ok) {
            log::get(log_module)->warn("dropping cached model that no longer verifies: {}", entry.string());
            remove_tree(entry);
            continue;
        }
        CachedModel m{std::move(verified->manifest), std::move(*bytes), entry, verified->model_hash};
        index_.insert_or_assign(m.hash, std::move(m));
    }
    std::erase_if(used_ns_, [&](const auto& use) { return !index_.contains(use.first); });
}

std::optional<CachedModel> Registry::get(ByteView hash) {
    const auto h = as_hash(hash);
    if (!h) return std::nullopt;
    std::optional<CachedModel> found;
    {
        std::lock_guard lock(index_mu_);
        const auto it = index_.find(*h);
        if (it == index_.end()) return std::nullopt;
        found = it->second;
        used_ns_[*h] = now_ns();
    }
    // Offers are answered from here: the disk is written where nobody waits.
    mark_used(found->dir / "manifest.cose");
    return found;
}

void Registry::mark_used(fs::path manifest) {
    {
        std::lock_guard lock(marks_mu_);
        if (!marks_waiting_.insert(manifest).second) return;  // its queued mark comes later than this use
    }
    marker_.post([this, manifest = std::move(manifest)] {
        {
            std::lock_guard lock(marks_mu_);
            marks_waiting_.erase(manifest);  // a use from now on queues a mark of its own
        }
        // Without creating the file: an entry deleted meanwhile stays deleted.
        auto fd = quor::open_fd(manifest, O_WRONLY | O_APPEND);
        if (!fd) return;
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        std::ignore = ::futimens(fd->get(), times);  // a failed mark only makes the entry look older
    });
}

void Registry::delete_unindexed(const Hash32& hash, const fs::path& dir) {
    {
        std::lock_guard lock(downloading_mu_);
        if (downloading_.contains(hash)) return;
        deleting_.insert(hash);
    }
    remove_tree(dir);
    std::lock_guard lock(downloading_mu_);
    deleting_.erase(deleting_.find(hash));
}

bool Registry::is_deleting(const Hash32& hash) const {
    std::lock_guard lock(downloading_mu_);
    return deleting_.contains(hash);
}

bool Registry::is_downloading(ByteView hash) const {
    const auto h = as_hash(hash);
    if (!h) return false;
    std::lock_guard lock(downloading_mu_);
    return downloading_.contains(*h);
}

std::vector<std::pair<std::string, Hash32>> Registry::cached() const {
    std::lock_guard lock(index_mu_);
    std::vector<std::pair<std::string, Hash32>> out;
    out.reserve(index_.size());
    for (const auto& [h, m] : index_) out.emplace_back(m.manifest.model_id, h);
    return out;
}

void Registry::evict(ByteView hash) {
    const auto h = as_hash(hash);
    if (!h) return;
    fs::path dir;
    {
        std::lock_guard lock(index_mu_);
        const auto it = index_.find(*h);
        if (it == index_.end()) return;
        log::get(log_module)->warn("evicting cached model {} ({}): bundle failed verification",
                                   it->second.manifest.model_id, it->second.dir.string());
        dir = it->second.dir;
        index_.erase(it);
        used_ns_.erase(*h);
    }
    delete_unindexed(*h, dir);
}

void Registry::evict_for(std::uint64_t need) {
    struct Use {
        std::int64_t last_use;
        Hash32 hash;
        fs::path dir;
        std::uint64_t size;
    };
    std::vector<Use> uses;
    {
        std::lock_guard lock(index_mu_);
        for (const auto& [h, m] : index_) {
            const auto used = used_ns_.find(h);
            uses.push_back({used == used_ns_.end() ? 0 : used->second, h, m.dir, 0});
        }
    }
    // Measured without the lock: a slow disk holds up this download alone.
    for (auto& u : uses) {
        const std::int64_t marked = mtime_ns(u.dir / "manifest.cose");
        u.last_use = marked == 0 ? 0 : std::max(marked, u.last_use);
        u.size = registry::dir_size(u.dir);
    }
    std::uint64_t total = 0;
    for (const auto& u : uses) total += u.size;
    std::stable_sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) { return a.last_use < b.last_use; });
    const auto fits = [&] { return need <= cap_ && total <= cap_ - need; };
    for (const auto& u : uses) {
        if (fits()) break;
        bool indexed = false;
        {
            std::lock_guard lock(index_mu_);
            indexed = index_.erase(u.hash) > 0;
            used_ns_.erase(u.hash);
        }
        if (indexed) delete_unindexed(u.hash, u.dir);  // else another eviction has it
        total -= std::min(total, u.size);
    }
}

boost::asio::awaitable<quor::Result<void, std::string>> Registry::ensure(const registry::ModelHint& hint,
                                                                         std::string engine_ws_url,
                                                                         const quor_proto::TrustedKeySet& keyset,
                                                                         registry::Fetcher& fetcher) {
    using R = quor::Result<void, std::string>;
    const std::string base = registry::http_base(engine_ws_url);
    std::string manifest_url;
    if (hint.manifest_url.empty()) {
        manifest_url = base + "/node/v1/manifests/" + hint.model_id + "/" + hint.version;
    } else if (hint.manifest_url.starts_with("/")) {
        manifest_url = base + hint.manifest_url;
    } else {
        manifest_url = hint.manifest_url;
    }

    auto body = co_await fetcher.get(manifest_url);
    if (!body) co_return quor::Err(body.error().text);
    auto verified = keyset.verify_manifest(*body, quor_proto::now_ms());
    if (!verified) co_return quor::Err("manifest rejected: " + verified.error().text());
    const auto& m = verified->manifest;
    const Hash32 hash = verified->model_hash;
    if (m.model_id != hint.model_id || m.version != hint.version)
        co_return quor::Err(std::string("manifest does not match the hint"));
    const auto indexed = [&] {
        std::lock_guard lock(index_mu_);
        return index_.contains(hash);
    };
    if (indexed()) co_return R{};

    bool other_running = false;
    {
        std::lock_guard lock(downloading_mu_);
        other_running = !downloading_.insert(hash).second;
    }
    if (other_running) {
        while (is_downloading(hash)) co_await rt::sleep_for(wait_poll);
        if (indexed()) co_return R{};
        co_return quor::Err(std::string("the download of this model failed"));
    }
    Downloading guard(*this, hash);
    if (indexed()) co_return R{};

    std::uint64_t need = 0;
    for (const auto& f : m.files) need = need + f.size < need ? UINT64_MAX : need + f.size;
    evict_for(need);

    const std::string hex = registry::hex(hash);
    const fs::path staging = dir_ / (".staging-" + hex);
    const fs::path final_dir = dir_ / hex;
    remove_tree(staging);
    {
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (ec) co_return quor::Err(ec.message());
    }

    auto files = co_await fetch_files(m, base, staging, fetcher);
    if (files) {
        auto fd = quor::open_fd(staging / "manifest.cose", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        quor::Result<void, quor::IoError> w = fd ? quor::write_all(fd->get(), *body, "manifest.cose")
                                                 : quor::Result<void, quor::IoError>(fd.error());
        if (w && ::fsync(fd->get()) != 0) w = quor::io_error("manifest.cose", errno);
        if (!w) files = quor::Err(w.error().text());
    }
    if (!files) {
        remove_tree(staging);
        co_return quor::Err(std::move(files).error());
    }

    // A deletion of this model's earlier folder ends before the new one goes in.
    while (is_deleting(hash)) co_await rt::sleep_for(wait_poll);
    remove_tree(final_dir);
    const auto first_try = std::chrono::steady_clock::now();
    auto pause = std::chrono::milliseconds(50);
    while (::rename(staging.c_str(), final_dir.c_str()) != 0) {
        const int err = errno;
        if (err == EACCES && std::chrono::steady_clock::now() - first_try < std::chrono::seconds(15)) {
            co_await rt::sleep_for(pause);
            pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
            continue;
        }
        remove_tree(staging);
        co_return quor::Err(errno_text(err));
    }
    {
        std::lock_guard lock(index_mu_);
        index_.insert_or_assign(hash, CachedModel{m, std::move(*body), final_dir, hash});
    }
    co_return R{};
}

boost::asio::awaitable<quor::Result<void, std::string>> Registry::fetch_files(const quor_proto::ModelManifest& m,
                                                                              const std::string& base,
                                                                              const fs::path& staging,
                                                                              registry::Fetcher& fetcher) {
    for (const auto& f : m.files) {
        // The manifest reader refuses unsafe paths already; nothing is
        // written outside the staging folder even if that rule ever changed.
        if (!quor_proto::bundle::is_safe_relative_path(f.path))
            co_return quor::Err(f.path + " does not match the signed manifest");
        const std::string url = base + "/node/v1/bundles/" + m.model_id + "/" + m.version + "/" + f.path;
        if (auto made = make_parents(staging, f.path); !made) co_return quor::Err(std::move(made).error());
        const fs::path file = staging / f.path;
        auto fd = quor::open_fd(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!fd) co_return quor::Err(fd.error().text());

        std::uint64_t received = 0;
        Sha256 sha;
        std::optional<std::string> sink_error;
        const int out = fd->get();
        registry::ChunkSink sink = [&](ByteView chunk) {
            received += chunk.size();
            if (received > f.size) {
                sink_error = f.path + " larger than the manifest says";
                return false;
            }
            sha.update(chunk);
            if (auto w = quor::write_all(out, chunk, f.path); !w) {
                sink_error = w.error().text();
                return false;
            }
            return true;
        };
        auto got = co_await fetcher.get_streamed(url, registry::file_time_limit(f.size), registry::stall_limit,
                                                 std::move(sink));
        if (sink_error) co_return quor::Err(std::move(*sink_error));
        if (!got) {
            if (got.error().stalled)
                co_return quor::Err(f.path + ": no data for " + std::to_string(registry::stall_limit.count()) + " s");
            co_return quor::Err(got.error().text);
        }
        if (received != f.size || sha.finish() != f.sha256)
            co_return quor::Err(f.path + " does not match the signed manifest");
        if (m.format == "ct2" && last_part(f.path) == "model.bin" && !ct2_header_ok(file))
            co_return quor::Err(f.path + " is not a CTranslate2 binary");
        if (::fsync(out) != 0) co_return quor::Err(quor::io_error(f.path, errno).text());
    }
    co_return quor::Result<void, std::string>{};
}

}  // namespace quor_core
