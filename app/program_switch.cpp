#include "app/program_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "proto/sys.h"

namespace program_switch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view journal_name = ".update-journal";
constexpr std::size_t max_journal_bytes = 4096;
constexpr std::string_view replaces_word = "replace ";
constexpr std::string_view adds_word = "add ";

fs::path staged_path(const fs::path& folder, std::string_view name) {
    return folder / ("." + std::string(name) + ".update");
}
fs::path kept_path(const fs::path& folder, std::string_view name) { return folder / ("." + std::string(name) + ".old"); }
fs::path journal_path(const fs::path& folder) { return folder / journal_name; }

std::string failure(const fs::path& p, int err) { return quor::io_error(p.string(), err).text(); }

// What is at p, its symbolic link itself and not what that names.
enum class Kind { none, file, link, folder, other };
Kind kind_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return Kind::none;
    if (S_ISREG(st.st_mode)) return Kind::file;
    if (S_ISLNK(st.st_mode)) return Kind::link;
    return S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
}
// A kept old program: a file, or the symbolic link that stood as the program.
bool keeps(Kind k) { return k == Kind::file || k == Kind::link; }

// One program of a switch, and whether there was an old one to keep.
struct Entry {
    std::string name;
    bool replaces = true;
};

std::string journal_text(const std::vector<Entry>& entries) {
    std::string text;
    for (const auto& e : entries) text += std::string(e.replaces ? replaces_word : adds_word) + e.name + "\n";
    return text;
}

// The journal's lines, each "replace <name>" or "add <name>" and ended by a
// line feed, for programs of names, each at most once. None when anything
// else is there: a journal cut short or written over is not read in part.
std::optional<std::vector<Entry>> parse_journal(std::string_view text, const std::vector<std::string>& names) {
    if (text.empty()) return std::nullopt;
    std::vector<Entry> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text = text.substr(end + 1);
        const bool replaces = line.starts_with(replaces_word);
        if (!replaces && !line.starts_with(adds_word)) return std::nullopt;
        const std::string_view name = line.substr(replaces ? replaces_word.size() : adds_word.size());
        if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
        for (const auto& e : out) {
            if (e.name == name) return std::nullopt;
        }
        out.push_back({std::string(name), replaces});
    }
    return out;
}

// What a settling found damaged, one note per path (a later note on a path
// replaces the earlier one).
class Damage {
public:
    void note(const fs::path& p, std::string what) {
        for (auto& n : notes_) {
            if (n.first == p) {
                n.second = std::move(what);
                return;
            }
        }
        notes_.emplace_back(p, std::move(what));
    }
    void add(const Damage& other) {
        for (const auto& [p, what] : other.notes_) note(p, what);
    }
    bool empty() const { return notes_.empty(); }
    std::string text() const {
        std::string out;
        for (const auto& [p, what] : notes_) out += (out.empty() ? "" : "; ") + p.string() + ": " + what;
        return out;
    }

private:
    std::vector<std::pair<fs::path, std::string>> notes_;
};

// The journal as a settling finds it. It is read only as a regular file of
// at most max_journal_bytes in this folder: never through a symbolic link,
// never waiting on a pipe or a device.
struct Journal {
    bool present = false;
    std::optional<std::vector<Entry>> entries;  // none when it cannot be trusted
    Damage damage;
};

Journal load_journal(const fs::path& folder, const std::vector<std::string>& names) {
    const fs::path p = journal_path(folder);
    Journal j;
    const Kind kind = kind_of(p);
    if (kind == Kind::none) return j;
    j.present = true;
    if (kind != Kind::file) {
        j.damage.note(p, "not a regular file");
        return j;
    }
    auto fd = quor::open_fd(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st{};
    if (!fd) {
        j.damage.note(p, fd.error().err == ELOOP ? "not a regular file" : std::strerror(fd.error().err));
    } else if (::fstat(fd->get(), &st) != 0) {
        j.damage.note(p, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        j.damage.note(p, "not a regular file");
    } else if (auto bytes = quor::read_all(fd->get(), max_journal_bytes, p.string()); !bytes) {
        j.damage.note(p, bytes.error().err == EFBIG ? "larger than " + std::to_string(max_journal_bytes) + " bytes"
                                                    : std::strerror(bytes.error().err));
    } else {
        j.entries = parse_journal(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), names);
        if (!j.entries) j.damage.note(p, "damaged");
    }
    return j;
}

// The first name "<p>.damaged-<n>" that nothing has.
fs::path aside_path(const fs::path& p) {
    for (unsigned n = 1;; ++n) {
        fs::path aside = p.string() + ".damaged-" + std::to_string(n);
        if (kind_of(aside) == Kind::none) return aside;
    }
}

// Whether a staged entry is left: beside a journal, the switch was cut short.
bool cut_short(const fs::path& folder, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&folder](const std::string& n) { return kind_of(staged_path(folder, n)) != Kind::none; });
}

// Whether the journal agrees with the folder: it names every staged program,
// and says "add" only for one that has no kept copy.
bool agrees(const std::vector<Entry>& entries, const fs::path& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const auto e = std::find_if(entries.begin(), entries.end(), [&name](const Entry& x) { return x.name == name; });
        if (e == entries.end() && kind_of(staged_path(folder, name)) != Kind::none) return false;
        if (e != entries.end() && !e->replaces && kind_of(kept_path(folder, name)) != Kind::none) return false;
    }
    return true;
}

// Whether an old program already replaced (no longer staged) has a kept copy
// that is no file: it cannot come back, so a cut switch is finished instead.
bool old_program_lost(const fs::path& folder, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&folder](const std::string& n) {
        const Kind kept = kind_of(kept_path(folder, n));
        return kept != Kind::none && !keeps(kept) && kind_of(staged_path(folder, n)) == Kind::none;
    });
}

// Puts back every old program that has a kept copy, whatever the journal
// says: a program with a kept copy is never removed. A program that the
// journal, when it can be trusted, says was added, and that has neither a
// kept copy nor a staged one, goes.
quor::Result<void, std::string> undo(const fs::path& folder, const std::vector<std::string>& names,
                                     const std::optional<std::vector<Entry>>& entries, const Files& files) {
    for (const auto& name : names) {
        const fs::path target = folder / name;
        const fs::path kept = kept_path(folder, name);
        const Kind kept_kind = kind_of(kept);
        const bool added = entries && std::any_of(entries->begin(), entries->end(), [&name](const Entry& e) {
            return e.name == name && !e.replaces;
        });
        int err = 0;
        // A program still staged was never put in place: its kept copy is a
        // second name of the program itself, and the rename changes nothing.
        if (keeps(kept_kind)) {
            err = files.rename(kept, target);
        } else if (added && kept_kind == Kind::none && kind_of(staged_path(folder, name)) == Kind::none) {
            err = files.remove(target);
        }
        // ENOENT: already put back (or removed) by an earlier undo.
        if (err != 0 && err != ENOENT) return quor::Err(failure(target, err));
    }
    if (const int err = files.sync_folder(folder); err != 0) return quor::Err(failure(folder, err));
    return {};
}

// Puts every staged program in place: the switch carried to its end.
quor::Result<void, std::string> finish(const fs::path& folder, const std::vector<std::string>& names,
                                       const Files& files) {
    for (const auto& name : names) {
        const fs::path staged = staged_path(folder, name);
        if (kind_of(staged) != Kind::file) continue;
        const fs::path target = folder / name;
        if (const int err = files.rename(staged, target); err != 0) return quor::Err(failure(target, err));
    }
    if (const int err = files.sync_folder(folder); err != 0) return quor::Err(failure(folder, err));
    return {};
}

// Removes what a switch leaves: damaged kept copies first (while one is
// there, it decides how a cut switch ends), then the staged files, then the
// journal (while it is there, a staged file means "not finished"), then the
// kept old ones. An entry that is not what the switch wrote is damage: a
// folder is moved aside whole, anything else loses its name only, so that
// nothing it holds or names is touched.
quor::Result<Damage, std::string> tidy(const fs::path& folder, const std::vector<std::string>& names,
                                       const Files& files) {
    Damage damage;
    bool changed = false;
    using Cleared = quor::Result<void, std::string>;
    const auto clear = [&files, &damage, &changed](const fs::path& p, bool link_allowed) -> Cleared {
        const Kind kind = kind_of(p);
        if (kind == Kind::none) return {};
        if (kind == Kind::folder) {
            const fs::path aside = aside_path(p);
            if (const int err = files.rename(p, aside); err != 0) return quor::Err(failure(p, err));
            damage.note(p, "not a regular file, moved to " + aside.filename().string());
        } else {
            if (const int err = files.remove(p); err != 0 && err != ENOENT) return quor::Err(failure(p, err));
            if (kind == Kind::other || (kind == Kind::link && !link_allowed))
                damage.note(p, "not a regular file, removed");
        }
        changed = true;
        return {};
    };
    for (const auto& name : names) {
        const fs::path kept = kept_path(folder, name);
        if (const Kind k = kind_of(kept); k == Kind::none || keeps(k)) continue;
        if (auto r = clear(kept, true); !r) return quor::Err(r.error());
    }
    for (const auto& name : names) {
        if (auto r = clear(staged_path(folder, name), false); !r) return quor::Err(r.error());
    }
    const fs::path journal = journal_path(folder);
    for (const auto& p : {journal, fs::path(journal.string() + ".tmp")}) {
        if (auto r = clear(p, false); !r) return quor::Err(r.error());
    }
    for (const auto& name : names) {
        if (auto r = clear(kept_path(folder, name), true); !r) return quor::Err(r.error());
    }
    if (changed) {
        if (const int err = files.sync_folder(folder); err != 0) return quor::Err(failure(folder, err));
    }
    return damage;
}

// A switch that failed with error: everything put back as it was.
quor::Result<void, std::string> undone(const fs::path& folder, const std::vector<std::string>& names, const Files& files,
                                       std::string error) {
    if (auto r = recover(folder, names, files); !r)
        error += "; the old programs could not all be put back: " + r.error();
    return quor::Err(std::move(error));
}

}  // namespace

int Files::link(const fs::path& from, const fs::path& to) const {
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
}

int Files::rename(const fs::path& from, const fs::path& to) const { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

int Files::remove(const fs::path& path) const { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int Files::sync_folder(const fs::path& folder) const {
    auto fd = quor::open_fd(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return fd.error().err;
    return ::fsync(fd->get()) == 0 ? 0 : errno;
}

const Files& system_files() {
    static const Files files;
    return files;
}

quor::Result<void, std::string> stage(const fs::path& folder, std::string_view name, std::string_view data) {
    const fs::path tmp = staged_path(folder, name);
    auto fd = quor::open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0755);
    if (!fd) return quor::Err(fd.error().text());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    auto written = quor::write_all(fd->get(), bytes, tmp.string());
    int err = !written ? written.error().err : 0;
    // The mode is set again: the creation mode went through the umask.
    if (err == 0 && (::fchmod(fd->get(), 0755) != 0 || ::fsync(fd->get()) != 0)) err = errno;
    if (err == 0) return {};
    ::unlink(tmp.c_str());
    return quor::Err(failure(tmp, err));
}

void discard(const fs::path& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) std::ignore = ::unlink(staged_path(folder, name).c_str());
}

quor::Result<void, std::string> commit(const fs::path& folder, const std::vector<std::string>& names, const Files& files) {
    std::vector<Entry> entries;
    for (const auto& name : names) {
        const fs::path kept = kept_path(folder, name);
        if (const int err = files.remove(kept); err != 0 && err != ENOENT)
            return undone(folder, names, files, failure(kept, err));
        const int err = files.link(folder / name, kept);
        if (err != 0 && err != ENOENT) return undone(folder, names, files, failure(folder / name, err));
        entries.push_back({name, err == 0});
    }
    // Written and synced with the folder (the kept names too) before the
    // first rename: from here on, recover() knows what to put back.
    const std::string text = journal_text(entries);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto w = quor::write_file_atomic(journal_path(folder), bytes, 0644); !w)
        return undone(folder, names, files, w.error().text());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const fs::path target = folder / entries[i].name;
        if (i + 1 == entries.size()) {
            if (const int err = files.sync_folder(folder); err != 0) return undone(folder, names, files, failure(folder, err));
        }
        if (const int err = files.rename(staged_path(folder, entries[i].name), target); err != 0)
            return undone(folder, names, files, failure(target, err));
    }
    // Every new program is in place: the switch is done. The journal goes
    // only once the renames are on disk; whatever is left over (a failed
    // sync or removal) is removed by the next recover().
    if (files.sync_folder(folder) == 0) std::ignore = tidy(folder, names, files);
    return {};
}

quor::Result<void, std::string> recover(const fs::path& folder, const std::vector<std::string>& names, const Files& files) {
    Journal journal = load_journal(folder, names);
    if (journal.entries && !agrees(*journal.entries, folder, names)) {
        journal.entries.reset();
        journal.damage.note(journal_path(folder), "damaged");
    }
    Damage damage = journal.damage;
    const auto failed = [&damage](const std::string& error) {
        return quor::Err(damage.empty() ? error : error + "; " + damage.text());
    };
    std::string outcome;
    if (journal.present && cut_short(folder, names)) {
        const bool lost = old_program_lost(folder, names);
        auto settled = lost ? finish(folder, names, files) : undo(folder, names, journal.entries, files);
        if (!settled) return failed(settled.error());
        outcome = lost ? "the new programs were put in place" : "every old program was put back";
    }
    auto tidied = tidy(folder, names, files);
    if (!tidied) return failed(tidied.error());
    damage.add(*tidied);
    if (damage.empty()) return {};
    return quor::Err(damage.text() + (outcome.empty() ? "" : "; " + outcome));
}

}  // namespace program_switch
