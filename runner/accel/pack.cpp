/*
 * Turns the compiled-in JSON document into a list of packs, picks the one for this build's system
 * and processor, and opens a pack folder's files after checking their digests. packs() parses the
 * document through read_packs(), read_pack() and read_file_entry(), where one bad entry empties
 * the whole list. ort_pack() searches that list with build_target(). open_verified() sends each
 * file through open_one(), which hashes the same descriptor it hands back, so the returned paths
 * lead to the files that were hashed even if a name in the folder is replaced later.
 */
#include "runner/accel/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "proto/sys.h"

namespace accel {

// The compiled-in pack document (generated from runner/accel/packs.json).
extern const std::string_view packs_document;

namespace {

using nlohmann::json;

// Field names of the document; a repeat of one of them refuses the document.
bool known_field(const std::string& key) {
    // One set serves every level of the document, so a repeat counts even where the reader ignores
    // the field: two "dir" keys inside a file entry refuse the document, though read_file_entry()
    // does not look at "dir".
    static const std::set<std::string, std::less<>> names = {"packs", "runtime", "target", "dir",
                                                               "library", "files", "name", "sha256"};
    return names.contains(key);
}

std::optional<std::string> text_field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A plain file name: not empty, no "/", not "." or "..", no NUL.
bool plain_name(const std::string& name) {
    // JSON text can carry a NUL, and the system call would stop at it, opening a shorter name than
    // the one listed.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The pin's form is not tested here. One in uppercase or of the wrong length can never equal the
// text from hex_lower(), so open_one() reports it as a mismatch.
std::optional<PackFile> read_file_entry(const json& obj) {
    if (!obj.is_object()) return std::nullopt;
    auto name = text_field(obj, "name");
    auto sha = text_field(obj, "sha256");
    if (!name || !sha || !plain_name(*name)) return std::nullopt;
    return PackFile{std::move(*name), std::move(*sha)};
}

std::optional<Pack> read_pack(const json& obj) {
    if (!obj.is_object()) return std::nullopt;
    Pack p;
    // Pairs each key with the member it fills, so a new required text field needs a row here and a
    // name in known_field().
    const std::pair<const char*, std::string*> fields[] = {
        {"runtime", &p.runtime}, {"target", &p.target}, {"dir", &p.dir}, {"library", &p.library}};
    for (auto [key, out] : fields) {
        auto v = text_field(obj, key);
        if (!v) return std::nullopt;
        *out = std::move(*v);
    }
    auto files = obj.find("files");
    if (files == obj.end() || !files->is_array()) return std::nullopt;
    for (const auto& f : *files) {
        auto entry = read_file_entry(f);
        if (!entry) return std::nullopt;
        p.files.push_back(std::move(*entry));
    }
    return p;
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // The high four bits come first: byte 0xAF splits into 10 and 15 and gives "af".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// SHA-256 of everything the descriptor yields, as lowercase hex; nothing on a read error.
std::optional<std::string> sha256_of_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    QUOR_CHECK(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1);
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal arrived before any data was read, so trying again leaves no bytes out of the
        // digest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        QUOR_CHECK(EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1);
    }
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    QUOR_CHECK(EVP_DigestFinal_ex(ctx.get(), md.data(), &len) == 1 && len == md.size());
    return hex_lower(md.data(), md.size());
}

// Opens and checks one pack file; the open descriptor on success.
quor::Result<quor::UniqueFd, PackError> open_one(const std::string& folder, const PackFile& file) {
    std::string path = folder.empty() || folder.back() == '/' ? folder + file.name : folder + "/" + file.name;
    // Non-blocking, so that a named pipe in its place cannot stall the open.
    auto fd = quor::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return PackError::missing_file(file.name);
    struct stat st {};
    // Asks the descriptor, not the path, so the answer is about the file that will be hashed. A
    // directory can be opened read-only too, and is refused here.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return PackError::missing_file(file.name);
    auto digest = sha256_of_fd(fd->get());
    if (!digest) return PackError::missing_file(file.name);
    if (*digest != file.sha256) return PackError::digest_mismatch(file.name);
    // Hashing has left the offset at the end of the file; on Linux, opening the /proc/self/fd path
    // of a regular file starts a fresh offset at zero.
    return std::move(*fd);
}

}  // namespace

std::string PackError::text() const {
    switch (kind) {
        case Kind::NoPack: return "no ONNX Runtime pack for this OS";
        case Kind::MissingFile: return "runtime pack lacks " + detail;
        case Kind::DigestMismatch: return "runtime pack file " + detail + " does not match its pinned SHA-256";
        case Kind::LoadFailed: return "runtime pack failed to load: " + detail;
    }
    QUOR_CHECK(false);
    return {};
}

std::vector<Pack> read_packs(std::string_view text) {
    // Repeated fields are found while parsing: one key set per open object.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open_objects.emplace_back();
        if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
        if (event == json::parse_event_t::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // insert() comes first so that unknown keys are recorded as well. The parser itself
            // would keep just the last of two equal keys without complaint.
            if (!open_objects.back().insert(key).second && known_field(key)) repeated = true;
        }
        return true;
    };
    // Without exceptions, a syntax error yields a discarded value. The repeated flag is final only
    // once this call has returned.
    json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (doc.is_discarded() || repeated || !doc.is_object()) return {};
    auto list = doc.find("packs");
    if (list == doc.end() || !list->is_array()) return {};
    std::vector<Pack> out;
    for (const auto& entry : *list) {
        auto p = read_pack(entry);
        if (!p) return {};
        out.push_back(std::move(*p));
    }
    return out;
}

const std::vector<Pack>& packs() {
    static const std::vector<Pack> list = read_packs(packs_document);  // once-only initialiser
    return list;
}

std::string_view build_target() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
    return "macos-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
    return "macos-x86_64";
#elif defined(_WIN32) && defined(_M_X64)
    return "windows-x86_64";
#else
    // Matches no pack unless the document lists this very text as a target.
    return "unknown";
#endif
}

std::optional<Pack> find_ort_pack(const std::vector<Pack>& list, std::string_view target) {
    for (const auto& p : list) {
        if (p.runtime == "onnxruntime" && p.target == target) return p;
    }
    return std::nullopt;
}

std::optional<Pack> ort_pack() { return find_ort_pack(packs(), build_target()); }

quor::Result<std::vector<std::string>, PackError> open_verified(const std::string& folder,
                                                               const std::vector<PackFile>& files) {
    std::vector<quor::UniqueFd> open;  // closed again if any file fails
    for (const auto& file : files) {
        auto fd = open_one(folder, file);
        if (!fd) return quor::Err(std::move(fd).error());
        open.push_back(std::move(*fd));
    }
    std::vector<std::string> paths;
    // release() takes the number from its owner, whose destructor would otherwise close it and
    // leave the path dangling; descriptor 7 becomes "/proc/self/fd/7". This waits until all files
    // have passed, and each successful call leaves files.size() more descriptors open.
    for (auto& fd : open) paths.push_back("/proc/self/fd/" + std::to_string(fd.release()));  // kept until exit
    return paths;
}

}  // namespace accel
