// Test helper: runs work under data limits (RLIMIT_DATA) from the data in use
// upwards, one step at a time, until the work fits. Each limit runs in a
// child forked from the test process; the work must end in success or in
// std::bad_alloc, which the runner answers as out of memory: an error value,
// a signal or no end at all fails the test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "tests/runner/data_limit.h"

namespace test_data_limit {

// A child that has not ended by then never will: the work under any limit
// takes a few seconds at most.
inline constexpr int child_limit_ms = 120'000;

// Waits for the child; false (the child killed) when it did not end in time.
inline bool wait_bounded(pid_t pid, int& status) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const int ready = ::poll(&p, 1, child_limit_ms);
        ::close(pidfd);
        if (ready == 0) ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return ready != 0;
    }
    return ::waitpid(pid, &status, 0) == pid;
}

// prepare runs in the child before the limit is set and gives what work
// takes (the runner holds the bundle before a backend starts).
template <typename Prepare, typename Work>
void expect_an_answer_under_every_limit(std::size_t step_bytes, std::size_t max_room_bytes, Prepare prepare,
                                        Work work) {
    for (std::size_t room = 0;; room += step_bytes) {
        ASSERT_LE(room, max_room_bytes) << "the work does not fit even this far above the data in use";
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            auto taken = prepare();
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = data_in_use() + room;
            if (::setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(2);
            try {
                std::_Exit(work(taken) ? 0 : 1);
            } catch (const std::bad_alloc&) {
                std::_Exit(3);
            }
        }
        int status = 0;
        const std::string at = std::to_string(room >> 10) + " KiB above the data in use";
        ASSERT_TRUE(wait_bounded(pid, status)) << at << ": no answer within " << child_limit_ms << " ms";
        ASSERT_TRUE(WIFEXITED(status)) << at << ": ended by signal " << WTERMSIG(status) << " without an answer";
        ASSERT_NE(WEXITSTATUS(status), 1) << at << ": the work failed with an error value";
        ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << at << ": status " << WEXITSTATUS(status);
        if (WEXITSTATUS(status) == 0) return;
    }
}

}  // namespace test_data_limit
