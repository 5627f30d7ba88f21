// The model cache over real folders, with manifests and key sets minted from
// the committed test keys, and the download against a stand-in origin that
// can serve a byte too many, a changed byte, a 404 or a stall.
#include "core/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "proto/sys.h"
#include "tests/core/await_now.h"
#include "tests/core/log_capture.h"
#include "tests/core/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using quor_core::LogCapture;
using quor_core::Registry;
using quor_core::registry::Bytes;
using quor_core::registry::ByteView;
using quor_core::registry::FetchError;
using quor_core::registry::ModelHint;

// The inner quotes keep a source folder with spaces as one shell word, since minted() hands the
// whole line to std::system.
const std::string mint = "/usr/bin/python3 '" + std::string(QUOR_SOURCE_DIR) + "/tests/tools/mint.py'";
constexpr std::uint64_t GiB = 1ull << 30;

// The result is unwrapped without a check, so callers pass files that must already exist.
Bytes slurp(const fs::path& p) { return quor::read_file(p, 1 << 26).value(); }

// Replaces what the file held before. The parent folders come first because ofstream does not
// create them, and the temporary stream is closed at the end of its statement, so the bytes are in
// the file before the caller reads, stats or truncates it.
void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Runs the minter; returns its output file.
Bytes minted(const fs::path& out, const std::string& args) {
    // The arguments go in unquoted so that they can hold several options; whoever builds them
    // quotes paths and entries itself.
    const std::string cmd = mint + " " + args + " -o '" + out.string() + "'";
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has one to return.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return slurp(out);
}

// The set has to verify against the roots here even when a test wants it to fail later: the one
// with the expired registry key passes this step and makes a difference only when load_index
// checks manifests with it.
quor_proto::TrustedKeySet trusted(const Bytes& ks) {
    const auto roots = quor_proto::trust::trust_roots().value();
    return quor_proto::trust::verify_keyset(ks, roots, 0).value();
}

// Drives a coroutine to its end from a plain test body. The calling thread blocks in get(), so the
// work needs threads of its own, and an exception from the coroutine is thrown again there. The
// join makes sure nothing still uses objects the coroutine refers to once the result is returned.
template <typename T>
T run(asio::awaitable<T> a) {
    asio::thread_pool pool(3);
    auto fut = asio::co_spawn(pool, std::move(a), asio::use_future);
    auto out = fut.get();
    pool.join();
    return out;
}

// A stand-in origin: path -> body, with per-path answers that misbehave.
class FakeOrigin : public quor_core::registry::Fetcher {
public:
    enum class Knob { none, extra_byte, short_body, changed_byte, not_found, stall };
    // Keys are whole URLs with scheme and port, as publish() writes them. The two maps have no
    // lock although coroutines read them on pool threads, so a test changes them only while no
    // download is running.
    std::map<std::string, Bytes> files;
    std::map<std::string, Knob> knobs;
    // Requests of both kinds in the order they arrive, noted before the answer is chosen, so a
    // refused request is listed too. Clearing it directly is fine only between downloads.
    std::vector<std::string> gets;
    // Atomic because get() raises it on one pool thread while a held file answer polls it on
    // another. Each get() counts, even one that ends in a 404.
    std::atomic<int> manifest_gets{0};
    // With 0 the wait loop ends at its first test, so nothing is held.
    int hold_files_until_manifest_gets = 0;  // file answers wait until this many manifest GETs were seen

    asio::awaitable<quor::Result<Bytes, FetchError>> get(std::string url) override {
        record(url);
        ++manifest_gets;
        const auto it = files.find(url);
        if (it == files.end()) co_return FetchError{"HTTP status 404 Not Found"};
        co_return it->second;
    }
    asio::awaitable<quor::Result<void, FetchError>> get_streamed(std::string url, std::chrono::seconds,
                                                                 std::chrono::seconds,
                                                                 quor_core::registry::ChunkSink sink) override {
        record(url);
        // Sleeping in the coroutine leaves the pool thread free, which the other download needs in
        // order to make the manifest request awaited here.
        while (manifest_gets < hold_files_until_manifest_gets)
            co_await quor_core::rt::sleep_for(std::chrono::milliseconds(5));
        // Asks count() first because operator[] would insert an entry for a URL without a knob,
        // which would be a write to a map other threads may be reading.
        const auto knob = knobs.count(url) ? knobs[url] : Knob::none;
        const auto it = files.find(url);
        if (it == files.end() || knob == Knob::not_found) co_return quor::Err(FetchError{"HTTP status 404 Not Found"});
        Bytes body = it->second;
        if (knob == Knob::extra_byte) body.push_back('!');
        // Needs a body that is not empty, as do the other changes that touch existing bytes.
        if (knob == Knob::short_body) body.pop_back();
        // Flips the lowest bit of the middle byte, so the length stays right and only the digest
        // can tell. For "second file", 11 bytes, index 5 turns from 'd' into 'e'.
        if (knob == Knob::changed_byte) body[body.size() / 2] ^= 1;
        // Two chunks, so that a body too long is noticed at its last chunk.
        const auto half = body.size() / 2;
        // A stall still delivers the first half, 5 of 11 bytes for "second file", so the registry
        // has a partial file to clear away. The flag in the error tells a stall from other
        // failures.
        if (!sink(ByteView(body).first(half)) || knob == Knob::stall) {
            co_return quor::Err(FetchError{knob == Knob::stall ? "stalled" : "aborted", knob == Knob::stall});
        }
        // A sink that returns false has refused the data. The text "aborted" is not what the
        // caller of ensure() gets to see: the registry reports its own reason, such as a file
        // larger than the manifest says.
        if (!sink(ByteView(body).subspan(half))) co_return quor::Err(FetchError{"aborted"});
        co_return quor::Result<void, FetchError>{};
    }
    // Takes the lock because it may be called while a download is still adding requests, as in the
    // test that holds a deletion.
    int count(const std::string& url) const {
        std::lock_guard lock(mu_);
        return static_cast<int>(std::count(gets.begin(), gets.end(), url));
    }

private:
    void record(const std::string& url) {
        std::lock_guard lock(mu_);
        gets.push_back(url);
    }
    // Guards gets in record() and count(); mutable so that the const count() can lock it.
    mutable std::mutex mu_;
};

// A manifest entry for w.safetensors of the given size, for a sparse file
// that stands in for a large one (its digest is never checked here).
std::string sparse_entry(std::uint64_t size) {
    return "--file-entry 'w.safetensors:" + std::to_string(size) + ":" + std::string(64, '0') + "'";
}

// The registry is given engine_url and has to work out origin by itself. publish() files bodies
// under origin, so a wrong scheme, port or leftover path shows up as a 404.
const std::string engine_url = "wss://engine.test:8443/node/v1/connect";
const std::string origin = "https://engine.test:8443";

class RegistryTest : public quor_core::TempDir {
protected:
    // The base runs first because dir_ is used straight after. The models folder must exist before
    // a test lists it, and the key set must be there before publish() results can be hashed.
    void SetUp() override {
        TempDir::SetUp();
        models_ = dir_ / "data/models";
        fs::create_directories(models_);
        work_ = dir_ / "work";
        fs::create_directories(work_);
        keyset_.emplace(trusted(minted(work_ / "ks.cose", "keyset")));
    }
    // A manifest of model id/version over the named files (path -> content),
    // also placed on the stand-in origin.
    Bytes publish(FakeOrigin& o, const std::string& id, const std::string& ver,
                  const std::map<std::string, std::string>& content, const std::string& extra = "") {
        std::string args = "manifest --model-id " + id + " --model-version " + ver + " " + extra;
        for (const auto& [path, body] : content) {
            // The minter reads real files, so each body is written below work_ and passed as local
            // path, "=", path inside the bundle. The two differ because the manifest must hold
            // only the latter.
            const auto local = work_ / "src" / id / path;
            spit(local, body);
            args += " --file '" + local.string() + "=" + path + "'";
            o.files[origin + "/node/v1/bundles/" + id + "/" + ver + "/" + path] = Bytes(body.begin(), body.end());
        }
        // With no content, as for sparse entries, the files come from the extra arguments alone
        // and the origin serves the manifest but no file bodies.
        const auto m = minted(work_ / (id + ver + ".cose"), args);
        o.files[origin + "/node/v1/manifests/" + id + "/" + ver] = m;
        return m;
    }
    // The folder name the registry is expected to use: the model hash from the verified manifest
    // in hex. The result is used unchecked, so the manifest must verify under keyset_ at the
    // present time.
    std::string hash_hex(const Bytes& manifest) { return quor_core::registry::hex(keyset_->verify_manifest(manifest, quor_proto::now_ms())->model_hash); }
    // Blocks until the download has ended. The value() strips the optional that ensure_op() puts
    // round the result; the Result inside still says whether the download worked.
    quor::Result<void, std::string> ensure(Registry& r, FakeOrigin& o, ModelHint hint) {
        auto op = ensure_op(r, o, std::move(hint));
        return run(std::move(op)).value();
    }
    // The hint is taken by value so that it lives in the coroutine's frame. The registry and the
    // origin are references and must outlive the operation, which starts only once it is spawned
    // or awaited.
    asio::awaitable<std::optional<quor::Result<void, std::string>>> ensure_op(Registry& r, FakeOrigin& o, ModelHint hint) {
        co_return co_await r.ensure(hint, engine_url, *keyset_, o);
    }
    // The models folder must exist, since the directory iterator throws otherwise.
    bool staging_left() const {
        for (const auto& e : fs::directory_iterator(models_))
            if (e.path().filename().string().starts_with(".staging-")) return true;
        return false;
    }

    // work_ lies outside models_, so key sets, manifests and source files never count when a test
    // asks whether models_ is empty.
    fs::path models_, work_;
    // Optional because there is no key set until SetUp() has minted and verified one.
    std::optional<quor_proto::TrustedKeySet> keyset_;
};

// Puts one good entry beside five others and checks which go and which stay: a folder with a
// manifest that fails the check is deleted, while a folder without a manifest and a plain file are
// left alone.
TEST_F(RegistryTest, LoadIndexKeepsOnlyVerifiedEntriesUnderTheirLowercaseHash) {
    FakeOrigin o;
    const auto m = publish(o, "m1", "1", {{"model.safetensors", "weights"}});
    const auto hex = hash_hex(m);
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string m_text(m.begin(), m.end());
    spit(models_ / hex / "manifest.cose", m_text);
    spit(models_ / hex / "model.safetensors", "weights");
    // The same valid manifest under an uppercase name. On a file system that tells case apart this
    // is a second folder, and it must go although its manifest verifies, because its name is not
    // the lowercase hash.
    spit(models_ / upper / "manifest.cose", m_text);
    // Stands for a staging folder no running download owns. Its manifest verifies, yet the name
    // keeps it from being an entry.
    spit(models_ / (".staging-" + hex) / "manifest.cose", m_text);
    spit(models_ / "interrupted" / "model.safetensors", "part");
    spit(models_ / "garbage" / "manifest.cose", "not cose");
    spit(models_ / "plainfile", "x");

    Registry r(models_, 20 * GiB);
    LogCapture log;
    quor_core::await_now(r.load_index(*keyset_));
    const auto listed = r.cached();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "m1");
    EXPECT_EQ(quor_core::registry::hex(listed[0].second), hex);
    EXPECT_TRUE(fs::exists(models_ / hex));
    EXPECT_FALSE(fs::exists(models_ / upper));
    EXPECT_FALSE(fs::exists(models_ / (".staging-" + hex)));
    EXPECT_FALSE(fs::exists(models_ / "garbage"));
    EXPECT_TRUE(fs::exists(models_ / "interrupted"));
    EXPECT_TRUE(fs::exists(models_ / "plainfile"));
    // The three are the uppercase folder, the staging folder and "garbage"; what was left alone is
    // not logged as dropped.
    EXPECT_EQ(log.count("dropping cached model that no longer verifies: "), 3);

    // A key set whose registry key has expired drops the entry at the next rebuild.
    const auto expired = trusted(minted(work_ / "ks-expired.cose",
                                        "keyset --entry test-registry-1:registry:registry:1700000000000:1700000000001"));
    // Runs on the same registry, so this also shows that a rebuild replaces the earlier index and
    // does not add to it.
    quor_core::await_now(r.load_index(expired));
    EXPECT_TRUE(r.cached().empty());
    EXPECT_FALSE(fs::exists(models_ / hex));

    // No models folder at all: empty, silent.
    Registry none(dir_ / "absent", GiB);
    LogCapture quiet;
    quor_core::await_now(none.load_index(*keyset_));
    EXPECT_TRUE(none.cached().empty());
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(RegistryTest, LookupMarksUseAndEvictionOfARefusedBundle) {
    FakeOrigin o;
    const auto m = publish(o, "m1", "1", {{"model.safetensors", "weights"}});
    const auto hex = hash_hex(m);
    spit(models_ / hex / "manifest.cose", std::string(m.begin(), m.end()));
    spit(models_ / hex / "model.safetensors", "weights");
    Registry r(models_, GiB);
    quor_core::await_now(r.load_index(*keyset_));
    // Both times are put far in the past, after indexing, so that a later change can only come
    // from the lookup.
    const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (models_ / hex / "manifest.cose").c_str(), old_times, 0), 0);
    const auto hash = r.cached().at(0).second;

    // Hashes of 31 and 33 bytes must simply find nothing. The first is a true prefix of the cached
    // hash, so a comparison of just the bytes given would wrongly match.
    EXPECT_FALSE(r.get(ByteView(hash).first(31)));
    EXPECT_FALSE(r.is_downloading(Bytes(33, 0)));
    const auto got = r.get(hash);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->manifest_cose, m);
    // get() answers before the mark is on disk, so without this wait the stat below could still
    // see the old time.
    r.drain_marks();
    struct stat st {};
    ASSERT_EQ(::stat((models_ / hex / "manifest.cose").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1000);  // marked used now
    EXPECT_EQ(st.st_atim.tv_sec, 1000);  // access time left alone

    LogCapture log;
    quor_core::registry::Hash32 absent;
    absent.fill(7);
    quor_core::await_now(r.evict(absent));  // not indexed: nothing happens
    EXPECT_TRUE(fs::exists(models_ / hex));
    // One call has to remove the folder, the index entry and thus any later answer from get(), and
    // log the reason once.
    quor_core::await_now(r.evict(hash));
    EXPECT_FALSE(fs::exists(models_ / hex));
    EXPECT_FALSE(r.get(hash));
    EXPECT_EQ(log.count("evicting cached model m1 (" + (models_ / hex).string() + "): bundle failed verification"), 1);
}

TEST_F(RegistryTest, LeastRecentlyUsedEvictionOnSparseFiles) {
    struct Entry {
        std::string id;
        std::uint64_t size;
        // Written to the manifest's file times, which order the entries by last use.
        std::int64_t used;  // seconds since the epoch; -1: manifest gone after indexing
    };
    struct Case {
        std::vector<Entry> entries;
        std::uint64_t need;
        // In alphabetical order, because the folders left are collected by walking dir_of, a map
        // sorted by id.
        std::vector<std::string> kept;
    };
    const std::int64_t today = 1'800'000'000, yesterday = today - 86'400;
    // The cache limit is 20 GiB. Row one: 8 + 6 + 10 = 24, so the older a goes and 6 + 10 = 16
    // fits. Row two: 8 + 6 + 5 = 19, nothing goes. Row three: 30 can never fit, yet both go and
    // the call still ends. Row four: 4 + 4 + 14 = 22, so b, whose manifest is gone, goes before
    // the dated a, leaving 4 + 14 = 18.
    const Case cases[] = {
        {{{"a", 8 * GiB, yesterday}, {"b", 6 * GiB, today}}, 10 * GiB, {"b"}},
        {{{"a", 8 * GiB, yesterday}, {"b", 6 * GiB, today}}, 5 * GiB, {"a", "b"}},
        {{{"a", 8 * GiB, yesterday}, {"b", 6 * GiB, today}}, 30 * GiB, {}},
        {{{"a", 4 * GiB, yesterday}, {"b", 4 * GiB, -1}}, 14 * GiB, {"a"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(models_);
        FakeOrigin o;
        std::map<std::string, std::string> dir_of;
        for (const auto& e : c.entries) {
            const auto m = publish(o, e.id, "1", {}, sparse_entry(e.size));
            const auto hex = hash_hex(m);
            dir_of[e.id] = hex;
            spit(models_ / hex / "manifest.cose", std::string(m.begin(), m.end()));
            spit(models_ / hex / "w.safetensors", "");
            // Sets the length without writing data, so gigabytes cost almost no disk where sparse
            // files are supported. The length must equal the manifest's, or load_index would drop
            // the folder as not whole.
            ASSERT_EQ(::truncate((models_ / hex / "w.safetensors").c_str(), static_cast<off_t>(e.size)), 0);
            const struct timespec t[2] = {{e.used, 0}, {e.used, 0}};
            ::utimensat(AT_FDCWD, (models_ / hex / "manifest.cose").c_str(), t, 0);
        }
        Registry r(models_, 20 * GiB);
        quor_core::await_now(r.load_index(*keyset_));
        // Only after load_index, because a folder without a manifest would never have been indexed
        // and eviction would have nothing to choose.
        for (const auto& e : c.entries)
            if (e.used < 0) fs::remove(models_ / dir_of[e.id] / "manifest.cose");
        // The size counted must be the file's length and not its disk blocks, or sparse files
        // would look almost empty. It is a lower bound because the manifest lies in the folder as
        // well.
        EXPECT_GE(quor_core::registry::dir_size(models_ / dir_of[c.entries[0].id]), c.entries[0].size);
        quor_core::await_now(r.evict_for(c.need));
        std::vector<std::string> kept;
        for (const auto& [id, name] : dir_of)
            if (fs::exists(models_ / name)) kept.push_back(id);
        EXPECT_EQ(kept, c.kept) << c.need;
        // The index must agree with the disk after eviction.
        EXPECT_EQ(r.cached().size(), c.kept.size());
    }
}

// A lookup answers from memory while the mark of its use waits for the disk
// on the registry's own thread (here a manifest that cannot be opened for
// writing until something reads it), and an eviction meanwhile counts the
// lookup as the entry's last use.
TEST_F(RegistryTest, ALookupNeverWaitsForTheMarkOfItsUse) {
    FakeOrigin o;
    // Taken before any lookup, so a mark written later cannot be older than now_s. By these times
    // "looked-up" is the older entry and would be the first to go.
    const std::int64_t now_s = ::time(nullptr), yesterday = now_s - 86'400, hour_ago = now_s - 3'600;
    struct Entry {
        const char* id;
        std::uint64_t size;
        std::int64_t used;
    };
    const Entry entries[] = {{"looked-up", 8 * GiB, yesterday}, {"idle", 6 * GiB, hour_ago}};
    std::map<std::string, std::string> dir_of;
    for (const auto& e : entries) {
        const auto m = publish(o, e.id, "1", {}, sparse_entry(e.size));
        dir_of[e.id] = hash_hex(m);
        spit(models_ / dir_of[e.id] / "manifest.cose", std::string(m.begin(), m.end()));
        spit(models_ / dir_of[e.id] / "w.safetensors", "");
        ASSERT_EQ(::truncate((models_ / dir_of[e.id] / "w.safetensors").c_str(), static_cast<off_t>(e.size)), 0);
    }
    Registry r(models_, 20 * GiB);
    quor_core::await_now(r.load_index(*keyset_));
    const fs::path fifo = models_ / dir_of["looked-up"] / "manifest.cose";
    // The swap comes after load_index, which needs the real manifest to verify the entry. Opening
    // a FIFO for writing blocks until a reader opens it, which stands in for a disk that does not
    // answer.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Set after mkfifo, since the new node starts with fresh times. utimensat works on the path
    // without opening it, so it does not block on the FIFO.
    for (const auto& e : entries) {
        const struct timespec t[2] = {{e.used, 0}, {e.used, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (models_ / dir_of[e.id] / "manifest.cose").c_str(), t, 0), 0);
    }
    quor_core::registry::Hash32 hash{};
    for (const auto& [id, h] : r.cached())
        if (id == "looked-up") hash = h;

    // Both run on threads of their own, so a lookup that blocks fails the check below and does not
    // hang the test. The second one shows that a mark still waiting does not hold up later lookups
    // either.
    auto first = std::async(std::launch::async, [&] { return r.get(hash).has_value(); });
    auto second = std::async(std::launch::async, [&] { return r.get(hash).has_value(); });
    const auto answered = [](std::future<bool>& f) {
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    const bool both = answered(first) && answered(second);
    EXPECT_TRUE(both);
    // Something reading the manifest lets the writing open through.
    const auto open_reader = [&] { return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
    // While both lookups have answered, no reader is opened yet, so the eviction below runs with
    // the mark still stuck. A nonblocking open for reading returns at once even without a writer.
    int reader = both ? -1 : open_reader();  // a lookup that waits must not wait for ever
    // 8 + 6 + 10 > 20: one entry goes, the one not looked up (by the times
    // on disk it would be the other).
    quor_core::await_now(r.evict_for(10 * GiB));
    EXPECT_TRUE(fs::exists(models_ / dir_of["looked-up"]));
    EXPECT_FALSE(fs::exists(models_ / dir_of["idle"]));

    if (reader < 0) reader = open_reader();
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // The reader has to be open by now and stay open until this returns, or the mark could wait on
    // the FIFO without end.
    r.drain_marks();
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    // Not strictly greater, because now_s is in whole seconds and the mark may fall in the same
    // second.
    EXPECT_GE(st.st_mtim.tv_sec, now_s);  // marked used
    EXPECT_EQ(st.st_atim.tv_sec, yesterday);
}

// Deletes folders as the registry asks, but holds the deletion of one chosen
// folder, as a stopped disk would, until release().
class HeldRemoval {
public:
    explicit HeldRemoval(fs::path held) : held_(std::move(held)) {}
    ~HeldRemoval() { release(); }
    // The function keeps a pointer to this object, so the object must outlive the registry that
    // holds it; the tests declare it first.
    Registry::RemoveFolder remover() {
        return [this](const fs::path& p) {
            // Compares the whole path, so deletions of other folders, staging folders among them,
            // go straight through.
            if (p == held_) {
                std::unique_lock lock(mu_);
                ++entered_;
                changed_.notify_all();
                // Once open_ is set it stays set, so a later deletion of the same folder passes
                // without waiting.
                changed_.wait(lock, [&] { return open_; });
            }
            std::error_code ec;
            // Runs with the mutex already released. With the error code a failure does not throw,
            // and a folder that does not exist is no error, which matters when a download clears a
            // place that is still free.
            fs::remove_all(p, ec);
        };
    }
    bool wait_entered() {
        std::unique_lock lock(mu_);
        // Tests the counter and not just the signal, so an entry made before this call is seen
        // too. False after 30 seconds means the deletion never came.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ > 0; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    const fs::path held_;
    std::mutex mu_;
    // Serves both the test waiting for the deletion to start and the deletion waiting for release,
    // so it is signalled with notify_all.
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// A folder whose files do not all stand at their manifest's sizes (a
// deletion or a copy cut short) is dropped like one that does not verify.
TEST_F(RegistryTest, AFolderThatIsNotWholeIsNeverIndexed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        bool indexed;
    };
    // Only b.safetensors is spoiled, so one good file must not be enough. Its manifest size is 11
    // bytes: the short copy has 3 and the long one 20. The last case has the right name but is no
    // regular file.
    const Case cases[] = {
        {"whole", [](const fs::path&) {}, true},
        {"a file missing", [](const fs::path& d) { fs::remove(d / "b.safetensors"); }, false},
        {"a file cut short", [](const fs::path& d) { fs::resize_file(d / "b.safetensors", 3); }, false},
        {"a file too long", [](const fs::path& d) { spit(d / "b.safetensors", "second file and more"); }, false},
        {"a folder in its place", [](const fs::path& d) {
             fs::remove(d / "b.safetensors");
             fs::create_directory(d / "b.safetensors");
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models_);
        FakeOrigin o;
        const auto m = publish(o, "m", "1", {{"a.safetensors", "first file"}, {"b.safetensors", "second file"}});
        const auto entry = models_ / hash_hex(m);
        spit(entry / "manifest.cose", std::string(m.begin(), m.end()));
        spit(entry / "a.safetensors", "first file");
        spit(entry / "b.safetensors", "second file");
        c.spoil(entry);
        Registry r(models_, GiB);
        LogCapture log;
        quor_core::await_now(r.load_index(*keyset_));
        EXPECT_EQ(r.cached().size(), c.indexed ? 1u : 0u);
        EXPECT_EQ(fs::exists(entry), c.indexed);
        // The refusal is logged once with the folder's path, and a whole folder is not logged.
        EXPECT_EQ(log.count("dropping cached model that no longer verifies: " + entry.string()), c.indexed ? 0 : 1);
    }
}

// A refused bundle leaves the index at once; while its folder's deletion
// waits for the disk, a rebuild does not index it again, and a download of
// the same model waits for the deletion before it touches the folders.
// When that download fails, nothing of the refused bundle is left.
TEST_F(RegistryTest, ADeletionUnderWayIsNeverIndexedAgainNorLeftBehind) {
    FakeOrigin o;
    const auto m = publish(o, "m", "1", {{"w.safetensors", "weights"}});
    const auto hex = hash_hex(m);
    const fs::path entry = models_ / hex;
    spit(entry / "manifest.cose", std::string(m.begin(), m.end()));
    spit(entry / "w.safetensors", "weights");
    HeldRemoval disk(entry);
    Registry r(models_, GiB, disk.remover());
    // Shortens the pause between checks for the deletion's end, so the download goes on soon after
    // release.
    r.wait_poll = std::chrono::milliseconds(5);
    quor_core::await_now(r.load_index(*keyset_));
    const auto hash = r.cached().at(0).second;

    // Two threads, so the download can still run if the held deletion keeps one of them busy.
    asio::thread_pool pool(2);
    auto evicting = asio::co_spawn(pool, r.evict(hash), asio::use_future);
    // From here on the deletion is known to have begun but has removed nothing, so the checks
    // below meet a folder that is still complete.
    ASSERT_TRUE(disk.wait_entered());
    EXPECT_TRUE(r.cached().empty());  // out of the index before the disk is done
    EXPECT_FALSE(r.get(hash));
    // The folder on disk would pass every check of a rebuild, so only the registry's own knowledge
    // of the running deletion can keep it out.
    quor_core::await_now(r.load_index(*keyset_));
    EXPECT_TRUE(r.cached().empty()) << "the folder being deleted was indexed again";
    EXPECT_TRUE(fs::exists(entry));

    // The origin now refuses the file: the download fails once it runs.
    o.knobs[origin + "/node/v1/bundles/m/1/w.safetensors"] = FakeOrigin::Knob::not_found;
    auto downloading = asio::co_spawn(pool, ensure_op(r, o, {"m", "1", ""}), asio::use_future);
    // Gives the download at least 30 seconds to reach the point where it claims the hash, which it
    // can know only after fetching the manifest.
    for (int i = 0; i < 30'000 && !r.is_downloading(hash); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(r.is_downloading(hash));
    // Time for a download that would not wait to go on.
    EXPECT_EQ(downloading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(o.count(origin + "/node/v1/bundles/m/1/w.safetensors"), 0) << "the download did not wait for the deletion";
    EXPECT_FALSE(staging_left());
    disk.release();
    evicting.get();
    const auto got = downloading.get().value();
    ASSERT_FALSE(got);
    // This error can come only from the file request, so it shows that the download went on once
    // the deletion was over.
    EXPECT_EQ(got.error(), "HTTP status 404 Not Found");
    pool.join();
    EXPECT_TRUE(fs::is_empty(models_)) << "the refused bundle or a staging folder stayed";
    // One more rebuild, now that no deletion is under way, shows that no folder was left to be
    // found.
    quor_core::await_now(r.load_index(*keyset_));
    EXPECT_TRUE(r.cached().empty());
}

// A rebuild while a download has its files and manifest staged (between
// writing manifest.cose and moving the folder into place) leaves the
// download alone: the download ends with a whole, indexed folder.
TEST_F(RegistryTest, ARebuildLeavesADownloadUnderWayAlone) {
    FakeOrigin o;
    const auto m = publish(o, "m", "1", {{"w.safetensors", "weights"}, {"tok/vocab.txt", "[PAD]"}});
    const auto hex = hash_hex(m);
    // The registry clears the final place even though nothing is there yet. Holding that step
    // stops the download with everything staged and nothing moved.
    HeldRemoval disk(models_ / hex);  // the download's clearing of the place its folder goes
    Registry r(models_, GiB, disk.remover());
    asio::thread_pool pool(2);
    auto downloading = asio::co_spawn(pool, ensure_op(r, o, {"m", "1", ""}), asio::use_future);
    ASSERT_TRUE(disk.wait_entered());
    // Makes sure the download really stands at the intended point; otherwise the rebuild below
    // would prove nothing.
    ASSERT_TRUE(fs::exists(models_ / (".staging-" + hex) / "manifest.cose"));
    LogCapture log;
    quor_core::await_now(r.load_index(*keyset_));
    EXPECT_EQ(log.count("dropping cached model"), 0) << log.text();
    // The model is not listed until its folder stands in its final place.
    EXPECT_TRUE(r.cached().empty());
    disk.release();
    EXPECT_TRUE(downloading.get().value());
    pool.join();
    ASSERT_EQ(r.cached().size(), 1u);
    EXPECT_EQ(slurp(models_ / hex / "w.safetensors"), Bytes({'w', 'e', 'i', 'g', 'h', 't', 's'}));
    EXPECT_EQ(slurp(models_ / hex / "tok/vocab.txt").size(), 5u);
    EXPECT_FALSE(staging_left());
    // A rebuild from disk must accept what the download left, so the sizes and the folder name are
    // right as well.
    quor_core::await_now(r.load_index(*keyset_));
    EXPECT_EQ(r.cached().size(), 1u);
}

TEST(RegistryUrls, OriginAndTimeLimits) {
    using quor_core::registry::file_time_limit;
    using quor_core::registry::http_base;
    // The scheme changes from wss to https or ws to http, the port stays and the path goes. Text
    // without a scheme gets none added.
    EXPECT_EQ(http_base("wss://engine.example:8443/node/v1/connect"), "https://engine.example:8443");
    EXPECT_EQ(http_base("ws://engine.example/node"), "http://engine.example");
    EXPECT_EQ(http_base("engine.example/node"), "engine.example");
    // The limit grows with the size, but a tiny file still gets 120 and not a value near zero.
    EXPECT_EQ(file_time_limit(50'000'000).count(), 381);
    EXPECT_EQ(file_time_limit(1'000).count(), 120);
}

TEST_F(RegistryTest, DownloadBecomesAVerifiedEntryByteForByte) {
    FakeOrigin o;
    // The second path has a folder in it, so the download must create subfolders too.
    const std::map<std::string, std::string> content = {{"model.safetensors", "weights of m"}, {"tok/tokenizer.json", "{}"}};
    const auto m = publish(o, "m", "2", content);
    Registry r(models_, GiB);
    ASSERT_TRUE(ensure(r, o, {"m", "2", ""})) << "";
    const auto hex = hash_hex(m);
    for (const auto& [path, body] : content) {
        const auto got = slurp(models_ / hex / path);
        EXPECT_EQ(std::string(got.begin(), got.end()), body);
    }
    // Stored exactly as fetched, because the signature has to verify again at each rebuild.
    EXPECT_EQ(slurp(models_ / hex / "manifest.cose"), m);
    EXPECT_FALSE(staging_left());
    ASSERT_EQ(r.cached().size(), 1u);

    // Cached already: only the manifest is fetched again.
    o.gets.clear();
    ASSERT_TRUE(ensure(r, o, {"m", "2", ""}));
    EXPECT_EQ(o.gets, std::vector<std::string>{origin + "/node/v1/manifests/m/2"});

    // The rebuilt index finds the same entry.
    quor_core::await_now(r.load_index(*keyset_));
    EXPECT_EQ(r.cached().size(), 1u);
}

TEST_F(RegistryTest, ManifestUrlForms) {
    FakeOrigin o;
    // One manifest is served at three addresses, so the id and version match in each case and only
    // the choice of URL is tested.
    const auto m = publish(o, "m", "2", {{"model.safetensors", "w"}});
    o.files[origin + "/x/y"] = m;
    o.files["https://elsewhere.test/m.cose"] = m;
    Registry r(models_, GiB);
    const std::pair<std::string, std::string> forms[] = {
        {"", origin + "/node/v1/manifests/m/2"},
        {"/x/y", origin + "/x/y"},
        {"https://elsewhere.test/m.cose", "https://elsewhere.test/m.cose"},
    };
    // The registry is shared, so the files are downloaded for the first form only. The manifest
    // request comes first in each round, hence gets[0].
    for (const auto& [given, fetched] : forms) {
        o.gets.clear();
        EXPECT_TRUE(ensure(r, o, {"m", "2", given}));
        ASSERT_FALSE(o.gets.empty());
        EXPECT_EQ(o.gets[0], fetched);
    }
}

TEST_F(RegistryTest, RefusedDownloadsLeaveNothingBehind) {
    using Knob = FakeOrigin::Knob;
    struct Case {
        Knob knob;
        std::string error;
    };
    // The extra byte is caught by the running size while data arrives. The short and the changed
    // body end without a transfer error and fail against the manifest. A 404 is passed on as it
    // is, while a stall gets the registry's own wording.
    const Case cases[] = {
        {Knob::extra_byte, "b/w.safetensors larger than the manifest says"},
        {Knob::short_body, "b/w.safetensors does not match the signed manifest"},
        {Knob::changed_byte, "b/w.safetensors does not match the signed manifest"},
        {Knob::not_found, "HTTP status 404 Not Found"},
        {Knob::stall, "b/w.safetensors: no data for 60 s"},
    };
    for (const auto& c : cases) {
        fs::remove_all(models_);
        // The folder is made again because the emptiness check at the end of the round throws if
        // it does not exist.
        fs::create_directories(models_);
        FakeOrigin o;
        // a.safetensors is served unspoiled in all cases, so the refusal of the other file must
        // not leave a good one behind.
        publish(o, "m", "1", {{"a.safetensors", "first file"}, {"b/w.safetensors", "second file"}});
        o.knobs[origin + "/node/v1/bundles/m/1/b/w.safetensors"] = c.knob;
        Registry r(models_, GiB);
        const auto got = ensure(r, o, {"m", "1", ""});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
        EXPECT_TRUE(r.cached().empty());
        EXPECT_TRUE(fs::is_empty(models_)) << c.error;
        EXPECT_FALSE(r.is_downloading(Bytes(32, 0)));
    }
}

TEST_F(RegistryTest, ManifestRefusals) {
    FakeOrigin o;
    publish(o, "m", "1", {{"a.safetensors", "x"}});
    Registry r(models_, GiB);
    EXPECT_EQ(ensure(r, o, {"m", "9", ""}).error(), "HTTP status 404 Not Found");
    // The manifest for version 1 now answers for version 9. Its signature is good, so the mismatch
    // with the hint is what refuses it.
    o.files[origin + "/node/v1/manifests/m/9"] = o.files[origin + "/node/v1/manifests/m/1"];
    EXPECT_EQ(ensure(r, o, {"m", "9", ""}).error(), "manifest does not match the hint");
    // Names the registry's key id but is signed as dispatch, so the key is found and the signature
    // does not fit it.
    o.files[origin + "/node/v1/manifests/m/1"] =
        minted(work_ / "wrong.cose", "manifest --model-id m --model-version 1 --signer dispatch --kid test-registry-1");
    EXPECT_EQ(ensure(r, o, {"m", "1", ""}).error(), "manifest rejected: signature invalid");
    // A signed manifest naming a file outside the bundle is refused before any file request.
    o.files[origin + "/node/v1/manifests/m/1"] = minted(
        work_ / "escape.cose",
        "manifest --model-id m --model-version 1 --file-entry "
        "'../escape.safetensors:1:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881'");
    const auto escaped = ensure(r, o, {"m", "1", ""});
    ASSERT_FALSE(escaped);
    EXPECT_TRUE(escaped.error().starts_with("manifest rejected: ")) << escaped.error();
    EXPECT_TRUE(fs::is_empty(models_));
    // From a folder inside models_, "../" lands in models_ itself, which the emptiness check above
    // covers. This looks one level further up.
    EXPECT_FALSE(fs::exists(models_.parent_path() / "escape.safetensors"));
}

TEST_F(RegistryTest, TwoHintsAtOnceFetchEachFileOnce) {
    FakeOrigin o;
    publish(o, "m", "1", {{"a.safetensors", "first"}, {"b.safetensors", "second"}});
    // Holds file answers until both hints have asked for the manifest. Otherwise the first could
    // finish early, and the second would find the model cached without ever meeting a running
    // download.
    o.hold_files_until_manifest_gets = 2;
    Registry r(models_, GiB);
    r.wait_poll = std::chrono::milliseconds(10);
    asio::thread_pool pool(4);
    // Creating the operations runs nothing yet; both start when they are spawned below.
    auto one = ensure_op(r, o, {"m", "1", ""});
    auto two = ensure_op(r, o, {"m", "1", ""});
    auto f1 = asio::co_spawn(pool, std::move(one), asio::use_future);
    auto f2 = asio::co_spawn(pool, std::move(two), asio::use_future);
    EXPECT_TRUE(f1.get().value());
    EXPECT_TRUE(f2.get().value());
    pool.join();
    // Each hint fetches the manifest for itself, hence 2, but only one of them downloads the
    // files. The other waits and still reports success.
    EXPECT_EQ(o.count(origin + "/node/v1/manifests/m/1"), 2);
    EXPECT_EQ(o.count(origin + "/node/v1/bundles/m/1/a.safetensors"), 1);
    EXPECT_EQ(o.count(origin + "/node/v1/bundles/m/1/b.safetensors"), 1);
    EXPECT_EQ(r.cached().size(), 1u);
}

TEST_F(RegistryTest, Ct2ModelBinHeader) {
    // The lengths are given because the bodies hold zero bytes, where a plain C string would end.
    // The first and fourth differ in the leading number, 2 against 17 when read as little-endian,
    // and only 2 passes. The last is too short to hold four bytes.
    const std::pair<std::string, bool> cases[] = {
        {std::string("\x02\x00\x00\x00rest", 8), true},
        {std::string("\x80\x02rest", 6), false},
        {std::string("PK\x03\x04", 4), false},
        {std::string("\x11\x00\x00\x00", 4), false},
        {std::string("\x02\x00", 2), false},
    };
    for (const auto& [body, ok] : cases) {
        fs::remove_all(models_);
        fs::create_directories(models_);
        FakeOrigin o;
        // Each body is signed and served unchanged, so size and digest match, and only the look at
        // the file's first bytes can refuse it.
        publish(o, "w", "1", {{"model.bin", body}}, "--model-format ct2");
        Registry r(models_, GiB);
        const auto got = ensure(r, o, {"w", "1", ""});
        EXPECT_EQ(got.ok(), ok) << body.size();
        if (!ok) {
            EXPECT_EQ(got.error(), "model.bin is not a CTranslate2 binary");
            EXPECT_TRUE(fs::is_empty(models_));
        }
    }
}

}  // namespace
