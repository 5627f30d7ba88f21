// Self-confinement of quor-runner: no core files, not dumpable, no new
// privileges, a Landlock domain that leaves only reading and executing beneath
// a short list of paths (and, where the kernel offers it, no signals or
// abstract-socket connections beyond the process), and a system-call filter
// refusing 32 calls outright, the calls that change a file's mode, owner, times
// or extended attributes or watch folders, fork, vfork and every clone but a
// thread's (so the process can start threads but no process; clone3 answers
// "not implemented"), and priority changes of anything but the calling thread.
// apply() runs once per process on the main thread, before any other thread
// exists; every thread started later inherits the confinement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harden {

// What took effect. The self-test prints it with its keys in this order.
struct HardenReport {
    bool core_dumps_disabled = false;     // core-file limit set to 0
    std::optional<std::string> landlock;  // "FullyEnforced", "PartiallyEnforced", "NotEnforced" or "error: {}";
                                          // absent only when no confinement was attempted
    bool seccomp = false;                 // the system-call filter is installed
    std::vector<std::string> notes;       // "no_new_privs failed", "seccomp: {}", in order of occurrence
};

// Confines the calling process; the model folder (taken as given, unchecked)
// becomes readable. Never fails as a function: what did not take effect is in
// the report. Aborts if the process has more than one thread, since the
// confinement would then miss the others. Irreversible.
HardenReport apply(const std::filesystem::path& model_dir);

// The read-only paths, in order: the model folder as given, the runtime-pack
// folder when pack_dir is set, absolute and an existing directory, then the
// system paths that exist.
std::vector<std::filesystem::path> read_only_paths(const std::filesystem::path& model_dir,
                                                   const char* pack_dir);

// The Landlock status for a kernel ABI version (0 or below: no usable
// Landlock), judged over the 14 file-system rights the domain is meant to
// handle: "FullyEnforced", "PartiallyEnforced" or "NotEnforced".
std::string landlock_status(int abi);

// The file-system rights handled by the domain on a kernel of that ABI
// version: the 14 rights it has of the intended set, plus truncation where the
// kernel knows it, so that a confined process cannot empty a file either.
std::uint64_t handled_rights(int abi);

}  // namespace harden
