/*
 * Runs a program as a child process for the tests and packs or unpacks the length-prefixed
 * messages exchanged with it. run() starts the child on three pipes, feeds its input and gathers
 * both outputs in one poll loop, then collects how it ended. frame() builds a message for the
 * input, and frames() splits collected output back into bodies.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace test_child {

Outcome run(const std::vector<std::string>& argv, const std::string& stdin_bytes, const Options& options) {
    // A child that answers before reading all of its input closes the pipe early.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the child except for the copies made below. A child
    // that inherited the write end of its own input would never see the end of it.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    // Leak checking would need ptrace, which a confined child may not use.
    env_store.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    for (const auto& e : options.env) env_store.push_back(e);
    // Pointers are taken only once env_store is complete, because a growing vector may move its
    // strings.
    std::vector<char*> envp, args;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = argv;
    for (auto& a : argv_store) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = 0;
    // The path is used as given, without a search through PATH. Failure comes back as the return
    // value, not in errno.
    const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (options.close_stdout_early) ::close(out[0]), out[0] = -1;

    Outcome o;
    std::size_t written = 0;
    int in_fd = in[1];
    if (stdin_bytes.empty()) ::close(in_fd), in_fd = -1;
    // Ends when both outputs have reached their end, which needs the parent's copies of the write
    // ends closed, as done above.
    while (out[0] >= 0 || err[0] >= 0) {
        // poll skips negative descriptors and reports no events for them, so closed pipes can keep
        // their places in the array.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll");
        }
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out[0] : err[0];
            // Any event counts, not just POLLIN: a hang-up without data must lead to the read that
            // returns 0 and closes the pipe.
            if (fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fd);
                fd = -1;
            } else {
                (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
            }
        }
        if (in_fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = ::write(in_fd, stdin_bytes.data() + written, stdin_bytes.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A child that stops reading (it answered early) closes the pipe.
            if (n < 0 || written == stdin_bytes.size()) ::close(in_fd), in_fd = -1;
        }
    }
    // Still open if the child closed both outputs before taking all its input.
    if (in_fd >= 0) ::close(in_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) o.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    return o;
}

std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    // Lowest byte first: a body of 258 bytes gets the head 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + body;
}

std::vector<std::string> frames(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        EXPECT_LE(pos + 4, bytes.size()) << "truncated frame head";
        // The expectation only records the failure, so the loop must also be left before reading
        // past the end. Whole frames found so far are still returned.
        if (pos + 4 > bytes.size()) break;
        std::uint32_t n = 0;
        // Without the step through unsigned char, a byte such as 0xFF could be sign-extended and
        // set all the higher bits of the length.
        for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
        pos += 4;
        EXPECT_LE(pos + n, bytes.size()) << "truncated frame body";
        if (pos + n > bytes.size()) break;
        out.push_back(bytes.substr(pos, n));
        pos += n;
    }
    return out;
}

}  // namespace test_child
