// The asynchronous foundations of quor-core on Boost.Asio with C++20
// coroutines: the runtime (worker threads plus a separate pool for blocking
// work), a latest-value channel (Watch), a wake-up that is not stored
// (Notify) and an asynchronous mutex (AsyncMutex). Every wait honours Asio
// cancellation, so racing it with `||` really abandons it. All types are
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quor_core::rt {

namespace asio = boost::asio;

// Waiters woken all at once; the building block of Notify and Watch.
// wait() completes at once when ready() holds (checked under the list's lock,
// so a wake between the check and the wait cannot be missed); otherwise at
// the next wake_all(). A cancelled wait leaves the list and throws
// operation_aborted.
class WaitList {
public:
    WaitList();
    ~WaitList();
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    asio::awaitable<void> wait(std::function<bool()> ready = {});
    void wake_all();
    std::size_t waiting() const;  // tasks currently waiting (tests)

private:
    struct State;
    std::shared_ptr<State> s_;
};

// A wake-up: notify_waiters() wakes the tasks waiting at that moment and is
// otherwise lost.
class Notify {
public:
    asio::awaitable<void> wait() { return list_.wait(); }
    void notify_waiters() { list_.wake_all(); }
    std::size_t waiting() const { return list_.waiting(); }

private:
    WaitList list_;
};

// A latest-value channel: the sender replaces the value and wakes every
// receiver; a receiver sees only the newest value.
template <typename T>
class Watch {
    struct Shared {
        mutable std::mutex mu;
        T value;
        std::atomic<std::uint64_t> version{0};
        WaitList waiters;
        explicit Shared(T v) : value(std::move(v)) {}
    };

public:
    class Receiver {
    public:
        // Completes once a value newer than the last one seen was sent, and
        // marks the newest as seen.
        asio::awaitable<void> changed() {
            auto s = s_;
            const auto seen = seen_;
            // Named first: g++ 12 destroys a callable built inside a co_await
            // expression twice when the wait ends by cancellation.
            std::function<bool()> ready = [s, seen] { return s->version.load() != seen; };
            co_await s->waiters.wait(ready);
            seen_ = s->version.load();
        }
        T borrow() const {
            std::lock_guard lock(s_->mu);
            return s_->value;
        }
        // The newest value, marked as seen.
        T borrow_and_update() {
            std::lock_guard lock(s_->mu);
            seen_ = s_->version.load();
            return s_->value;
        }
        bool has_changed() const { return s_->version.load() != seen_; }

    private:
        friend class Watch;
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)), seen_(s_->version.load()) {}
        std::shared_ptr<Shared> s_;
        std::uint64_t seen_;
    };

    explicit Watch(T initial) : s_(std::make_shared<Shared>(std::move(initial))) {}

    void send(T v) {
        {
            std::lock_guard lock(s_->mu);
            s_->value = std::move(v);
            s_->version.fetch_add(1);
        }
        s_->waiters.wake_all();
    }
    // Applies f to the value in place; wakes receivers only when f returns true.
    template <typename F>
    bool send_if_modified(F f) {
        bool changed = false;
        {
            std::lock_guard lock(s_->mu);
            changed = f(s_->value);
            if (changed) s_->version.fetch_add(1);
        }
        if (changed) s_->waiters.wake_all();
        return changed;
    }
    T borrow() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }
    // A receiver that counts the current value as seen.
    Receiver subscribe() const { return Receiver(s_); }

private:
    std::shared_ptr<Shared> s_;
};

// An asynchronous mutex handed to waiters in arrival order. A cancelled
// lock() leaves the queue without taking the lock.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept;
        ~Guard();
        bool owns() const { return m_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    std::size_t waiting() const;  // tests

private:
    void unlock();
    struct State;
    std::shared_ptr<State> s_;
};

// The runtime: an I/O context run by `workers` threads and a pool of
// `blocking` threads for work that blocks.
class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const;

    // Runs main on the workers until it finishes and returns its value
    // (std::nullopt when it ended by an exception). Other tasks still
    // spawned are left where they are.
    std::optional<int> run(asio::awaitable<int> main);

    // Runs work on a blocking thread and resumes the caller on its own
    // executor afterwards.
    asio::awaitable<void> on_blocking_pool(std::function<void()> work);

    template <typename F>
    asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            co_await on_blocking_pool(std::move(f));
        } else {
            std::optional<R> out;
            std::function<void()> work = [&] { out.emplace(f()); };
            co_await on_blocking_pool(work);
            co_return std::move(*out);
        }
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Waits for d on the current executor (cancellable).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace quor_core::rt
