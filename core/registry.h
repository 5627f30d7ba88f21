// The model cache: verified model bundles under models/ in the data
// directory, indexed in memory by model hash, and their download from the
// engine's HTTPS origin. models/<hex>/ holds manifest.cose (its modification
// time is the entry's last use) and the bundle files; models/.staging-<hex>/
// is a download in progress and is never indexed.
//
// A Registry is shared by every task of the agent and is thread-safe. One
// short blocking lock guards the index and the models being downloaded or
// deleted, so that each decision between them is taken in one step; it is
// never held across a network wait or a change on disk. Lookups never wait
// for the disk: the mark of an entry's use is written on a thread of the
// registry's own. Everything else that touches the disk (the rebuild, the
// deletions, a download's files) runs on the runtime's blocking threads
// while the calling task awaits it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/cbor.h"
#include "proto/objects.h"
#include "proto/result.h"
#include "core/background.h"
#include "proto/trust.h"

namespace quor_core {

namespace http {
class Transport;
}

namespace registry {

namespace asio = boost::asio;
using quor_proto::ByteView;
using quor_proto::Bytes;
using quor_proto::Hash32;

// One verified entry, handed out as a copy.
struct CachedModel {
    quor_proto::ModelManifest manifest;
    Bytes manifest_cose;  // as stored
    std::filesystem::path dir;
    Hash32 hash{};
};

// Total size of the files below a directory: symbolic links are not followed
// and count with their own size; what cannot be listed or read counts 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

// The HTTP origin of a WebSocket URL: wss:// becomes https://, ws:// http://,
// anything else no scheme; the path is cut off.
std::string http_base(std::string_view ws_url);

// 64 lowercase hexadecimal digits.
std::string hex(const Hash32& hash);

// The engine's hint that a model should be cached.
struct ModelHint {
    std::string model_id;
    std::string version;
    std::string manifest_url;  // may be empty
};

// How the download reaches the origin (the agent's HTTP client in quor-core,
// a stand-in in tests). Texts of failures are the HTTP client's own; an
// answer with a status of 400 to 599 is a failure.
struct FetchError {
    std::string text;
    bool stalled = false;  // no byte arrived within the stall limit
};
using ChunkSink = std::function<bool(ByteView)>;  // false stops the transfer
class Fetcher {
public:
    virtual ~Fetcher() = default;
    // The whole body of a small answer (a manifest).
    virtual asio::awaitable<quor::Result<Bytes, FetchError>> get(std::string url) = 0;
    // The body chunk by chunk into sink, within a total time limit and a
    // limit on each wait for the next chunk.
    virtual asio::awaitable<quor::Result<void, FetchError>> get_streamed(std::string url, std::chrono::seconds total,
                                                                        std::chrono::seconds stall,
                                                                        ChunkSink sink) = 0;
};

// The agent's HTTP client as the download's fetcher. An answer status of 400
// to 599 fails with "HTTP status {code} {reason}".
std::shared_ptr<Fetcher> http_fetcher(std::shared_ptr<http::Transport> client);

// Limits of one bundle file's request: max(120 s, size / 131,072 s), and 60 s
// for each wait for the next chunk.
std::chrono::seconds file_time_limit(std::uint64_t size);
inline constexpr std::chrono::seconds stall_limit{60};

}  // namespace registry

class Registry {
public:
    // How a folder is deleted with everything below it; failures are
    // ignored. Tests pass one that holds, as a stopped disk would.
    using RemoveFolder = std::function<void(const std::filesystem::path&)>;

    // remove: std::filesystem::remove_all when empty.
    Registry(std::filesystem::path models_dir, std::uint64_t cap_bytes, RemoveFolder remove = {});
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Rebuilds the index from disk with this key set: entries that no longer
    // verify, whose folder is not the lowercase hex of their hash, or that
    // miss a file of their manifest (or hold it at another size) are deleted
    // with a warning; folders without manifest.cose are left alone. Models
    // that a download or a deletion under way (or ended during the rebuild)
    // has in hand are left as that work leaves them: their folders are
    // neither indexed nor deleted here. One rebuild at a time.
    boost::asio::awaitable<void> load_index(quor_proto::TrustedKeySet keyset);
    // A copy of the entry, or none; none for a hash that is not 32 bytes.
    // Marks the entry used: at once for this process's evictions, and in
    // the manifest's modification time a little later (see mark_used).
    std::optional<registry::CachedModel> get(registry::ByteView hash);
    bool is_downloading(registry::ByteView hash) const;
    // (model_id, hash) of every entry, in no particular order.
    std::vector<std::pair<std::string, registry::Hash32>> cached() const;
    // Takes an entry whose bundle the runner refused out of the index at
    // once, and completes once its folder is deleted.
    boost::asio::awaitable<void> evict(registry::Hash32 hash);
    // Deletes least recently used entries until the cache plus need fits the
    // cap. The last use is the later of the manifest's modification time and
    // this process's last lookup; an entry whose manifest cannot be read
    // goes first.
    boost::asio::awaitable<void> evict_for(std::uint64_t need);

    // Waits until the marks of use asked for so far are on disk (tests).
    void drain_marks() { marker_.drain(); }

    // Fetches and verifies the hinted manifest, then (unless the model is
    // cached already) every bundle file into a staging folder, checked while
    // streaming, and moves the folder into place. One download per model at
    // a time: a second caller waits for the first and shares its outcome. A
    // deletion of the model's folders that began before waits to end first.
    // Errors are one message.
    boost::asio::awaitable<quor::Result<void, std::string>> ensure(const registry::ModelHint& hint,
                                                                   std::string engine_ws_url,
                                                                   const quor_proto::TrustedKeySet& keyset,
                                                                   registry::Fetcher& fetcher);

    const std::filesystem::path& dir() const { return dir_; }
    std::uint64_t cap() const { return cap_; }

    // Keeps a hash in the downloading set for its lifetime.
    class Downloading {
    public:
        Downloading(Registry& r, const registry::Hash32& h) : r_(&r), h_(h) {}
        Downloading(Downloading&& o) noexcept : r_(std::exchange(o.r_, nullptr)), h_(o.h_) {}
        Downloading(const Downloading&) = delete;
        ~Downloading();

    private:
        Registry* r_;
        registry::Hash32 h_;
    };

    // How often a waiting download looks whether the other one has ended.
    std::chrono::milliseconds wait_poll{500};

    // The index and the work under way, shared with the blocking threads.
    struct Book;

private:
    // Sets the modification time of manifest on the registry's own thread;
    // a failure is ignored. Uses that come while a mark of the same entry
    // waits share it.
    void mark_used(std::filesystem::path manifest);
    bool is_indexed(const registry::Hash32& hash) const;
    bool is_deleting(const registry::Hash32& hash) const;
    // Steps 10 to 15 of a download, the model registered as downloading.
    boost::asio::awaitable<quor::Result<void, std::string>> download(const quor_proto::ModelManifest& m,
                                                                     const registry::Bytes& manifest_cose,
                                                                     const registry::Hash32& hash,
                                                                     const std::string& base,
                                                                     registry::Fetcher& fetcher);
    boost::asio::awaitable<quor::Result<void, std::string>> fetch_files(const quor_proto::ModelManifest& m,
                                                                        const std::string& base,
                                                                        const std::filesystem::path& staging,
                                                                        registry::Fetcher& fetcher);

    const std::filesystem::path dir_;
    const std::uint64_t cap_;
    const std::shared_ptr<Book> book_;
    std::mutex marks_mu_;
    std::set<std::filesystem::path> marks_waiting_;  // manifests whose mark is queued (marks_mu_)
    Background marker_;  // last: it ends first, while the rest still stands
};

}  // namespace quor_core
