#include "core/runtime.h"
#include "core/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace quor_core::rt {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Lets other tasks run once.
asio::awaitable<void> yield() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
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
        auto sender = [&]() -> asio::awaitable<void> {
            const auto one_waits = [&] { return n.waiting() == 1; };
            co_await until(one_waits);
            w.send(1);
        };
        spawn(ex, sender(), asio::detached);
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
        auto waiter = [&]() -> asio::awaitable<void> {
            co_await n.wait();
            ++woken;
        };
        for (int i = 0; i < 3; ++i) spawn(ex, waiter(), asio::detached);
        const auto three_wait = [&] { return n.waiting() == 3; };
        co_await until(three_wait);
        n.notify_waiters();
        const auto three_woken = [&] { return woken == 3; };
        co_await until(three_woken);
        co_return woken;
    }()), 3);
}

TEST(Runtime, WaitUntilChecksTheConditionFirstAndAfterEachWake) {
    EXPECT_EQ(run([]() -> asio::awaitable<int> {
        Notify n;
        int value = 2;
        const auto positive = [&] { return value > 0; };
        co_await n.wait_until(positive);  // already true: no wake needed
        value = 0;
        auto ex = co_await asio::this_coro::executor;
        auto changer = [&]() -> asio::awaitable<void> {
            const auto one_waits = [&] { return n.waiting() == 1; };
            co_await until(one_waits);
            n.notify_waiters();  // condition still false: the waiter waits on
            co_await until(one_waits);
            value = 5;
            n.notify_waiters();
        };
        spawn(ex, changer(), asio::detached);
        co_await n.wait_until(positive);
        co_return value;
    }()), 5);
}

TEST(Runtime, AsyncMutexOrderAndCancellation) {
    EXPECT_EQ(run([]() -> asio::awaitable<int> {
        AsyncMutex m;
        auto held = co_await m.lock();
        Notify stop;
        auto ex = co_await asio::this_coro::executor;
        // A lock() raced with a wake-up: the wake-up wins, the lock is not taken.
        auto stopper = [&]() -> asio::awaitable<void> {
            const auto both_wait = [&] { return stop.waiting() == 1 && m.waiting() == 1; };
            co_await until(both_wait);
            stop.notify_waiters();
        };
        spawn(ex, stopper(), asio::detached);
        auto r = co_await (m.lock() || stop.wait());
        EXPECT_EQ(r.index(), 1u);
        EXPECT_EQ(m.waiting(), 0u);
        // Two waiters get the lock in arrival order.
        std::vector<int> order;
        auto locker = [&](int i) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            order.push_back(i);
        };
        for (int i = 1; i <= 2; ++i) {
            spawn(ex, locker(i), asio::detached);
            const auto queued = [&] { return m.waiting() == static_cast<std::size_t>(i); };
            co_await until(queued);
        }
        held = AsyncMutex::Guard();
        const auto both_ran = [&] { return order.size() == 2; };
        co_await until(both_ran);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        const auto free = [&] { return m.try_lock().has_value(); };
        co_await until(free);
        co_return 0;
    }()), 0);
}

TEST(Runtime, BlockingPoolReturnsToTheCaller) {
    Runtime rt(2, 1);
    const auto main_thread = std::this_thread::get_id();
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
        std::thread::id pool_thread;
        const auto where = [&] { pool_thread = std::this_thread::get_id(); return 41; };
        const int v = co_await blocking(where);
        EXPECT_NE(pool_thread, main_thread);
        const auto fails = [] { throw std::runtime_error("disk gone"); };
        try {
            co_await blocking(fails);
            ADD_FAILURE() << "the work's exception was lost";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "disk gone");
        }
        co_return v + 1;
    }()), 42);
}

// Steps that wait for a disk fill the blocking threads, never the one
// worker: the other tasks go on meanwhile, and a step beyond the blocking
// threads' count waits for a free one.
TEST(Runtime, BlockedStepsLeaveTheWorkerToTheOtherTasks) {
    Runtime rt(1, 2);
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    auto entered = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto ended = std::make_shared<std::atomic<int>>(0);
        const auto held_step = [opened, entered] {
            ++*entered;
            opened.wait();
        };
        auto step = [&](auto work) -> asio::awaitable<void> {
            co_await blocking(work);
            ++*ended;
        };
        for (int i = 0; i < 3; ++i) spawn(ex, step(held_step), asio::detached);
        const auto two_held = [&] { return entered->load() == 2; };
        co_await until(two_held);
        // The worker still runs timers and tasks.
        for (int i = 0; i < 5; ++i) co_await sleep_for(1ms);
        EXPECT_EQ(entered->load(), 2);  // the third waits for a blocking thread
        EXPECT_EQ(ended->load(), 0);
        gate->set_value();
        const auto all_ended = [&] { return ended->load() == 3; };
        co_await until(all_ended);
        co_return 0;
    }()), 0);
}

// A task on another execution context (a plain pool) gets blocking threads
// of that context.
TEST(Runtime, BlockingOnAPlainPool) {
    asio::thread_pool pool(1);
    auto task = []() -> asio::awaitable<std::thread::id> {
        const auto where = [] { return std::this_thread::get_id(); };
        co_return co_await blocking(where);
    };
    auto got = asio::co_spawn(pool, task(), asio::use_future);
    EXPECT_NE(got.get(), std::this_thread::get_id());
    pool.join();
}

TEST(Runtime, CancelledBlockingWaitReturnsWhileTheWorkRunsOn) {
    Runtime rt(2, 1);
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
        Notify stop;
        auto ex = co_await asio::this_coro::executor;
        auto stopper = [&]() -> asio::awaitable<void> {
            const auto waits = [&] { return stop.waiting() == 1; };
            co_await until(waits);
            stop.notify_waiters();
        };
        spawn(ex, stopper(), asio::detached);
        // The work owns what it uses: it outlives this wait.
        const auto work = [opened, finished] {
            opened.wait();
            finished->store(true);
            return 7;
        };
        auto r = co_await (blocking(work) || stop.wait());
        EXPECT_EQ(r.index(), 1u);
        EXPECT_FALSE(finished->load());  // still held at the gate
        gate->set_value();
        const auto done = [&] { return finished->load(); };
        co_await until(done);
        co_return 0;
    }()), 0);
}

TEST(Runtime, ChildrenRunBesideTheirParent) {
    // The parent holds its worker thread until the child has run, whether
    // the child was spawned from the runtime's executor or from the parent's
    // own: either way it gets the second worker.
    Runtime rt(2, 1);
    std::atomic<bool> beside{false};
    std::atomic<bool> from_own{false};
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
        auto own = co_await asio::this_coro::executor;
        auto child = [](std::atomic<bool>& ran) -> asio::awaitable<void> {
            ran = true;
            co_return;
        };
        const auto hold_until = [](std::atomic<bool>& ran) {
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            while (!ran && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        };
        spawn(rt.executor(), child(beside), asio::detached);
        hold_until(beside);
        EXPECT_TRUE(beside.load());
        spawn(own, child(from_own), asio::detached);
        hold_until(from_own);
        EXPECT_TRUE(from_own.load());
        co_return 0;
    }()), 0);
}

TEST(Runtime, ATaskThatBlocksHoldsUpNoOtherTask) {
    // Two tasks started by one parent: the first blocks its thread until the
    // second has run. On one strand they would wait for each other for ever.
    Runtime rt(3, 1);
    auto released = std::make_shared<std::promise<void>>();
    // 0 while blocked, 1 once released, 2 when the release never came.
    auto outcome = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
        auto own = co_await asio::this_coro::executor;
        auto blocker = [](std::shared_future<void> gate, std::shared_ptr<std::atomic<int>> out) -> asio::awaitable<void> {
            *out = gate.wait_for(60s) == std::future_status::ready ? 1 : 2;
            co_return;
        };
        auto releaser = [](std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
            p->set_value();
            co_return;
        };
        spawn(own, blocker(released->get_future().share(), outcome), asio::detached);
        spawn(own, releaser(released), asio::detached);
        const auto ended = [&] { return outcome->load() != 0; };
        co_await until(ended);
        co_return 0;
    }()), 0);
    EXPECT_EQ(outcome->load(), 1);
}

// A coroutine awaited on another strand: its value, its exception, and a
// cancellation of the waiter that reaches it there. The waiter resumes only
// once the operation has ended.
TEST(Runtime, AwaitOnCarriesValueExceptionAndCancellation) {
    Runtime rt(2, 1);
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
        auto other = fresh_strand(rt.executor());
        auto value = [](asio::any_io_executor on) -> asio::awaitable<int> {
            const bool there = on.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
            co_return there ? 7 : -1;
        };
        EXPECT_EQ(co_await await_on(other, value(other)), 7);
        // Either kind of strand callers hold (a task's own, the engine
        // connection's) is used as it is: the operation runs on that strand.
        auto executor = []() -> asio::awaitable<asio::any_io_executor> {
            co_return co_await asio::this_coro::executor;
        };
        const asio::any_io_executor strands[] = {other, asio::make_strand(rt.executor())};
        for (const auto& strand : strands) EXPECT_TRUE(co_await await_on(strand, executor()) == strand);

        auto failing = []() -> asio::awaitable<void> {
            throw std::runtime_error("op failed");
            co_return;
        };
        try {
            co_await await_on(other, failing());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "op failed");
        }

        auto ended = std::make_shared<std::atomic<int>>(0);  // 1: cancelled, 2: ran out
        auto long_wait = [](std::shared_ptr<std::atomic<int>> out) -> asio::awaitable<void> {
            try {
                co_await sleep_for(60s);
                *out = 2;
            } catch (const boost::system::system_error&) {
                *out = 1;
                throw;
            }
        };
        auto raced = co_await (await_on(other, long_wait(ended)) || sleep_for(1ms));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_EQ(ended->load(), 1);  // already at the waiter's resumption
        co_return 0;
    }()), 0);
}

// Short operations for a waiter to await: one turn through the executor's
// queue, or a timer's wait, whose cancellation handler belongs to the timer
// and goes with it as the wait ends.
asio::awaitable<int> one_turn() {
    co_await yield();
    co_return 1;
}
asio::awaitable<int> zero_sleep() {
    co_await sleep_for(0ms);
    co_return 1;
}

// A cancellation that meets the awaited operation's end: waiters on their
// own strands await short operations of each kind in a loop, and each is
// cancelled while it does. The operations run on where(ex): a strand of
// their own beside the waiter's, or the runtime's bare executor (four
// threads), which await_on must make safe itself. Under the sanitizers, any
// touch of freed memory or unguarded state on either side shows.
void cancelled_waits_meet_their_operations_end(asio::any_io_executor (*where)(const asio::any_io_executor&)) {
    for (auto* op : {one_turn, zero_sleep}) {
        SCOPED_TRACE(op == one_turn ? "one_turn" : "zero_sleep");
        constexpr int waiters = 2'000;
        Runtime rt(4, 1);
        std::atomic<int> ended{0};
        std::atomic<int> values{0};
        Notify all_ended;
        EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
            auto ex = rt.executor();
            auto waiter = [&](asio::any_io_executor other, std::shared_ptr<std::atomic<int>> turns)
                -> asio::awaitable<void> {
                for (;;) {
                    values += co_await await_on(other, op());
                    ++*turns;
                }
            };
            auto done = [&](std::exception_ptr) {
                ++ended;
                all_ended.notify_waiters();
            };
            for (int i = 0; i < waiters; ++i) {
                auto turns = std::make_shared<std::atomic<int>>(0);
                const auto task = spawn_cancellable(ex, waiter(where(ex), turns), done);
                // Cancelled after a few turns, at whatever point the turn is.
                const auto going = [turns, i] { return turns->load() > i % 3; };
                co_await until(going);
                task.cancel();
            }
            const auto everyone = [&] { return ended.load() == waiters; };
            co_await all_ended.wait_until(everyone);
            co_return 0;
        }()), 0);
        EXPECT_GE(values.load(), waiters);
    }
}

// Work posted from several threads runs on the background's own thread, in
// the order each thread posted it; a piece that waits holds up none of the
// posters; drain() waits for what was posted before it, and the end of the
// object for everything still queued.
TEST(Runtime, BackgroundRunsPostedWorkInOrderOnItsOwnThread) {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
    std::map<int, std::vector<int>> seen;  // poster -> pieces in the order they ran
    std::atomic<int> ran{0};
    std::set<std::thread::id> ran_on;
    {
        Background bg;
        bg.post([&] {  // a disk that stops
            std::unique_lock lock(mu);
            opened.wait(lock, [&] { return open; });
        });
        std::vector<std::thread> posters;
        for (int p = 0; p < 4; ++p) {
            posters.emplace_back([&, p] {
                for (int i = 0; i < 200; ++i) {
                    bg.post([&, p, i] {
                        std::lock_guard lock(mu);
                        seen[p].push_back(i);
                        ran_on.insert(std::this_thread::get_id());
                        ++ran;
                    });
                }
            });
        }
        for (auto& t : posters) t.join();  // every post returned while the first piece waits
        EXPECT_EQ(ran.load(), 0);
        {
            std::lock_guard lock(mu);
            open = true;
        }
        opened.notify_all();
        bg.drain();
        EXPECT_EQ(ran.load(), 800);
        for (int i = 0; i < 50; ++i) bg.post([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 850);  // run by the end of the object
    ASSERT_EQ(ran_on.size(), 1u);
    EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());
    for (const auto& [poster, order] : seen) {
        SCOPED_TRACE(poster);
        ASSERT_EQ(order.size(), 200u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(RuntimeStress, ACancelledWaitMeetsTheEndOfTheOperationOnAnotherStrand) {
    cancelled_waits_meet_their_operations_end(fresh_strand);
}

TEST(RuntimeStress, ACancelledWaitMeetsTheEndOfTheOperationOnABareExecutor) {
    const auto bare = [](const asio::any_io_executor& ex) { return ex; };
    cancelled_waits_meet_their_operations_end(bare);
}

// ---- Every primitive raced with `||` by many tasks on several threads.

struct Arena {
    explicit Arena(Runtime& r) : rt(r) {}
    Runtime& rt;
    AsyncMutex m;
    int holders = 0;         // guarded by m
    long lock_wins = 0;      // guarded by m
    Notify n;
    Watch<int> w{0};
    std::atomic<int> turn{0};  // ping-pong over Notify::wait_until
    Notify turned;
};

asio::awaitable<long> racer(Arena& a, int rounds) {
    long mine = 0;
    auto rx = a.w.subscribe();
    const auto work = [] { return 1; };
    for (int i = 0; i < rounds; ++i) {
        auto locked = co_await (a.m.lock() || sleep_for(0ms));
        if (locked.index() == 0) {
            auto guard = std::move(std::get<0>(locked));
            EXPECT_EQ(a.holders++, 0);
            co_await yield();
            --a.holders;
            ++a.lock_wins;
            ++mine;
        }
        a.n.notify_waiters();
        std::ignore = co_await (a.n.wait() || sleep_for(0ms));  // either may win
        a.w.send(i);
        std::ignore = co_await (rx.changed() || sleep_for(0ms));
        std::ignore = co_await (blocking(work) || sleep_for(0ms));
        std::ignore = co_await (sleep_for(0ms) || sleep_for(0ms));
    }
    co_return mine;
}

// Hands the turn back and forth: a wake lost between a check and its wait
// would stop both sides for good.
asio::awaitable<long> ping_pong(Arena& a, int side, int rounds) {
    const auto mine = [&] { return a.turn.load() == side; };
    for (int i = 0; i < rounds; ++i) {
        co_await a.turned.wait_until(mine);
        a.turn.store(1 - side);
        a.turned.notify_waiters();
    }
    co_return 0;
}

TEST(RuntimeStress, EveryPrimitiveRacedOnManyThreads) {
    constexpr int tasks = 16;
    constexpr int rounds = 300;
    Runtime rt(8, 4);
    Arena a(rt);
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    std::atomic<long> wins{0};
    Notify all_done;
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<int> {
        // From the runtime's executor: the racers run in parallel.
        auto ex = rt.executor();
        auto done = [&](std::exception_ptr e, long won) {
            if (e) ++failed;
            wins += won;
            ++finished;
            all_done.notify_waiters();
        };
        for (int t = 0; t < tasks; ++t) spawn(ex, racer(a, rounds), done);
        spawn(ex, ping_pong(a, 0, rounds * 10), done);
        spawn(ex, ping_pong(a, 1, rounds * 10), done);
        const auto everyone = [&] { return finished.load() == tasks + 2; };
        co_await all_done.wait_until(everyone);
        auto guard = co_await a.m.lock();
        EXPECT_EQ(a.lock_wins, wins.load());
        EXPECT_GT(a.lock_wins, 0);
        co_return failed.load();
    }()), 0);
}

}  // namespace
}  // namespace quor_core::rt
