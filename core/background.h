// A thread of its own for work that may block on a disk and that nobody
// waits for (a state save the caller does not wait for, the mark of a cached
// model's use): posted work runs there one piece at a time, in the order it
// was posted, so a slow or stopped disk holds up only that thread.
// Thread-safe. The thread starts with the first post, from the posting
// thread (whose signal mask it takes), and ends with the object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quor_core {

class Background {
public:
    Background() = default;
    // Runs what is still queued, then joins the thread.
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Queues work and returns at once. When no thread can be started, the
    // work runs on the calling thread instead: late, but never lost. Work
    // must not throw (a throw ends the process).
    void post(std::function<void()> work);

    // Waits until everything posted before this call has run.
    void drain();

private:
    void run();

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::uint64_t posted_ = 0;  // pieces ever posted (mu_)
    std::uint64_t done_ = 0;    // pieces run to their end (mu_)
    bool stopping_ = false;     // the destructor has begun (mu_)
    std::thread thread_;        // started by the first post
};

}  // namespace quor_core
