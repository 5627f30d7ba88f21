/*
 * Turns the agent's record into the text of state.json and back, and moves that text to and from
 * disk. Loading reads the bytes and hands them to state::parse; a file that fails either step is
 * moved aside and the defaults are used. Saving runs the other way: to_text, write_synced into a
 * temporary file, a rename, then a sync of the folder. The reader and the writer list their keys
 * separately, so a new field must be added to both or it is lost at the next start. Nothing here
 * locks, so the caller must run saves to one folder one at a time.
 */
#include "core/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/log.h"
#include "proto/strict_json.h"

namespace quor_core {

namespace fs = std::filesystem;
namespace sj = strict_json;
using Json = nlohmann::json;
using OJ = nlohmann::ordered_json;

namespace {

// The cap given to read_file when loading: 16 << 20 is 16 * 1,048,576 = 16,777,216 bytes.
constexpr std::size_t max_state_bytes = 16 << 20;
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

using Fault = std::string;

// An absent key and a null both count as "no value": out keeps what it held and the call succeeds.
// out is assigned just after a good read, so a fault leaves it alone too.
quor::Result<void, Fault> opt_text(const Json& obj, const char* key, std::optional<std::string>& out) {
    const Json* v = sj::member(obj, key);
    if (!v || v->is_null()) return {};
    auto s = sj::read_string(*v, key);
    if (!s) return quor::Err(std::move(s).error());
    out = std::move(*s);
    return {};
}

quor::Result<void, Fault> opt_u64(const Json& obj, const char* key, std::optional<std::uint64_t>& out) {
    const Json* v = sj::member(obj, key);
    if (!v || v->is_null()) return {};
    auto n = sj::read_unsigned(*v, key, u64_max);
    if (!n) return quor::Err(std::move(n).error());
    out = *n;
    return {};
}

// For fields that have a plain default: an absent key keeps it. Unlike in opt_u64, a null is not
// skipped here but goes on to read_unsigned like any other value.
quor::Result<void, Fault> u64(const Json& obj, const char* key, std::uint64_t& out) {
    const Json* v = sj::member(obj, key);
    if (!v) return {};
    auto n = sj::read_unsigned(*v, key, u64_max);
    if (!n) return quor::Err(std::move(n).error());
    out = *n;
    return {};
}

// Stops at the first key that is missing, with a text such as "`benchmark`: missing field
// `state`". A key holding null counts as present; judging its value is left to the typed reads
// that follow.
quor::Result<void, Fault> need(const Json& obj, std::initializer_list<const char*> keys, const char* what) {
    for (const char* k : keys)
        if (!sj::member(obj, k)) return quor::Err(std::string("`") + what + "`: missing field `" + k + "`");
    return {};
}

quor::Result<BenchmarkStatus, Fault> read_benchmark(const Json& v) {
    if (auto r = sj::expect_object(v, "benchmark"); !r) return quor::Err(std::move(r).error());
    // Must run before the v["..."] lookups below: on a const Json, operator[] with a missing key
    // is undefined behaviour, not an error that could be returned. It also means that u64 cannot
    // quietly keep the default for started_ms or duration_s.
    if (auto r = need(v, {"benchmark_id", "state", "started_ms", "duration_s"}, "benchmark"); !r)
        return quor::Err(std::move(r).error());
    BenchmarkStatus b;
    auto id = sj::read_string(v["benchmark_id"], "benchmark_id");
    if (!id) return quor::Err(std::move(id).error());
    auto st = sj::read_string(v["state"], "state");
    if (!st) return quor::Err(std::move(st).error());
    b.benchmark_id = std::move(*id);
    b.state = std::move(*st);
    if (auto r = u64(v, "started_ms", b.started_ms); !r) return quor::Err(std::move(r).error());
    if (auto r = u64(v, "duration_s", b.duration_s); !r) return quor::Err(std::move(r).error());
    if (auto r = opt_u64(v, "finished_ms", b.finished_ms); !r) return quor::Err(std::move(r).error());
    return b;
}

quor::Result<HwConsent, Fault> read_consent(const Json& v) {
    if (auto r = sj::expect_object(v, "hw_consent"); !r) return quor::Err(std::move(r).error());
    // Guards the const lookups below in the same way as in read_benchmark. All four keys are
    // required, so a consent record is either read whole or refused, never filled up with
    // defaults.
    if (auto r = need(v, {"accepted", "version", "text_sha256", "at_ms"}, "hw_consent"); !r)
        return quor::Err(std::move(r).error());
    HwConsent c;
    auto a = sj::read_bool(v["accepted"], "accepted");
    if (!a) return quor::Err(std::move(a).error());
    auto ver = sj::read_string(v["version"], "version");
    if (!ver) return quor::Err(std::move(ver).error());
    auto h = sj::read_string(v["text_sha256"], "text_sha256");
    if (!h) return quor::Err(std::move(h).error());
    c.accepted = *a;
    c.version = std::move(*ver);
    c.text_sha256 = std::move(*h);
    if (auto r = u64(v, "at_ms", c.at_ms); !r) return quor::Err(std::move(r).error());
    return c;
}

// The nullable nested members and the list.
quor::Result<void, Fault> read_nested(const Json& doc, State& s) {
    if (const Json* b = sj::member(doc, "benchmark"); b && !b->is_null()) {
        auto r = read_benchmark(*b);
        if (!r) return quor::Err(std::move(r).error());
        s.benchmark = std::move(*r);
    }
    if (const Json* c = sj::member(doc, "hw_consent"); c && !c->is_null()) {
        auto r = read_consent(*c);
        if (!r) return quor::Err(std::move(r).error());
        s.hw_consent = std::move(*r);
    }
    // Here a null is a fault, since it is not an array, while an absent key leaves the list empty.
    // One bad entry fails the whole document. The order is kept as stored, and the length is not
    // cut here.
    if (const Json* p = sj::member(doc, "performance")) {
        if (!p->is_array()) return quor::Err("`performance`: expected an array, found " + sj::describe(*p));
        for (const auto& e : *p) {
            auto r = status::performance_from_json(e);
            if (!r) return quor::Err(std::move(r).error());
            s.performance.push_back(std::move(*r));
        }
    }
    if (const Json* st = sj::member(doc, "settings")) {
        auto r = settings::read(*st);
        if (!r) return quor::Err(std::move(r).error());
        s.settings = std::move(*r);
    }
    return {};
}

OJ opt(const std::optional<std::string>& v) { return v ? OJ(*v) : OJ(nullptr); }
OJ opt(const std::optional<std::uint64_t>& v) { return v ? OJ(*v) : OJ(nullptr); }

// A rename changes the folder, not the file, so the folder itself needs an fsync before the new
// name is sure to survive a power loss. O_DIRECTORY makes the open fail if the path is something
// else.
quor::Result<void, quor::IoError> sync_dir(const fs::path& dir) {
    auto dfd = quor::open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (!dfd) return quor::Err(std::move(dfd).error());
    if (::fsync(dfd->get()) != 0) return quor::io_error(dir.string() + ": fsync", errno);
    return {};
}

}  // namespace

namespace state {

// A plain pointer without a lock: it must not be changed while another thread may be inside
// save().
SyncFolder sync_folder = sync_dir;

// Fills a default State step by step and returns at the first fault, so a half-read record never
// reaches the caller. Absent keys keep their defaults, which lets a file without some of the newer
// fields still load; keys that are not looked up here are passed over.
quor::Result<State, std::string> parse(std::string_view text) {
    auto doc = sj::parse(text);
    if (!doc) return quor::Err(std::move(doc).error());
    if (auto r = sj::expect_object(*doc, "state"); !r) return quor::Err(std::move(r).error());
    State s;
    // The first std::pair fixes the element type for the braced entries after it, so every field
    // in one such list must have the same type. A field of another type belongs in the loop that
    // uses its reader.
    for (auto [key, field] : {std::pair{"device_id", &s.device_id}, {"device_key_id", &s.device_key_id},
                              {"trust_ceiling", &s.trust_ceiling}, {"refresh_token_sealed", &s.refresh_token_sealed},
                              {"account_email", &s.account_email}, {"tpm_key_name", &s.tpm_key_name},
                              {"enroll_stop", &s.enroll_stop},
                              {"enroll_idempotency_key", &s.enroll_idempotency_key},
                              {"rotation_key_id", &s.rotation_key_id}}) {
        if (auto r = opt_text(*doc, key, *field); !r) return quor::Err(std::move(r).error());
    }
    for (auto [key, field] : {std::pair{"keyset_max_version", &s.keyset_max_version}, {"worked_day", &s.worked_day},
                              {"worked_today_s", &s.worked_today_s}}) {
        if (auto r = u64(*doc, key, *field); !r) return quor::Err(std::move(r).error());
    }
    for (auto [key, field] : {std::pair{"hw_report_last_sent_ms", &s.hw_report_last_sent_ms},
                              {"hw_report_last_attempt_ms", &s.hw_report_last_attempt_ms}}) {
        if (auto r = opt_u64(*doc, key, *field); !r) return quor::Err(std::move(r).error());
    }
    if (const Json* v = sj::member(*doc, "software_key")) {
        auto b = sj::read_bool(*v, "software_key");
        if (!b) return quor::Err(std::move(b).error());
        s.software_key = *b;
    }
    if (auto r = read_nested(*doc, s); !r) return quor::Err(std::move(r).error());
    return s;
}

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// keys in the file. Absent values are written as null, which parse reads back as absent.
std::string to_text(const State& s) {
    OJ out = OJ::object();
    out["device_id"] = opt(s.device_id);
    out["device_key_id"] = opt(s.device_key_id);
    out["trust_ceiling"] = opt(s.trust_ceiling);
    out["keyset_max_version"] = s.keyset_max_version;
    out["settings"] = settings::to_state_json(s.settings);
    out["refresh_token_sealed"] = opt(s.refresh_token_sealed);
    out["account_email"] = opt(s.account_email);
    out["worked_day"] = s.worked_day;
    out["worked_today_s"] = s.worked_today_s;
    if (s.benchmark) {
        OJ b = OJ::object();
        b["benchmark_id"] = s.benchmark->benchmark_id;
        b["state"] = s.benchmark->state;
        b["started_ms"] = s.benchmark->started_ms;
        b["duration_s"] = s.benchmark->duration_s;
        b["finished_ms"] = opt(s.benchmark->finished_ms);
        out["benchmark"] = std::move(b);
    } else {
        out["benchmark"] = nullptr;
    }
    if (s.hw_consent) {
        OJ c = OJ::object();
        c["accepted"] = s.hw_consent->accepted;
        c["version"] = s.hw_consent->version;
        c["text_sha256"] = s.hw_consent->text_sha256;
        c["at_ms"] = s.hw_consent->at_ms;
        out["hw_consent"] = std::move(c);
    } else {
        out["hw_consent"] = nullptr;
    }
    out["hw_report_last_sent_ms"] = opt(s.hw_report_last_sent_ms);
    out["hw_report_last_attempt_ms"] = opt(s.hw_report_last_attempt_ms);
    out["tpm_key_name"] = opt(s.tpm_key_name);
    out["software_key"] = s.software_key;
    OJ perf = OJ::array();
    for (const auto& p : s.performance) perf.push_back(status::performance_to_json(p));
    out["performance"] = std::move(perf);
    out["enroll_stop"] = opt(s.enroll_stop);
    out["enroll_idempotency_key"] = opt(s.enroll_idempotency_key);
    out["rotation_key_id"] = opt(s.rotation_key_id);
    // Invalid UTF-8 cannot come from the reader; replace rather than throw.
    return out.dump(2, ' ', false, OJ::error_handler_t::replace);
}

}  // namespace state

namespace {

// Renames from to to unless to exists.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // The check for an existing target and the move are one step in the kernel. A separate check
    // followed by a plain rename could replace a file created in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two codes mean that the flag or the call is not supported, and lead to the fallback.
    // Any other failure returns with errno still set, because set_aside reads it to tell a taken
    // name from a real error.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a link cannot replace either.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    // After the link both names lead to the same file, and removing the old one completes the
    // move. ENOENT means that the old name is already gone, which is the result wanted.
    return ::unlink(from.c_str()) == 0 || errno == ENOENT;
}

// Moves a state.json that does not read out of the way of the next save,
// which would otherwise replace the device's registration, its sealed token
// and its key-set floor with defaults: to state.json.unreadable, or
// state.json.unreadable.N when earlier ones exist.
void set_aside(const fs::path& data_dir, const std::string& reason) {
    auto logger = log::get("quor_core::state");
    const fs::path file = data_dir / "state.json";
    constexpr int max_copies = 100;
    for (int n = 0; n < max_copies; ++n) {
        fs::path aside = data_dir / "state.json.unreadable";
        // The first try has no number: n = 0 gives state.json.unreadable, n = 1 gives
        // state.json.unreadable.1, and the last try is .99.
        if (n > 0) aside += "." + std::to_string(n);
        if (rename_no_replace(file, aside)) {
            logger->warn("state.json does not read ({}): moved to {}, starting from the default state", reason,
                         aside.filename().string());
            return;
        }
        // Just a taken name is worth another try; a failure such as a read-only file system would
        // meet the next name as well.
        if (errno != EEXIST) break;
    }
    logger->warn("state.json does not read ({}) and cannot be moved aside: {}; starting from the default state",
                 reason, std::strerror(errno));
}

}  // namespace

State State::load(const fs::path& data_dir) {
    auto bytes = quor::read_file(data_dir / "state.json", max_state_bytes);
    if (!bytes) {
        // A missing file is the normal case of a first start and gives the defaults without a
        // warning. Any other read error means that something stands at that name, so it is moved
        // aside before a save can replace it.
        if (!bytes.error().not_found()) set_aside(data_dir, bytes.error().text());
        return State{};
    }
    // The view points into bytes, which stays alive until the function returns; the parsed State
    // owns its strings.
    auto parsed = state::parse({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
    if (parsed) return std::move(*parsed);
    set_aside(data_dir, parsed.error());
    return State{};
}

namespace {

// Writes text to tmp, synced, ready to take state.json's place.
quor::Result<void, quor::IoError> write_synced(const fs::path& tmp, const std::string& text) {
    // O_TRUNC drops what an earlier, interrupted save may have left, so no old tail can follow a
    // shorter new text.
    auto fd = quor::open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return quor::Err(std::move(fd).error());
    // The file may hold a sealed token: 0600 even if the temporary file existed.
    if (::fchmod(fd->get(), 0600) != 0) return quor::io_error(tmp.string() + ": chmod", errno);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto r = quor::write_all(fd->get(), {p, text.size()}, tmp.string()); !r) return r;
    // Synced before the rename, so that power loss cannot leave an empty
    // state.json in place of the old one.
    if (::fsync(fd->get()) != 0) return quor::io_error(tmp.string() + ": fsync", errno);
    return {};
}

}  // namespace

quor::Result<void, quor::IoError> State::save(const State& s, const fs::path& data_dir) {
    std::error_code ec;
    // A folder that already exists is no error here; ec is set when it cannot be created or the
    // name is taken by something else.
    fs::create_directories(data_dir, ec);
    if (ec) return quor::io_error(data_dir.string(), ec.value());
    // The temporary file lies in the same folder as its target because rename is atomic just
    // within one file system. Its name is fixed, so two saves at once would write into each
    // other's file.
    const fs::path tmp = data_dir / "state.json.tmp";
    auto written = write_synced(tmp, state::to_text(s));
    // The rename runs just after a complete, synced write. Its failure is stored in written, so
    // both kinds of failure share the cleanup below.
    if (written && ::rename(tmp.c_str(), (data_dir / "state.json").c_str()) != 0)
        written = quor::io_error((data_dir / "state.json").string() + ": rename", errno);
    if (!written) {
        // What a failed save wrote (on a full disk, often nothing) is of no
        // use; a folder or the like standing at that name is not ours to remove.
        std::ignore = ::unlink(tmp.c_str());
        return written;
    }
    // The new state.json is in place and readable: only its durability after
    // a power loss is in doubt, which is no reason to redo or undo the save.
    if (auto synced = state::sync_folder(data_dir); !synced)
        log::get("quor_core::state")->warn("state.json saved, but syncing its folder failed: {}", synced.error().text());
    return {};
}

}  // namespace quor_core
