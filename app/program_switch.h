// Puts a set of new programs in place of the old ones in one folder, whole or
// not at all, while the old ones may be running. Each new program is written
// and synced beside its old one first (".<name>.update"); each old one keeps a
// second name (".<name>.old") and a journal (".update-journal") lists the set
// before the first rename. A switch that fails midway is undone at once; one
// that a crash cut short is undone or finished by recover(). Blocking calls;
// one switch at a time per folder (the caller serialises them).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace program_switch {

// The file operations of a switch, so that a test can fail one of them or end
// the process at one. Each answers 0, or the errno value of its failure.
class Files {
public:
    virtual ~Files() = default;
    // A second name for from (a symbolic link itself, not what it names).
    virtual int link(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Renames from to to, replacing to.
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Removes a file (ENOENT when there is none).
    virtual int remove(const std::filesystem::path& path) const;
    // Makes the folder's entries durable.
    virtual int sync_folder(const std::filesystem::path& folder) const;
};
// The system's calls.
const Files& system_files();

// Writes data as the new program name in folder (".<name>.update", mode 0755,
// synced). Nothing is left behind on failure.
quor::Result<void, std::string> stage(const std::filesystem::path& folder, std::string_view name, std::string_view data);

// Removes what stage wrote for each of names (errors do not matter: a later
// stage writes over it).
void discard(const std::filesystem::path& folder, const std::vector<std::string>& names);

// Puts every staged program of names in place of its old one (or adds it
// where there was none), in that order, syncing the folder before the last
// one: once the last is in place, every other one is. Fails with the first
// step's error ("<path>: <system text>"); every program is then the old one
// again and nothing of the switch is left. When that undoing fails too, its
// error is added and recover() finishes it later.
quor::Result<void, std::string> commit(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                       const Files& files = system_files());

// Settles what an interrupted switch left in folder, for the programs named
// in names (nothing else in the folder, and nothing outside it, is touched):
// while anything is still staged beside the journal, every old program that
// has a kept copy comes back; once nothing is, the new set is whole and the
// kept old ones go. Staged files without a journal are removed. The journal
// is read only as a regular file of a few KiB, never through a symbolic link
// and never waiting; one that cannot be read, or that the folder contradicts,
// is not trusted and makes no program go. When an old program already
// replaced has a kept copy that is not a file, it cannot come back, and the
// staged programs are put in place instead. An entry under the switch's own
// names that it did not write is damage: a folder is moved aside whole (to
// "<name>.damaged-<n>"), anything else loses its name. Once all is settled,
// damage is answered as a failure naming it; the next call finds none. Fails
// with the first error; the journal then stays, so that a later call carries
// on.
quor::Result<void, std::string> recover(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                        const Files& files = system_files());

}  // namespace program_switch
