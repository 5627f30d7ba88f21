/*
 * Wraps POSIX file calls so that failures come back as IoError values and descriptors are closed
 * by their UniqueFd owner. A read goes through open_fd and then read_all, which loops until end of
 * file or the caller's limit. Both writers fill a temporary file beside the target, fsync it, give
 * it its final name and then fsync the directory. That order matters: a name must not appear
 * before its bytes are on disk.
 */
#include "proto/sys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace quor {

bool IoError::not_found() const { return err == ENOENT; }

std::string IoError::text() const { return what + ": " + std::strerror(err); }

IoError io_error(std::string what, int err) { return IoError{std::move(what), err}; }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // release() empties o before reset() closes the descriptor held here, so the moved descriptor
    // has exactly one owner afterwards.
    if (this != &o) reset(o.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
    // close(2) may report EINTR after the descriptor is already gone: never retry it.
    if (fd_ >= 0) std::ignore = ::close(fd_);
    // With the default argument this stores -1, so the destructor closes nothing after an explicit
    // reset().
    fd_ = fd;
}

Result<UniqueFd, IoError> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
    for (;;) {
        // The kernel uses mode only when flags let this call create a file, and then removes the
        // umask bits from it.
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return io_error(path.string(), errno);
    }
}

Result<std::vector<std::uint8_t>, IoError> read_all(int fd, std::size_t limit, std::string_view what) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(std::string(what), errno);
        }
        if (n == 0) return out;
        // out never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held,
        // a read of 2 is kept and a read of 3 is refused.
        if (static_cast<std::size_t>(n) > limit - out.size()) return io_error(std::string(what), EFBIG);
        out.insert(out.end(), buf, buf + n);
    }
}

Result<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path, std::size_t limit) {
    auto fd = open_fd(path, O_RDONLY);
    if (!fd) return Err(std::move(fd).error());
    return read_all(fd->get(), limit, path.string());
}

Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view what) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(std::string(what), errno);
        }
        // A short write leaves the rest for the next round: of 100 bytes with 60 written, 40
        // remain. An empty span makes no call and succeeds.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

Result<void, IoError> fsync_fd(int fd, const std::string& what) {
    if (::fsync(fd) != 0) return io_error(what + ": fsync", errno);
    return {};
}

Result<void, IoError> fsync_dir_of(const std::filesystem::path& path) {
    // A bare name such as "a.json" has no parent part, so the current directory is the one synced.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    auto dfd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (!dfd) return Err(std::move(dfd).error());
    return fsync_fd(dfd->get(), dir.string());
}

// A name for a temporary file beside path that no other writer picks.
std::filesystem::path temp_name(const std::filesystem::path& path) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = 0;
    char suffix[64];
    // Process 42 with r = 255 gives ".tmp-42-00000000000000ff".
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(r));
    return path.string() + suffix;
}

}  // namespace

Result<bool, IoError> create_file_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      unsigned mode) {
    const std::filesystem::path tmp = temp_name(path);
    // O_EXCL makes a name clash an error instead of opening a file that someone else made.
    auto fd = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!fd) return Err(std::move(fd).error());
    auto written = write_all(fd->get(), bytes, tmp.string());
    if (written) written = fsync_fd(fd->get(), tmp.string());
    fd->reset();
    if (!written) {
        std::ignore = ::unlink(tmp.c_str());  // nothing was placed
        return Err(std::move(written).error());
    }
    // link(2) refuses an existing target: whoever placed path first wins,
    // and nobody ever sees a partly written file under that name.
    const int linked = ::link(tmp.c_str(), path.c_str());
    // unlink below may overwrite errno, so the code from link is saved first.
    const int link_err = errno;
    std::ignore = ::unlink(tmp.c_str());  // only the temporary name goes
    if (linked != 0 && link_err == EEXIST) return false;
    if (linked != 0) return io_error(path.string() + ": link", link_err);
    // A failure here comes after path was placed: the whole file is already visible, and a
    // repeated call would return false.
    if (auto r = fsync_dir_of(path); !r) return Err(std::move(r).error());
    return true;
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        unsigned mode) {
    // Unlike in create_file_new the name is fixed, so O_TRUNC reuses what an interrupted call left
    // behind.
    const std::filesystem::path tmp = path.string() + ".tmp";
    auto fd = open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd) return Err(std::move(fd).error());
    if (auto r = write_all(fd->get(), bytes, tmp.string()); !r) return r;
    // Without this sync before the rename, a crash could leave path naming a file whose data never
    // reached the disk.
    if (auto r = fsync_fd(fd->get(), tmp.string()); !r) return r;
    fd->reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        IoError e = io_error(path.string() + ": rename", errno);
        std::ignore = ::unlink(tmp.c_str());  // best effort: the old file is intact either way
        return e;
    }
    // The rename is durable only once the directory entry is on disk.
    return fsync_dir_of(path);
}

}  // namespace quor
