/*
 * Runs posted work on one thread that starts on demand: post() queues a piece and wakes run(),
 * which takes from the front, while posted_ and done_, both guarded by mu_, let drain() know when
 * to return.
 */
#include "core/background.h"

#include <system_error>
#include <utility>

namespace quor_core {

Background::~Background() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined with mu_ released, because run() needs it to finish the queue.
    if (thread_.joinable()) thread_.join();
}

void Background::post(std::function<void()> work) {
    std::unique_lock lock(mu_);
    ++posted_;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had (so nothing is queued either): run it here
            // rather than lose it.
            lock.unlock();
            work();
            lock.lock();
            ++done_;
            lock.unlock();
            changed_.notify_all();
            return;
        }
    }
    queue_.push_back(std::move(work));
    lock.unlock();
    changed_.notify_all();
}

void Background::drain() {
    std::unique_lock lock(mu_);
    // The count is taken once, so later posts do not lengthen the wait.
    const std::uint64_t until = posted_;
    changed_.wait(lock, [&] { return done_ >= until; });
}

void Background::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left
        auto work = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked while work runs, so post() is not held up by a slow piece.
        lock.unlock();
        work();
        lock.lock();
        ++done_;
        changed_.notify_all();
    }
}

}  // namespace quor_core
