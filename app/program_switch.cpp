#include "app/program_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Whether there is a file of any kind but a folder at p (a kept symbolic
// link counts).
bool present(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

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

// The journal's lines for programs of names; any other line is left alone.
std::vector<Entry> read_journal(std::string_view text, const std::vector<std::string>& names) {
    std::vector<Entry> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const bool replaces = line.starts_with(replaces_word);
        if (!replaces && !line.starts_with(adds_word)) continue;
        const std::string_view name = line.substr(replaces ? replaces_word.size() : adds_word.size());
        for (const auto& n : names) {
            if (n == name) out.push_back({n, replaces});
        }
    }
    return out;
}

// Puts back every old program of the journal that was replaced.
quor::Result<void, std::string> undo(const fs::path& folder, const std::vector<Entry>& entries, const Files& files) {
    for (const auto& e : entries) {
        if (present(staged_path(folder, e.name))) continue;  // never put in place
        const fs::path target = folder / e.name;
        // ENOENT: already put back by an earlier undo.
        const int err = e.replaces ? files.rename(kept_path(folder, e.name), target) : files.remove(target);
        if (err != 0 && err != ENOENT) return quor::Err(failure(target, err));
    }
    if (const int err = files.sync_folder(folder); err != 0) return quor::Err(failure(folder, err));
    return {};
}

// Removes what a switch leaves: the staged files first, then the journal
// (while it is there, a staged file means "undo"), then the kept old ones.
quor::Result<void, std::string> tidy(const fs::path& folder, const std::vector<std::string>& names, const Files& files) {
    bool removed = false;
    const auto remove = [&files, &removed](const fs::path& p) -> quor::Result<void, std::string> {
        if (!present(p)) return {};
        if (const int err = files.remove(p); err != 0 && err != ENOENT) return quor::Err(failure(p, err));
        removed = true;
        return {};
    };
    for (const auto& name : names) {
        if (auto r = remove(staged_path(folder, name)); !r) return r;
    }
    const fs::path journal = journal_path(folder);
    for (const auto& p : {journal, fs::path(journal.string() + ".tmp")}) {
        if (auto r = remove(p); !r) return r;
    }
    for (const auto& name : names) {
        if (auto r = remove(kept_path(folder, name)); !r) return r;
    }
    if (!removed) return {};
    if (const int err = files.sync_folder(folder); err != 0) return quor::Err(failure(folder, err));
    return {};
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
    auto journal = quor::read_file(journal_path(folder), max_journal_bytes);
    if (!journal && !journal.error().not_found()) return quor::Err(journal.error().text());
    if (journal) {
        const std::string_view text(reinterpret_cast<const char*>(journal->data()), journal->size());
        const auto entries = read_journal(text, names);
        bool whole = true;
        for (const auto& e : entries) whole = whole && !present(staged_path(folder, e.name));
        if (!whole) {
            if (auto r = undo(folder, entries, files); !r) return r;
        }
    }
    return tidy(folder, names, files);
}

}  // namespace program_switch
