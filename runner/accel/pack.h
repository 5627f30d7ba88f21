// The pinned native runtime packs: the compiled-in list of pack folders (file
// names, load order, SHA-256 pins) and the check of a pack folder's files
// through their open descriptors. quor-runner and quor-core both compile this
// module; it includes nothing heavier than the standard library.
// The list is built once per process under a once-only initialiser; every
// function here is safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace accel {

// One file of a pack: a plain file name inside the pack folder and its pin,
// 64 lowercase hex digits.
struct PackFile {
    std::string name;
    std::string sha256;
};

// One runtime pack for one target ("linux-x86_64": system and processor).
struct Pack {
    std::string runtime;  // "onnxruntime"
    std::string target;
    std::string dir;      // folder name among quor-core's pack folders
    std::string library;  // the file the runtime is initialised from; one of files
    std::vector<PackFile> files;  // in load order
};

// Failure of the pack operations. text() gives the display form.
struct PackError {
    enum class Kind { NoPack, MissingFile, DigestMismatch, LoadFailed };
    Kind kind = Kind::NoPack;
    std::string detail;  // the file name (MissingFile, DigestMismatch) or the loader's text (LoadFailed)

    static PackError no_pack() { return {Kind::NoPack, {}}; }
    static PackError missing_file(std::string name) { return {Kind::MissingFile, std::move(name)}; }
    static PackError digest_mismatch(std::string name) { return {Kind::DigestMismatch, std::move(name)}; }
    static PackError load_failed(std::string text) { return {Kind::LoadFailed, std::move(text)}; }

    std::string text() const;
    bool operator==(const PackError&) const = default;
};

// The packs of the compiled-in document, in document order. Read on first
// use and kept until exit; a document that cannot be read gives no packs.
const std::vector<Pack>& packs();

// Reads a pack document. Keys it does not know are skipped at every level; a
// missing or repeated field of the document, a pack or a pack file (or any
// other fault) gives an empty list.
std::vector<Pack> read_packs(std::string_view json);

// This build's target text: operating system, "-", processor.
std::string_view build_target();

// The first pack of `list` whose runtime is "onnxruntime" and whose target is
// exactly `target`, or nothing.
std::optional<Pack> find_ort_pack(const std::vector<Pack>& list, std::string_view target);

// The ONNX Runtime pack for this build's target, or nothing.
std::optional<Pack> ort_pack();

// Opens every file of `files` in `folder` (no symbolic link as the last
// component, regular files only), checks its SHA-256 through the descriptor
// and keeps the descriptor open for the life of the process. Returns one
// "/proc/self/fd/N" path per file, in list order. On the first failure every
// descriptor opened so far is closed and MissingFile or DigestMismatch names
// the file.
quor::Result<std::vector<std::string>, PackError> open_verified(const std::string& folder,
                                                               const std::vector<PackFile>& files);

}  // namespace accel
