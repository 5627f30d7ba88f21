#include "core/runtime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quor_core::rt {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Lets other tasks run once.
asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits (without sleeping) until pred holds.
template <typename P>
asio::awaitable<void> until(P pred) {
    while (!pred()) co_await yield();
}

// One worker thread: the tasks of a test share plain variables.
int run(asio::awaitable<int> body) {
    Runtime rt(1, 1);
    return rt.run(std::move(body)).value_or(-1);
}

TEST(Runtime, WatchKeepsOnlyTheNewest) {
    EXPECT_EQ(run([]() -> asio::awaitable<int> {
        Watch<int> w(1);
        auto rx = w.subscribe();
        EXPECT_FALSE(rx.has_changed());
        w.send(2);
        w.send(3);
        co_await rx.changed();
        EXPECT_EQ(rx.borrow(), 3);
        EXPECT_FALSE(rx.has_changed());
        EXPECT_FALSE(w.send_if_modified([](int& v) { return v == 0; }));
        EXPECT_FALSE(rx.has_changed());
        co_return 0;
    }()), 0);
}

TEST(Runtime, NotifyIsNotStoredAndALosingWaitIsWithdrawn) {
    EXPECT_EQ(run([]() -> asio::awaitable<int> {
        Notify n;
        Watch<int> w(0);
        auto rx = w.subscribe();
        n.notify_waiters();  // nobody waits: lost
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            co_await until([&] { return n.waiting() == 1; });
            w.send(1);
        }, asio::detached);
        auto r = co_await (n.wait() || rx.changed());
        EXPECT_EQ(r.index(), 1u);       // the watch won
        EXPECT_EQ(n.waiting(), 0u);     // the notify wait was cancelled and left the list
        co_return 0;
    }()), 0);
}

TEST(Runtime, NotifyWakesEveryWaiter) {
    EXPECT_EQ(run([]() -> asio::awaitable<int> {
        Notify n;
        int woken = 0;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> { co_await n.wait(); ++woken; }, asio::detached);
        co_await until([&] { return n.waiting() == 3; });
        n.notify_waiters();
        co_await until([&] { return woken == 3; });
        co_return woken;
    }()), 3);
}

TEST(Runtime, AsyncMutexOrderAndCancellation) {
    EXPECT_EQ(run([]() -> asio::awaitable<int> {
        AsyncMutex m;
        auto held = co_await m.lock();
        Notify stop;
        auto ex = co_await asio::this_coro::executor;
        // A lock() raced with a wake-up: the wake-up wins, the lock is not taken.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            co_await until([&] { return stop.waiting() == 1 && m.waiting() == 1; });
            stop.notify_waiters();
        }, asio::detached);
        auto r = co_await (m.lock() || stop.wait());
        EXPECT_EQ(r.index(), 1u);
        EXPECT_EQ(m.waiting(), 0u);
        // Two waiters get the lock in arrival order.
        std::vector<int> order;
        for (int i = 1; i <= 2; ++i) {
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto g = co_await m.lock();
                order.push_back(i);
            }, asio::detached);
            co_await until([&] { return m.waiting() == static_cast<std::size_t>(i); });
        }
        held = AsyncMutex::Guard();
        co_await until([&] { return order.size() == 2; });
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        co_await until([&] { return m.try_lock().has_value(); });
        co_return 0;
    }()), 0);
}

TEST(Runtime, BlockingPoolReturnsToTheCaller) {
    Runtime rt(2, 1);
    const auto main_thread = std::this_thread::get_id();
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
        std::thread::id pool_thread;
        const int v = co_await rt.blocking([&] { pool_thread = std::this_thread::get_id(); return 41; });
        EXPECT_NE(pool_thread, main_thread);
        co_return v + 1;
    }()), 42);
}

}  // namespace
}  // namespace quor_core::rt
