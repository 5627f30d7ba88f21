// System-call helpers shared by the three programs: the one place where errno
// becomes an error value, descriptors that are always close-on-exec, reading a
// whole file, and crash-safe replacement of a file. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace quor {

// A failed system call: what it was about (usually a path or a step name) and
// the system's text. text() reads "{what}: {strerror}".
struct IoError {
    std::string what;
    int err = 0;

    bool not_found() const;
    std::string text() const;
};

// The single place where errno turns into an error value.
IoError io_error(std::string what, int err);

// A move-only owner of a file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC always added and EINTR retried.
Result<UniqueFd, IoError> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Reads the whole descriptor / file. Refuses more than limit bytes (before
// holding them all) with EFBIG.
Result<std::vector<std::uint8_t>, IoError> read_all(int fd, std::size_t limit, std::string_view what);
Result<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path, std::size_t limit);

// Writes every byte, retrying short writes and EINTR.
Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view what);

// Replaces path with bytes so that a crash leaves either the old or the new
// file: writes "<path>.tmp" created with mode, fsyncs it, renames it over path
// and fsyncs the directory. On failure the old file is untouched.
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        unsigned mode);

// Creates path holding bytes, never replacing anything: writes a temporary
// file beside it (exclusive, created with mode, no symbolic link followed),
// fsyncs it, links it into place and fsyncs the directory. Returns true when
// this call created path, false when path already existed (left untouched).
// A crash at any moment leaves path absent or whole, never partial.
Result<bool, IoError> create_file_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      unsigned mode);

}  // namespace quor
