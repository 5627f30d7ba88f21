/*
 * Checks a model bundle's file list as a whole, each path by itself, and the opening bytes of one
 * kind of weights file. check_file_set compares sizes and paths with one another but does not test
 * how a path is formed, so is_safe_relative_path has to be asked separately for each path.
 * check_bundle_file_content runs bundle_file_allowed first and reads bytes only for the one file
 * name exempt from the suffix list. No state is kept between calls.
 */
#include "proto/bundle.h"

#include <unordered_set>

namespace quor_proto::bundle {
namespace {

// Suffixes of files that can run code when loaded or opened.
constexpr std::string_view refused_suffixes[] = {".bin", ".pt",  ".pth", ".pkl", ".pickle", ".ckpt", ".joblib",
                                                 ".npy", ".npz", ".py",  ".pyc", ".so",     ".dll",  ".dylib",
                                                 ".exe", ".sh",  ".bat", ".ps1", ".js"};
// Compared with exact case: "Model.bin" in a ct2 bundle misses the exception and is refused for
// its .bin suffix.
constexpr std::string_view ct2_weights = "model.bin";
constexpr std::string_view format_ct2 = "ct2";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool allowed_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/';
}

// Device names that Windows reserves in every folder, whatever the extension.
bool reserved_stem(std::string_view component) {
    // The stem ends at the first dot, so "con.tar.gz" gives "CON". Without a dot, find returns
    // npos and substr takes the whole component.
    const std::string stem = ascii_upper(component.substr(0, component.find('.')));
    if (stem.size() == 3) return stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL";
    // "lpt1.txt" is reserved; "COM10" has a stem of five characters and passes.
    if (stem.size() == 4)
        return (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
    return false;
}

std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_ct2_weights(std::string_view format, std::string_view path) {
    return format == format_ct2 && last_component(path) == ct2_weights;
}

}  // namespace

Result<void> check_file_set(std::span<const ManifestFile> files) {
    if (files.size() > max_files) return Error::malformed("too many bundle files");
    std::uint64_t total = 0;
    for (const auto& f : files) {
        // total never exceeds max_total_bytes, so the subtraction cannot wrap. With 60 GiB
        // counted, a 5 GiB file is over the 4 GiB left and is refused.
        if (f.size > max_total_bytes - total) return Error::malformed("bundle too large");  // also catches overflow
        total += f.size;
    }
    std::unordered_set<std::string> lower;
    lower.reserve(files.size());
    for (const auto& f : files) {
        // "A/x.json" and "a/X.json" fold to the same string and would overwrite each other on a
        // file system that ignores case.
        if (!lower.insert(ascii_lower(f.path)).second) return Error::malformed("duplicate bundle file path");
    }
    for (const auto& p : lower) {
        // For "a/b/c" this looks up "a" and "a/b". The set is already complete, so the order of
        // files in the manifest does not matter.
        for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
            if (lower.count(p.substr(0, slash))) return Error::malformed("bundle file path is also a directory");
        }
    }
    return {};
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.size() > max_path_bytes) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    if (path.find_first_of(":\\") != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // "." and ".." both end in a dot, so the same test stops steps to a parent folder. A
        // doubled or trailing slash shows up as an empty component.
        if (component.empty() || component.back() == '.' || reserved_stem(component)) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (char c : path) {
        if (!allowed_char(c)) return false;
    }
    return true;
}

bool bundle_file_allowed(std::string_view format, std::string_view path) {
    // Has to come before the suffix loop, which would refuse ".bin". Only the last component is
    // compared, so "sub/model.bin" passes too.
    if (is_ct2_weights(format, path)) return true;
    const std::string lower = ascii_lower(path);
    for (auto suffix : refused_suffixes) {
        if (lower.ends_with(suffix)) return false;
    }
    return true;
}

Result<void> check_bundle_file_content(std::string_view format, std::string_view path, ByteView content) {
    if (!bundle_file_allowed(format, path)) return Error::malformed("forbidden bundle file type");
    if (!is_ct2_weights(format, path)) return {};
    const Error bad = Error::malformed("model.bin is not a CTranslate2 binary");
    if (content.size() < 4) return bad;
    // 0x80 starts a pickle stream and 50 4B 03 04 a ZIP archive; the binary
    // format starts with a small little-endian version number.
    if (content[0] == 0x80) return bad;
    if (content[0] == 0x50 && content[1] == 0x4b && content[2] == 0x03 && content[3] == 0x04) return bad;
    // The top byte is widened before its shift because 0x80 << 24 does not fit a signed int. Bytes
    // 06 00 00 00 give 6 and pass; 00 00 00 06 give 0x06000000 and are refused.
    const std::uint32_t version = content[0] | (content[1] << 8) | (content[2] << 16) |
                                  (static_cast<std::uint32_t>(content[3]) << 24);
    if (version < 1 || version > 16) return bad;
    return {};
}

}  // namespace quor_proto::bundle
