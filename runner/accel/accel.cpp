#include "runner/accel/accel.h"

#include <dlfcn.h>

#include <cstdlib>

#include "runner/accel/ort.h"

namespace accel {
namespace {

// The loader's text as UTF-8, invalid sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xc0) == 0x80;
            cp = (cp << 6) | (d & 0x3f);
        }
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xef\xbf\xbd");
            ++i;
        }
    }
    return out;
}

}  // namespace

quor::Result<void, PackError> init_from_pack(const std::string& folder, const Pack& pack) {
    const PackFile* library = nullptr;
    std::size_t library_index = 0;
    for (std::size_t i = 0; i < pack.files.size() && !library; ++i) {
        if (pack.files[i].name == pack.library) library = &pack.files[i], library_index = i;
    }
    if (!library) return PackError::missing_file(pack.library);
    auto paths = QUOR_TRY(open_verified(folder, pack.files));
    // Every file passed its check; only now is anything loaded, through the
    // very descriptors that were hashed. The handles stay for the process.
    for (const auto& path : paths) {
        if (!::dlopen(path.c_str(), RTLD_NOW)) {
            const char* err = ::dlerror();
            return PackError::load_failed(path + ": " + (err ? valid_utf8(err) : std::string("dlopen failed")));
        }
    }
    auto up = ort::bring_up(paths[library_index]);
    if (!up) return PackError::load_failed(std::move(up).error());
    return {};
}

quor::Result<bool, PackError> init_from_env() {
    const char* folder = std::getenv("QUOR_ORT_PACK_DIR");  // raw bytes; an empty value counts as set
    if (!folder) return false;
    if (ort::ready()) return true;  // already brought up in this process
    auto pack = ort_pack();
    if (!pack) return PackError::no_pack();
    QUOR_TRY(init_from_pack(folder, *pack));
    return true;
}

}  // namespace accel
