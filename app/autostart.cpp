#include "app/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace autostart {

namespace fs = std::filesystem;

namespace {

fs::path config_home() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && fs::path(x).is_absolute()) return x;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / ".config";
}

// An Exec argument, in the two layers the Desktop Entry rules read: inside
// the quotes, '"', '`', '$' and '\\' take a backslash; then the whole value
// is a string whose own escapes double every backslash (so a backslash of
// the path is written as four) and keep line breaks and tabs off the line.
// "%" is doubled, or it would start a field code.
std::string exec_quote(const std::string& arg) {
    std::string quoted;
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::string out = "\"";
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

quor::Result<void, std::string> write_atomic(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return quor::Err(tmp.string() + ": " + std::generic_category().message(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            return quor::Err(tmp.string() + ": " + std::generic_category().message(err));
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0)
        return quor::Err(path.string() + ": " + std::generic_category().message(errno));
    return {};
}

}  // namespace

fs::path entry_path() { return config_home() / "autostart" / "Brelo Compute.desktop"; }

std::string entry_text(const fs::path& program) {
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Brelo Compute\nComment=Brelo Compute startup script\n"
           "Exec=" + exec_quote(program.string()) + " --background\nStartupNotify=false\nTerminal=false\n";
}

quor::Result<bool, std::string> set(bool enabled, const fs::path& program) {
    std::error_code ec;
    const fs::path path = entry_path();
    if (enabled) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return quor::Err(path.parent_path().string() + ": " + ec.message());
        if (auto r = write_atomic(path, entry_text(program)); !r) return quor::Err(r.error());
    } else if (!fs::remove(path, ec) && ec) {
        return quor::Err(path.string() + ": " + ec.message());
    }
    return is_enabled();
}

bool is_enabled() {
    std::error_code ec;
    return fs::exists(entry_path(), ec);
}

}  // namespace autostart
