// The asynchronous foundations of quor-core on Boost.Asio with C++20
// coroutines: the runtime (worker threads plus a separate pool for blocking
// work), the one way to start a task (spawn), a latest-value channel (Watch),
// a wake-up that is not stored (Notify) and an asynchronous mutex
// (AsyncMutex). Every wait honours Asio cancellation, so racing it with `||`
// really abandons it. All types are thread-safe.
//
// Disk work reached from a task runs through blocking(), never on a worker
// thread: a write, a flush, a rename, a deletion, a folder's listing or a
// manifest's read can wait for a slow or stopped disk, and the workers (one
// per processor, two on a small laptop) are shared by every task, so a wait
// there would stop the session, the control socket and the governor with
// it. blocking() runs the step on the runtime's blocking threads while the
// task awaits it; a stopped disk then holds those threads and the tasks that
// need the disk, nothing else.
//
// Two rules hold for every coroutine of quor-core:
// - Tasks start only through spawn() or spawn_cancellable() (or
//   Runtime::run), each on a strand of its own beside every other task:
//   Asio's `||` keeps unguarded state and crashes when the branches of one
//   race complete on two threads at once. The branches of one `||` share
//   their task's strand. A coroutine that must run on another task's strand
//   is awaited through await_on(), never through co_spawn directly.
// - No lambda and no braced temporary is written inside a co_await
//   expression: g++ 12 destroys such temporaries twice. Name the callable
//   in a local first, then co_await.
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
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quor_core::rt {

namespace asio = boost::asio;

// A new strand on the threads beneath ex. When ex is another task's
// executor (its strand), the new strand runs beside that one, not inside
// it: a task that waits never holds up the tasks it started or the one that
// started it. Parent and child may run at the same time, so they share only
// what is guarded or handed over through a channel.
asio::any_io_executor fresh_strand(const asio::any_io_executor& ex);

namespace detail {
// Asio may begin a new task on the spawner's thread, inside the spawner's
// own turn; what the task does before it first waits would then hold the
// spawner up. The task's body begins only from the strand's queue.
template <typename T>
asio::awaitable<T> queued(asio::awaitable<T> task) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
    } else {
        co_return co_await std::move(task);
    }
}
}  // namespace detail

namespace detail {
// ex itself when it is a strand, else a new strand on ex (see fresh_strand).
asio::any_io_executor as_strand(const asio::any_io_executor& ex);
// What a waiter shares with the operation it awaits on another strand: the
// signal that carries the waiter's cancellation over, and whether the
// operation has ended. Both are touched on the operation's strand only.
struct Forwarding {
    asio::cancellation_signal signal;
    bool ended = false;
};
// Emits type on f's signal from the strand ex, unless the operation has
// ended by then.
void forward_cancellation(const std::shared_ptr<Forwarding>& f, const asio::any_io_executor& ex,
                          asio::cancellation_type type);
// How a coroutine of value T reports its end.
template <typename T>
struct Ended {
    using type = void(std::exception_ptr, T);
};
template <>
struct Ended<void> {
    using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs op on ex (another task's strand, say) and waits for its value or
// exception. When ex is no strand, op runs on a new strand on ex instead
// (that is op's executor then): op's end and the cancellations forwarded to
// it must never meet on two threads. A cancellation of the waiting task
// reaches op there, and the waiter still resumes only once op has ended, as
// co_await on asio::co_spawn(ex, op, asio::use_awaitable) would. Asio's own
// forwarding in that form (Boost 1.81) hands a raw pointer into the waiter's
// handler to ex, so a cancellation that meets op's completion touches freed
// memory. Here the signal belongs to both sides, and its emit runs on op's
// strand, where it is decided against op's end. Every wait for a coroutine
// on another executor goes through this.
template <typename T>
asio::awaitable<T> await_on(asio::any_io_executor ex, asio::awaitable<T> op) {
    ex = detail::as_strand(ex);
    auto f = std::make_shared<detail::Forwarding>();
    auto init = [&ex, &op, f](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([f, ex](asio::cancellation_type type) { detail::forward_cancellation(f, ex, type); });
        auto waiter = asio::get_associated_executor(handler);
        // Called on ex (it has no executor of its own) as op ends; the
        // waiter resumes on its own executor.
        auto ended = [f, waiter, handler = std::move(handler)](std::exception_ptr e, auto... value) mutable {
            f->ended = true;
            auto resume = [handler = std::move(handler), e, ... value = std::move(value)]() mutable {
                std::move(handler)(e, std::move(value)...);
            };
            asio::post(waiter, std::move(resume));
        };
        asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(f->signal.slot(), std::move(ended)));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::Ended<T>::type>(init, asio::use_awaitable);
}

// Starts task on a strand of its own (see fresh_strand) and reports its end
// to token as asio::co_spawn does: asio::detached to forget it,
// asio::use_awaitable to await it (through await_on), or a handler taking
// (std::exception_ptr) or (std::exception_ptr, T). This is the only way a
// task begins. The task's coroutine must take its parameters by value
// (references dangle once the spawner moves on), and whatever a detached
// task uses must be owned by it or outlive it.
template <typename T, typename Token>
auto spawn(const asio::any_io_executor& ex, asio::awaitable<T> task, Token&& token) {
    if constexpr (std::is_same_v<std::decay_t<Token>, asio::use_awaitable_t<>>) {
        return await_on(fresh_strand(ex), detail::queued(std::move(task)));
    } else {
        return asio::co_spawn(fresh_strand(ex), detail::queued(std::move(task)), std::forward<Token>(token));
    }
}

// A task that its starter may stop: cancel() emits a terminal cancellation
// on the task's own strand (never from the caller's thread, so it cannot race
// the task's `||`). Dropping the handle leaves the task running.
class TaskHandle {
public:
    TaskHandle(asio::any_io_executor strand, std::shared_ptr<asio::cancellation_signal> sig)
        : strand_(std::move(strand)), sig_(std::move(sig)) {}
    void cancel() const;

private:
    asio::any_io_executor strand_;
    std::shared_ptr<asio::cancellation_signal> sig_;
};

// spawn() for a task that may have to be stopped; done as for spawn().
template <typename T, typename Handler>
TaskHandle spawn_cancellable(const asio::any_io_executor& ex, asio::awaitable<T> task, Handler done) {
    auto strand = fresh_strand(ex);
    auto sig = std::make_shared<asio::cancellation_signal>();
    // The task's slot points into the signal: the signal lives until the task ended.
    auto finished = [sig, done = std::move(done)](auto&&... outcome) mutable {
        done(std::forward<decltype(outcome)>(outcome)...);
    };
    asio::co_spawn(strand, detail::queued(std::move(task)),
                   asio::bind_cancellation_slot(sig->slot(), std::move(finished)));
    return TaskHandle(std::move(strand), std::move(sig));
}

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

    // Completes once ready() holds. ready() is evaluated under the waiter
    // list's lock, so a notify_waiters() that follows a change of the
    // condition is never lost between the check and the wait (the notifier
    // changes the condition first, then calls notify_waiters()). ready() is
    // cheap, never blocks and never touches this Notify. It must capture by
    // reference (enforced): it is often written inside the co_await.
    template <typename F>
    asio::awaitable<void> wait_until(F ready) {
        static_assert(std::is_trivially_destructible_v<F>, "capture the condition's state by reference");
        const std::function<bool()> check(ready);
        for (;;) {
            co_await list_.wait(check);
            if (check()) co_return;
        }
    }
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
            const std::function<bool()> newer = [s, seen] { return s->version.load() != seen; };
            co_await s->waiters.wait(newer);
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

// The runtime: an I/O context run by `workers` threads, and `blocking`
// threads beside them for the work that blocking() hands over.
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Waits for d on the current executor (cancellable).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
// One piece of work for the blocking threads, shared by them and the waiter.
struct PoolWork {
    virtual ~PoolWork() = default;
    virtual void run() = 0;
};
template <typename F>
struct Work final : PoolWork {
    using R = std::invoke_result_t<F>;
    explicit Work(F fn) : f(std::move(fn)) {}
    void run() override {
        if constexpr (std::is_void_v<R>) {
            f();
        } else {
            out.emplace(f());
        }
    }
    F f;
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> out;
};
// Runs work on the blocking threads of the awaiting task's execution
// context (the runtime's, or a few made for another context at first use).
asio::awaitable<void> on_blocking_threads(std::shared_ptr<PoolWork> work);
}  // namespace detail

// Runs f() on a blocking thread and resumes the caller on its own executor
// with f's value (or its exception) afterwards: the one way a task does
// what may wait for a disk. Cancelling the wait (losing a `||` race, the
// task's end) resumes the caller at once with operation_aborted while f runs
// on to its end; its value or exception is then dropped. So f owns what it
// uses (captures by value, shared ownership) unless the caller never races
// or cancels the wait.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
    auto work = std::make_shared<detail::Work<F>>(std::move(f));
    std::shared_ptr<detail::PoolWork> base = work;
    co_await detail::on_blocking_threads(std::move(base));
    if constexpr (!std::is_void_v<std::invoke_result_t<F>>) co_return std::move(*work->out);
}

}  // namespace quor_core::rt
