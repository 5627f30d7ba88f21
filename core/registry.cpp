/*
 * Keeps signed model bundles in a folder on disk, with an in-memory index of those that verified.
 * Loading scans the folder and replaces the index; ensure fetches and verifies a manifest, claims
 * the model's hash, makes room, downloads into a staging folder, renames it into place and indexes
 * it. Lookups copy an entry out and queue a time mark that later orders eviction. Shared state
 * sits in Book behind one mutex that is not held across disk work, and its sets of hashes let
 * downloads, deletions and a rebuild overlap without undoing each other.
 */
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
// Bounds what scan reads of one manifest.cose: 16 << 20 is 16,777,216 bytes (16 MiB).
constexpr std::size_t manifest_limit = 16u << 20;

// A length other than 32 bytes gives nullopt, so get and is_downloading treat such a hash as an
// unknown model instead of copying past the end of a Hash32.
std::optional<Hash32> as_hash(ByteView h) {
    if (h.size() != 32) return std::nullopt;
    Hash32 out;
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

// Errors end in the error code, which is dropped: nothing is thrown, and a caller cannot tell
// whether the folder is gone. A path that does not exist is no error.
void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Modification time of a file in nanoseconds since the epoch; 0 when unreadable.
std::int64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // The cast comes before the multiplication so that the product is formed in 64 bits: 5 s and 7
    // ns give 5,000,000,007.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The wall clock in nanoseconds since the epoch, as file times count.
std::int64_t now_ns() {
    // Must count from the same epoch as mtime_ns, because make_room takes the larger of the two.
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
    // Ends the digest: call it once, after the last update, since the context takes no more data
    // without a new initialisation.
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
    // "a/b/c.bin" creates "a/b"; a name without a slash needs nothing, as root itself exists by
    // then. Folders that already stand are no error.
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
    // One read may return fewer bytes than asked, so it goes on until four are there. An
    // interrupted read is repeated; a file shorter than four bytes meets its end (n == 0) and is
    // refused.
    while (got < 4) {
        const auto n = ::read(fd->get(), b + got, 4 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    if (b[0] == 0x80) return false;
    if (b[0] == 0x50 && b[1] == 0x4b && b[2] == 0x03 && b[3] == 0x04) return false;
    // Little-endian: 06 00 00 00 gives 6 and passes, while 00 00 00 06 gives 100,663,296 and is
    // refused. The last byte is widened to unsigned first, because shifting it by 24 could
    // overflow an int.
    const std::uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return v >= 1 && v <= 16;
}

std::string last_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

namespace registry {

// Adds up file lengths recursively. lstat counts a symbolic link as itself, so links are not
// followed out of the folder or in circles. An unreadable folder counts 0, and an error on the way
// ends the count with the sum so far.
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

// Keeps host and port and drops the path: what follows the prefix, say "engine:8443/ws", becomes
// "engine:8443". The result ends without a slash because callers append paths that begin with one.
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

// Two lower-case digits for each byte, high half first, so 0x0a becomes "0a". Folder names are
// built from this form, and owner_of and scan rely on it; changing it would orphan the folders
// already on disk.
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

// Turns transport outcomes into FetchError: a failed transfer keeps its text and whether it
// stalled, and a status from 400 to 599 is an error although the transfer itself worked. Other
// statuses count as success.
class HttpFetcher final : public Fetcher {
public:
    explicit HttpFetcher(std::shared_ptr<http::Transport> client) : client_(std::move(client)) {}

    asio::awaitable<quor::Result<Bytes, FetchError>> get(std::string url) override {
        http::Request req;
        req.url = std::move(url);
        // The error text is made from the status alone, so the body of an error answer is not
        // needed.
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
        // Shows the sink the same bytes under another element type, without a copy, and hands its
        // bool back to the transport: false is how fetch_files refuses the rest of a body.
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
    // Allows one second for each 131,072 bytes, but at least 120 s: 10 MiB would give 80 and gets
    // 120, while 1 GiB gets 8,192. The floor stops mattering above 15 MiB.
    return std::chrono::seconds(std::max<std::uint64_t>(120, size / 131'072));
}

}  // namespace registry

// Held by shared_ptr because blocking jobs capture it and may still run when the task that began
// them, or the Registry, is gone.
struct Registry::Book {
    explicit Book(RemoveFolder r) : remove(r ? std::move(r) : RemoveFolder(remove_tree)) {}

    // Fixed at construction and so called without mu, possibly by several blocking jobs at once.
    // An empty function given to the constructor is replaced by remove_tree.
    const RemoveFolder remove;
    mutable std::mutex mu;  // everything below
    // An entry gets in after its manifest verified and its files were checked, by size in a
    // rebuild or by SHA-256 in a download.
    std::map<Hash32, CachedModel> index;
    std::map<Hash32, std::int64_t> used_ns;  // last lookup in this process, wall clock
    // A hash stands here from the claim in ensure until the Downloading guard is destroyed.
    std::set<Hash32> downloading;
    // Models whose folders (the entry's, or a staging folder) are being
    // deleted. A deletion begins only for a model that no download has in
    // hand, and a download waits for those begun before it.
    std::multiset<Hash32> deleting;
    // Models that a download or a deletion had in hand when the running
    // rebuild began, or has changed since: the rebuild leaves them as that
    // work left them.
    std::set<Hash32> touched;
    // Taken before mu, never while mu is held; the reverse order could deadlock with rebuild.
    std::mutex rebuilding;  // one rebuild at a time, held for its whole length

    // Needs mu held. The downloading and deleting sets cover work going on now; touched also
    // covers work that ended after the running rebuild took its snapshot.
    bool in_hand(const Hash32& h) const { return touched.contains(h) || downloading.contains(h) || deleting.contains(h); }
    // Takes an indexed entry out, marked as being deleted (mu held).
    void take_out(const Hash32& h) {
        // Unindexing and marking happen under one lock, so no lookup hands out a folder about to
        // go and a new download sees the mark. The caller must follow with delete_marked, or
        // ensure would wait on this model for ever.
        index.erase(h);
        used_ns.erase(h);
        deleting.insert(h);
        touched.insert(h);
    }
    // Deletes a folder marked as being deleted for owner, then the mark.
    void delete_marked(const Hash32& owner, const fs::path& dir) {
        // Call without mu, which is taken below. The folder goes first and the mark second, so
        // whoever waits on is_deleting finds the deletion finished.
        remove(dir);
        std::lock_guard lock(mu);
        // Erases a single mark. Erasing by value would drop them all, though another folder of the
        // same model, such as its staging folder, may still be on its way out. The mark must
        // exist, since erasing the end iterator is undefined.
        deleting.erase(deleting.find(owner));
    }
};

namespace {

// The model whose download writes a folder of this name ("<hex>" or
// ".staging-<hex>"), if any.
std::optional<Hash32> owner_of(std::string_view name) {
    constexpr std::string_view staging = ".staging-";
    if (name.starts_with(staging)) name.remove_prefix(staging.size());
    // Only the form that registry::hex writes is accepted; another length or an upper-case digit
    // means that the folder belongs to no model.
    if (name.size() != 64) return std::nullopt;
    Hash32 h{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = name[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        // Two digits fill one byte, which starts at 0: for "a3" it becomes 0x0a, then 0xa3.
        h[i / 2] = static_cast<std::uint8_t>(h[i / 2] << 4 | v);
    }
    return h;
}

// Whether every file of the manifest stands in the folder at its size: a
// deletion or a copy cut short leaves a folder that no run could use.
bool whole(const fs::path& dir, const quor_proto::ModelManifest& m) {
    // Only sizes are compared; hashing was done at download. A symbolic link fails even when its
    // target has the right size, and a manifest without files counts as whole.
    for (const auto& f : m.files) {
        struct stat st {};
        if (::lstat((dir / f.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (static_cast<std::uint64_t>(st.st_size) != f.size) return false;
    }
    return true;
}

// One folder of the models folder as the rebuild found it.
struct Found {
    fs::path dir;
    std::optional<Hash32> owner;       // see owner_of
    std::optional<CachedModel> entry;  // none: to be deleted
};

// Reads and checks every folder that holds a manifest.cose (a blocking step).
std::vector<Found> scan(const fs::path& models, const quor_proto::TrustedKeySet& keyset) {
    std::vector<Found> out;
    std::error_code ec;
    fs::directory_iterator it(models, ec), end;
    if (ec) return out;
    // One time for the whole scan, so that all manifests are judged at the same moment.
    const auto now = quor_proto::now_ms();
    for (; it != end; it.increment(ec)) {
        // An error on the way ends the scan with what was found so far; folders not reached are
        // neither indexed nor deleted by it.
        if (ec) break;
        const fs::path dir = it->path();
        auto bytes = quor::read_file(dir / "manifest.cose", manifest_limit);
        if (!bytes) continue;  // not a cache entry (yet): left alone
        const std::string name = dir.filename().string();
        // Starts without an entry, which means to be deleted; passing every check below is what
        // saves the folder. A staging folder cannot pass, as its name is not the bare hash, so one
        // left behind with a complete manifest is cleared away.
        Found f{dir, owner_of(name), std::nullopt};
        auto verified = keyset.verify_manifest(*bytes, now);
        if (verified && name == registry::hex(verified->model_hash) && whole(dir, verified->manifest))
            f.entry = CachedModel{std::move(verified->manifest), std::move(*bytes), dir, verified->model_hash};
        out.push_back(std::move(f));
    }
    return out;
}

// The rebuild itself, on a blocking thread.
void rebuild(Registry::Book& book, const fs::path& models, const quor_proto::TrustedKeySet& keyset) {
    std::lock_guard one_at_a_time(book.rebuilding);
    {
        // What is in hand now stays so for this rebuild, even when its work
        // ends before the scan's result is taken.
        std::lock_guard lock(book.mu);
        // Assignment, not insertion: what the previous rebuild gathered no longer matters and is
        // dropped here.
        book.touched = book.downloading;
        book.touched.insert(book.deleting.begin(), book.deleting.end());
    }
    // Runs without mu, so lookups go on during the slow reading. The result may be out of date
    // when it returns, which the next locked step allows for.
    std::vector<Found> found = scan(models, keyset);
    std::vector<Found> doomed;
    {
        // The scan and what changed meanwhile, decided in one step.
        std::lock_guard lock(book.mu);
        std::map<Hash32, CachedModel> index;
        // Keeps the entries of models in hand, such as one whose download finished after the scan
        // had passed its place. Other entries survive only if the scan found them again.
        for (auto& [h, m] : book.index)
            if (book.in_hand(h)) index.emplace(h, std::move(m));
        for (auto& f : found) {
            // For a model in hand the scan may have seen a folder half written or half deleted, so
            // its finding is ignored either way.
            if (f.owner && book.in_hand(*f.owner)) continue;
            if (f.entry) {
                index.insert_or_assign(f.entry->hash, std::move(*f.entry));
            } else {
                doomed.push_back(std::move(f));
            }
        }
        // Marked in the same locked step that chose them, so a download claimed from now on waits
        // for these deletions. A model with both a final and a staging folder here gets two marks.
        for (const auto& f : doomed)
            if (f.owner) book.deleting.insert(*f.owner);
        book.index = std::move(index);
        std::erase_if(book.used_ns, [&](const auto& use) { return !book.index.contains(use.first); });
    }
    // Outside mu, because deleting is slow and delete_marked takes the mutex itself.
    for (const auto& f : doomed) {
        log::get(log_module)->warn("dropping cached model that no longer verifies: {}", f.dir.string());
        if (f.owner) {
            book.delete_marked(*f.owner, f.dir);
        } else {
            book.remove(f.dir);  // no download ever writes there
        }
    }
}

// Deletes least recently used entries until the cache plus need fits the
// cap (a blocking step).
void make_room(Registry::Book& book, std::uint64_t cap, std::uint64_t need) {
    struct Use {
        std::int64_t last_use;
        Hash32 hash;
        fs::path dir;
        std::uint64_t size;
    };
    // The entries are copied under the lock and measured on disk without it, so lookups do not
    // wait for the file system.
    std::vector<Use> uses;
    {
        std::lock_guard lock(book.mu);
        for (const auto& [h, m] : book.index) {
            const auto used = book.used_ns.find(h);
            uses.push_back({used == book.used_ns.end() ? 0 : used->second, h, m.dir, 0});
        }
    }
    for (auto& u : uses) {
        const std::int64_t marked = mtime_ns(u.dir / "manifest.cose");
        // The mark on disk may still be queued and the time in memory is lost at a restart, so the
        // later one counts: marked 100 and used 250 gives 250. A manifest that cannot be read
        // gives 0, and its folder goes first.
        u.last_use = marked == 0 ? 0 : std::max(marked, u.last_use);
        u.size = registry::dir_size(u.dir);
    }
    std::uint64_t total = 0;
    for (const auto& u : uses) total += u.size;
    // Entries of equal age keep the order of the index, which is by hash.
    std::stable_sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) { return a.last_use < b.last_use; });
    // need <= cap is tested first so that the unsigned cap - need cannot wrap. With cap 100, need
    // 30 and total 90, evicting an oldest entry of 25 leaves 65, within the 70 allowed, and the
    // loop stops. A need above the cap never fits, so the loop goes through every entry.
    const auto fits = [&] { return need <= cap && total <= cap - need; };
    for (const auto& u : uses) {
        if (fits()) break;
        bool taken = false;
        {
            std::lock_guard lock(book.mu);
            const auto it = book.index.find(u.hash);
            taken = it != book.index.end() && it->second.dir == u.dir;  // else another eviction has it
            if (taken) book.take_out(u.hash);
        }
        if (taken) book.delete_marked(u.hash, u.dir);
        // Counted as freed even if another eviction took the entry, since its space is going
        // either way.
        total -= std::min(total, u.size);
    }
}

}  // namespace

// Touches no disk; the index stays empty until load_index or a download fills it.
Registry::Registry(fs::path models_dir, std::uint64_t cap_bytes, RemoveFolder remove)
    : dir_(std::move(models_dir)), cap_(cap_bytes), book_(std::make_shared<Book>(std::move(remove))) {}

// Releases the claim on every way out of ensure, errors and exceptions included; otherwise later
// calls for this model would wait without end. After a successful download the entry is already
// indexed at this point.
Registry::Downloading::~Downloading() {
    if (!r_) return;
    std::lock_guard lock(r_->book_->mu);
    r_->book_->downloading.erase(h_);
}

// The job owns its key set and shares the book, so it does not depend on the caller's objects or
// on this Registry while it runs.
boost::asio::awaitable<void> Registry::load_index(quor_proto::TrustedKeySet keyset) {
    auto work = [book = book_, dir = dir_, keyset = std::move(keyset)] { rebuild(*book, dir, keyset); };
    auto rebuilding = rt::blocking(std::move(work));
    co_await std::move(rebuilding);
}

// Returns a copy, which stays valid after an eviction although its folder may be gone by then.
std::optional<CachedModel> Registry::get(ByteView hash) {
    const auto h = as_hash(hash);
    if (!h) return std::nullopt;
    std::optional<CachedModel> found;
    {
        std::lock_guard lock(book_->mu);
        const auto it = book_->index.find(*h);
        if (it == book_->index.end()) return std::nullopt;
        found = it->second;
        // Recorded at once under the same lock, so make_room sees this use before the mark reaches
        // the disk.
        book_->used_ns[*h] = now_ns();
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
    // The job uses this registry's mutex and set, so both must outlive it.
    marker_.post([this, manifest = std::move(manifest)] {
        {
            std::lock_guard lock(marks_mu_);
            marks_waiting_.erase(manifest);  // a use from now on queues a mark of its own
        }
        // Without creating the file: an entry deleted meanwhile stays deleted.
        auto fd = quor::open_fd(manifest, O_WRONLY | O_APPEND);
        if (!fd) return;
        // The access time is left as it is and the modification time becomes now. That is the time
        // mtime_ns reads, so the order of use outlasts the process.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        std::ignore = ::futimens(fd->get(), times);  // a failed mark only makes the entry look older
    });
}

// A snapshot that may be out of date once the lock is released; decisions that depend on it, such
// as the claim in ensure, look at the index under their own lock.
bool Registry::is_indexed(const Hash32& hash) const {
    std::lock_guard lock(book_->mu);
    return book_->index.contains(hash);
}

bool Registry::is_deleting(const Hash32& hash) const {
    std::lock_guard lock(book_->mu);
    return book_->deleting.contains(hash);
}

bool Registry::is_downloading(ByteView hash) const {
    const auto h = as_hash(hash);
    if (!h) return false;
    std::lock_guard lock(book_->mu);
    return book_->downloading.contains(*h);
}

std::vector<std::pair<std::string, Hash32>> Registry::cached() const {
    std::lock_guard lock(book_->mu);
    std::vector<std::pair<std::string, Hash32>> out;
    out.reserve(book_->index.size());
    for (const auto& [h, m] : book_->index) out.emplace_back(m.manifest.model_id, h);
    return out;
}

boost::asio::awaitable<void> Registry::evict(Hash32 hash) {
    std::optional<CachedModel> taken;
    {
        std::lock_guard lock(book_->mu);
        const auto it = book_->index.find(hash);
        // Of two tasks evicting the same model, the second finds no entry and returns without
        // waiting for the deletion.
        if (it == book_->index.end()) co_return;
        taken = std::move(it->second);
        book_->take_out(hash);
    }
    log::get(log_module)->warn("evicting cached model {} ({}): bundle failed verification", taken->manifest.model_id,
                               taken->dir.string());
    // The deletion ends (and its mark goes) even when this task stops waiting.
    auto work = [book = book_, hash, dir = taken->dir] { book->delete_marked(hash, dir); };
    auto deleting = rt::blocking(std::move(work));
    co_await std::move(deleting);
}

// Returns when the cache fits or nothing is left to evict, without telling which.
boost::asio::awaitable<void> Registry::evict_for(std::uint64_t need) {
    auto work = [book = book_, cap = cap_, need] { make_room(*book, cap, need); };
    auto evicting = rt::blocking(std::move(work));
    co_await std::move(evicting);
}

boost::asio::awaitable<quor::Result<void, std::string>> Registry::ensure(const registry::ModelHint& hint,
                                                                         std::string engine_ws_url,
                                                                         const quor_proto::TrustedKeySet& keyset,
                                                                         registry::Fetcher& fetcher) {
    using R = quor::Result<void, std::string>;
    const std::string base = registry::http_base(engine_ws_url);
    std::string manifest_url;
    // Three forms of hint: empty builds the usual path from id and version, a leading slash is
    // taken relative to the engine's base, and anything else is used as it stands. Wherever it
    // comes from, the manifest has to verify below.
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
    // Taken from the verified manifest and not from the hint, which is why the manifest is fetched
    // even for a model already cached.
    const Hash32 hash = verified->model_hash;
    // A valid signature may still belong to another model or version, so both must match what was
    // asked for.
    if (m.model_id != hint.model_id || m.version != hint.version)
        co_return quor::Err(std::string("manifest does not match the hint"));

    // Cached, under way elsewhere, or ours: decided in one step.
    enum class Start { cached, other_running, ours } start = Start::ours;
    {
        std::lock_guard lock(book_->mu);
        // Looking and claiming share one lock, so two tasks cannot both start this download. The
        // insert fails when the hash is already claimed.
        if (book_->index.contains(hash)) {
            start = Start::cached;
        } else if (!book_->downloading.insert(hash).second) {
            start = Start::other_running;
        } else {
            // Keeps a rebuild that is already running off this model even if the download ends
            // before that rebuild takes its result.
            book_->touched.insert(hash);
        }
    }
    if (start == Start::cached) co_return R{};
    // Waits for the other task instead of downloading twice. It indexes the model before giving up
    // its claim, so the index then tells how it went; the reason for a failure is not passed on.
    if (start == Start::other_running) {
        while (is_downloading(hash)) co_await rt::sleep_for(wait_poll);
        if (is_indexed(hash)) co_return R{};
        co_return quor::Err(std::string("the download of this model failed"));
    }
    // Nothing may suspend or throw between the claim and this guard, or the claim would stay
    // behind.
    Downloading guard(*this, hash);
    // No deletion of this model's folders begins from now on; one begun
    // before (a refused bundle, an eviction, a rebuild) ends first.
    while (is_deleting(hash)) co_await rt::sleep_for(wait_poll);
    auto downloading = download(m, *body, hash, base, fetcher);
    co_return co_await std::move(downloading);
}

boost::asio::awaitable<quor::Result<void, std::string>> Registry::download(const quor_proto::ModelManifest& m,
                                                                           const Bytes& manifest_cose,
                                                                           const Hash32& hash, const std::string& base,
                                                                           registry::Fetcher& fetcher) {
    using R = quor::Result<void, std::string>;
    std::uint64_t need = 0;
    // A sum smaller than before has wrapped, so need is held at UINT64_MAX: near the top, adding
    // 20 to 2^64 - 10 would otherwise give 10 and evict far too little.
    for (const auto& f : m.files) need = need + f.size < need ? UINT64_MAX : need + f.size;
    co_await evict_for(need);

    const std::string hex = registry::hex(hash);
    // A sibling of the final folder, so the rename stays within one file system and the bundle
    // appears under its final name in a single step.
    const fs::path staging = dir_ / (".staging-" + hex);
    const fs::path final_dir = dir_ / hex;
    auto fresh_staging = [book = book_, staging]() -> quor::Result<void, std::string> {
        // Clears what an attempt cut short may have left, so no stale file ends up in the new
        // bundle.
        book->remove(staging);
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (ec) return quor::Err(ec.message());
        return {};
    };
    auto making = rt::blocking(std::move(fresh_staging));
    if (auto made = co_await std::move(making); !made) co_return made;

    auto files = co_await fetch_files(m, base, staging, fetcher);
    if (files) {
        // The manifest is written last: scan passes over folders without one, so an interrupted
        // download is not taken for an entry.
        auto write_manifest = [staging, manifest_cose]() -> quor::Result<void, quor::IoError> {
            auto fd = quor::open_fd(staging / "manifest.cose", O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (!fd) return quor::Err(fd.error());
            if (auto w = quor::write_all(fd->get(), manifest_cose, "manifest.cose"); !w) return w;
            if (::fsync(fd->get()) != 0) return quor::io_error("manifest.cose", errno);
            return {};
        };
        auto writing = rt::blocking(std::move(write_manifest));
        if (auto w = co_await std::move(writing); !w) files = quor::Err(w.error().text());
    }
    if (!files) {
        auto drop = [book = book_, staging] { book->remove(staging); };
        auto dropping = rt::blocking(std::move(drop));
        co_await std::move(dropping);
        co_return files;
    }

    // A rename onto a folder that is not empty fails, so whatever unindexed folder stands under
    // the final name goes first.
    auto clear = [book = book_, final_dir] { book->remove(final_dir); };
    auto clearing = rt::blocking(std::move(clear));
    co_await std::move(clearing);
    // The rename into place, retried while permission is denied (a scanner
    // holding the folder) for up to 15 s.
    auto place = [staging, final_dir]() -> int { return ::rename(staging.c_str(), final_dir.c_str()) == 0 ? 0 : errno; };
    const auto first_try = std::chrono::steady_clock::now();
    // The pauses double up to a ceiling: 50, 100, 200, 400 and 800 ms, then 1 s each.
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
        auto placing = rt::blocking(place);
        const int err = co_await std::move(placing);
        if (err == 0) break;
        // Other errors give up at once. The time is checked before the pause, so the last try can
        // come a little after the 15 s.
        if (err == EACCES && std::chrono::steady_clock::now() - first_try < std::chrono::seconds(15)) {
            co_await rt::sleep_for(pause);
            pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
            continue;
        }
        auto drop = [book = book_, staging] { book->remove(staging); };
        auto dropping = rt::blocking(std::move(drop));
        co_await std::move(dropping);
        co_return quor::Err(errno_text(err));
    }
    {
        std::lock_guard lock(book_->mu);
        // Indexed only after the rename, so lookups do not see a folder that is not in place yet,
        // and before the guard in ensure releases the claim.
        book_->index.insert_or_assign(hash, CachedModel{m, manifest_cose, final_dir, hash});
        book_->touched.insert(hash);
    }
    co_return R{};
}

boost::asio::awaitable<quor::Result<void, std::string>> Registry::fetch_files(const quor_proto::ModelManifest& m,
                                                                              const std::string& base,
                                                                              const fs::path& staging,
                                                                              registry::Fetcher& fetcher) {
    using R = quor::Result<void, std::string>;
    // One file at a time in manifest order. The first failure returns and leaves the staging
    // folder for download to remove.
    for (const auto& f : m.files) {
        // The manifest reader refuses unsafe paths already; nothing is
        // written outside the staging folder even if that rule ever changed.
        if (!quor_proto::bundle::is_safe_relative_path(f.path)) co_return quor::Err(f.path + " does not match the signed manifest");
        const std::string url = base + "/node/v1/bundles/" + m.model_id + "/" + m.version + "/" + f.path;
        const fs::path file = staging / f.path;
        auto create = [staging, file, rel = f.path]() -> quor::Result<quor::UniqueFd, std::string> {
            if (auto made = make_parents(staging, rel); !made) return quor::Err(std::move(made).error());
            auto fd = quor::open_fd(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (!fd) return quor::Err(fd.error().text());
            return std::move(*fd);
        };
        auto creating = rt::blocking(std::move(create));
        auto fd = co_await std::move(creating);
        if (!fd) co_return R(quor::Err(std::move(fd).error()));

        // The body's chunks reach the sink on a thread of the transfer's own.
        std::uint64_t received = 0;
        Sha256 sha;
        std::optional<std::string> sink_error;
        const int out = fd->get();
        // Captures locals by reference, which works because this coroutine keeps them alive while
        // it awaits the transfer.
        registry::ChunkSink sink = [&](ByteView chunk) {
            // Counted before writing, so no more than f.size bytes reach the disk: with a size of
            // 100 and two chunks of 60, the second makes 120 and is refused unwritten.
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
        // Looked at before the transfer's own result, because the sink knows why it stopped the
        // body.
        if (sink_error) co_return quor::Err(std::move(*sink_error));
        if (!got) {
            if (got.error().stalled)
                co_return quor::Err(f.path + ": no data for " + std::to_string(registry::stall_limit.count()) + " s");
            co_return quor::Err(got.error().text);
        }
        // A body that ended early is caught by its length, and altered content by its hash.
        if (received != f.size || sha.finish() != f.sha256)
            co_return quor::Err(f.path + " does not match the signed manifest");
        // Compares the last path component, so a model.bin in a subfolder is checked as well.
        const bool ct2 = m.format == "ct2" && last_part(f.path) == "model.bin";
        // The file is checked, flushed and closed off the worker threads.
        auto finish = [fd = std::move(*fd), file, ct2, rel = f.path]() -> quor::Result<void, std::string> {
            // Opened anew by path, since the descriptor held here can only write.
            if (ct2 && !ct2_header_ok(file)) return quor::Err(rel + " is not a CTranslate2 binary");
            // Flushed before the folder is renamed into place, because a later scan checks sizes
            // and would not notice lost content.
            if (::fsync(fd.get()) != 0) return quor::Err(quor::io_error(rel, errno).text());
            return {};
        };
        auto finishing = rt::blocking(std::move(finish));
        if (auto done = co_await std::move(finishing); !done) co_return done;
    }
    co_return R{};
}

}  // namespace quor_core
