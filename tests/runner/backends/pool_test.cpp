// The worker pool: every task runs exactly once whatever the split, regions
// really run side by side on the threads asked for, a region started inside a
// task stays on its thread, threads started elsewhere may start regions at the
// same time, and idle workers sleep.
#include "runner/backends/pool.h"
#include "tests/runner/data_limit.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits for `count` threads to arrive; false if they do not within a generous
// limit (so a broken pool fails the test instead of hanging it).
bool meet(std::atomic<int>& arrived, int count) {
    arrived.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

class Pool : public ::testing::Test {
protected:
    void TearDown() override { tensor::set_threads(saved_); }
    int saved_ = tensor::threads();
};

TEST_F(Pool, EveryTaskRunsExactlyOnce) {
    struct Case {
        std::size_t tasks;
        int threads;
        int max_threads;
    };
    const Case cases[] = {
        {0, 4, 4},     {1, 4, 4},      {3, 8, 8},      {8, 8, 8},        {9, 8, 8},     {17, 2, 2},
        {5, 1, 1},     {1000, 3, 3},   {1000, 8, 2},   {100000, 8, 8},   {65536, 16, 16}, {4099, 5, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tasks) + " tasks, " + std::to_string(c.threads) + " threads, cap " +
                     std::to_string(c.max_threads));
        tensor::set_threads(c.threads);
        const int expected = tensor::region_threads(c.tasks, c.max_threads);
        EXPECT_LE(expected, std::min(c.threads, c.max_threads));
        for (int round = 0; round < 20; ++round) {
            std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[c.tasks + 1]());
            std::atomic<int> bad_index{0};
            tensor::parallel_for(c.tasks, c.max_threads, [&](std::size_t i) {
                runs[i].fetch_add(1);
                const int at = tensor::thread_index();
                if (at < 0 || at >= expected) bad_index.fetch_add(1);
            });
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < c.tasks; ++i) wrong += runs[i].load() != 1;
            ASSERT_EQ(wrong, 0u) << "round " << round;
            ASSERT_EQ(bad_index.load(), 0) << "round " << round;
        }
    }
}

// As many tasks as threads, each waiting for all the others: this passes only
// if the region really runs on that many threads at once, each in its own place.
TEST_F(Pool, RunsOnTheThreadsAskedFor) {
    for (int n : {2, 3, 8, 12}) {
        SCOPED_TRACE(std::to_string(n) + " threads");
        tensor::set_threads(n);
        EXPECT_EQ(tensor::threads(), n);
        std::atomic<int> arrived{0};
        std::vector<std::atomic<int>> at_index(static_cast<std::size_t>(n));
        std::atomic<int> missed{0};
        tensor::parallel_for(static_cast<std::size_t>(n), n, [&](std::size_t) {
            at_index[static_cast<std::size_t>(tensor::thread_index())].fetch_add(1);
            if (!meet(arrived, n)) missed.fetch_add(1);
        });
        EXPECT_EQ(missed.load(), 0);
        for (auto& a : at_index) EXPECT_EQ(a.load(), 1);
    }
}

TEST_F(Pool, RegionInsideATaskRunsOnItsThread) {
    tensor::set_threads(4);
    std::atomic<int> moved{0}, out_of_order{0}, not_alone{0}, index_lost{0};
    std::atomic<int> inner_runs{0};
    tensor::parallel_for(16, 4, [&](std::size_t) {
        const auto me = std::this_thread::get_id();
        const int outer = tensor::thread_index();
        if (tensor::region_threads(100, 4) != 1) not_alone.fetch_add(1);
        std::size_t expected_next = 0;
        tensor::parallel_for(100, 4, [&](std::size_t i) {
            if (std::this_thread::get_id() != me) moved.fetch_add(1);
            if (tensor::thread_index() != 0) moved.fetch_add(1);
            if (i != expected_next++) out_of_order.fetch_add(1);
            inner_runs.fetch_add(1);
        });
        if (tensor::thread_index() != outer) index_lost.fetch_add(1);
    });
    EXPECT_EQ(inner_runs.load(), 1600);
    EXPECT_EQ(moved.load(), 0);
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(not_alone.load(), 0);
    EXPECT_EQ(index_lost.load(), 0);
}

// Threads of the program's own (not the pool's) start regions at the same
// time: each region still runs every task once, whoever gets the workers.
TEST_F(Pool, RegionsFromSeveralThreadsAtOnce) {
    tensor::set_threads(4);
    constexpr std::size_t tasks = 777;
    std::atomic<int> wrong{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                std::vector<int> runs(tasks, 0);  // one writer per element
                tensor::parallel_for(tasks, 4, [&](std::size_t i) { ++runs[i]; });
                for (int r : runs) wrong.fetch_add(r != 1);
            }
        });
    }
    for (auto& s : starters) s.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The scheduling state of each of this process's threads but the calling one.
std::vector<char> other_thread_states() {
    std::vector<char> states;
    const std::string self = std::to_string(::gettid());
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return states;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == self) continue;
        std::ifstream stat("/proc/self/task/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size()) states.push_back(line[paren + 2]);
    }
    ::closedir(dir);
    return states;
}

TEST_F(Pool, IdleWorkersSleep) {
    tensor::set_threads(6);
    std::atomic<int> arrived{0};
    tensor::parallel_for(6, 6, [&](std::size_t) { meet(arrived, 6); });
    ASSERT_GE(other_thread_states().size(), 5u);
    // Shortly after the region every worker is asleep (S), not running (R).
    std::vector<char> states;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        states = other_thread_states();
        if (std::count(states.begin(), states.end(), 'R') == 0) break;
        if (std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(std::string(states.begin(), states.end()).find('R'), std::string::npos)
        << "thread states: " << std::string(states.begin(), states.end());
}

// A task that throws, on whichever thread it runs and however deep in nested
// regions, reaches the caller of the region; the pool then runs the next
// region whole on all its threads.
TEST_F(Pool, ExceptionOfATaskReachesTheCallerOfTheRegion) {
    constexpr int n = 4;
    tensor::set_threads(n);
    struct Case {
        const char* name;
        int thrower;  // the thread index whose task throws
        bool nested;  // thrown inside a region the task starts
    };
    const Case cases[] = {
        {"worker", 1, false}, {"last worker", n - 1, false}, {"starter", 0, false}, {"nested on a worker", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> arrived{0};
        std::string caught;
        try {
            tensor::parallel_for(n, n, [&](std::size_t) {
                if (!meet(arrived, n)) return;  // every thread holds one task
                if (tensor::thread_index() != c.thrower) return;
                if (!c.nested) throw std::runtime_error(c.name);
                tensor::parallel_for(3, n, [&](std::size_t i) {
                    if (i == 1) throw std::runtime_error(c.name);
                });
            });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, c.name);
        EXPECT_EQ(tensor::thread_index(), 0);
        EXPECT_EQ(tensor::region_threads(100, n), n);
        std::atomic<int> after{0};
        std::vector<std::atomic<int>> at_index(n);
        tensor::parallel_for(n, n, [&](std::size_t) {
            at_index[static_cast<std::size_t>(tensor::thread_index())].fetch_add(1);
            meet(after, n);
        });
        for (auto& a : at_index) EXPECT_EQ(a.load(), 1);
    }
}

using test_data_limit::data_in_use;

// Under a data limit, an allocation that fails on a worker is the caller's
// std::bad_alloc (which the runner answers as out of memory), not the end of
// the process. In a fresh process: workers of the test process would not exist
// in a forked one.
TEST_F(Pool, OutOfMemoryOnAWorkerIsTheCallersBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings do not fit a data limit";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's allocator ends the process when an allocation fails";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        constexpr int n = 4;
        tensor::set_threads(n);
        std::atomic<int> arrived{0};
        tensor::parallel_for(n, n, [&](std::size_t) { meet(arrived, n); });  // the workers exist
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = data_in_use() + (64u << 20);
        if (::setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(2);
        std::atomic<int> met{0};
        try {
            tensor::parallel_for(n, n, [&](std::size_t) {
                if (!meet(met, n) || tensor::thread_index() == 0) return;
                std::vector<char> big(std::size_t{256} << 20, 1);
                if (big[12345] != 1) std::_Exit(3);
            });
        } catch (const std::bad_alloc&) {
            std::_Exit(0);
        }
        std::_Exit(4);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace

// A phased region: every call of a phase runs once, after its phase's after
// and before its own; each after sees all its phase's calls. The values
// written in after are plain (not atomic) ints read by the next phase's
// calls, so a missing ordering is also a data race for the thread sanitizer.
TEST_F(Pool, PhasesRunInOrderEachCallOnce) {
    struct Case {
        std::vector<std::size_t> tasks;  // per phase
        int threads;
    };
    const Case cases[] = {
        {{1}, 4},
        {{8, 8, 16, 8, 8, 16}, 8},
        {{0, 3, 0, 0, 5}, 3},
        {{100, 1, 100, 1}, 2},
        {std::vector<std::size_t>(500, 7), 6},
        {{2, 2, 2}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tasks.size()) + " phases, " + std::to_string(c.threads) + " threads");
        tensor::set_threads(c.threads);
        for (int round = 0; round < 10; ++round) {
            const std::size_t phases = c.tasks.size();
            std::vector<int> opened(phases + 1, 0);  // opened[p]: written by after(p - 1)
            opened[0] = 1;
            std::vector<std::vector<int>> seen(phases);  // seen[p][i]: written by call (p, i)
            for (std::size_t p = 0; p < phases; ++p) seen[p].assign(c.tasks[p], 0);
            std::atomic<int> early{0}, late{0};
            std::vector<int> afters(phases, 0);
            tensor::parallel_phases(
                phases, c.threads, [&](std::size_t p) { return c.tasks[p]; },
                [&](std::size_t p, std::size_t i) {
                    if (opened[p] != 1) early.fetch_add(1);
                    if (opened[p + 1] != 0) late.fetch_add(1);
                    ++seen[p][i];
                },
                [&](std::size_t p) {
                    ++afters[p];
                    for (int s : seen[p]) EXPECT_EQ(s, 1) << "phase " << p;
                    opened[p + 1] = 1;
                });
            ASSERT_EQ(early.load(), 0) << "round " << round;
            ASSERT_EQ(late.load(), 0) << "round " << round;
            for (std::size_t p = 0; p < phases; ++p) ASSERT_EQ(afters[p], 1) << "phase " << p;
        }
    }
}

// The team a phased region asks for may not come: inside a task it runs on its
// thread, and while another thread's region holds the workers it runs alone.
// Either way it finishes, every call once.
TEST_F(Pool, PhasesFinishOnFewerThreadsThanAskedFor) {
    tensor::set_threads(4);
    const auto count_calls = [] {
        std::atomic<int> calls{0};
        int afters = 0;
        tensor::parallel_phases(
            5, 4, [](std::size_t) { return std::size_t{6}; }, [&](std::size_t, std::size_t) { calls.fetch_add(1); },
            [&](std::size_t) { ++afters; });
        return calls.load() * 100 + afters;
    };
    std::atomic<int> nested{0};
    tensor::parallel_for(4, 4, [&](std::size_t) { nested.fetch_add(count_calls()); });
    EXPECT_EQ(nested.load(), 4 * 3005);

    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        tensor::parallel_for(1000, 4, [&](std::size_t i) {
            if (i != 0) return;
            holding.store(true);
            while (!release.load()) std::this_thread::yield();
        });
    });
    while (!holding.load()) std::this_thread::yield();
    EXPECT_EQ(count_calls(), 3005);
    release.store(true);
    holder.join();
}

// A call that throws ends the phased region: no later call or after runs, the
// first exception reaches the caller, and the pool runs the next region whole.
TEST_F(Pool, ExceptionOfAPhaseReachesTheCaller) {
    constexpr int n = 4;
    tensor::set_threads(n);
    for (const bool in_after : {false, true}) {
        SCOPED_TRACE(in_after ? "thrown by an after" : "thrown by a call");
        std::atomic<int> later{0};
        std::string caught;
        try {
            tensor::parallel_phases(
                6, n, [](std::size_t) { return std::size_t{8}; },
                [&](std::size_t p, std::size_t i) {
                    if (p > 2) later.fetch_add(1);
                    if (!in_after && p == 2 && i == 5) throw std::runtime_error("call");
                },
                [&](std::size_t p) {
                    if (p > 2) later.fetch_add(1);
                    if (in_after && p == 2) throw std::runtime_error("after");
                });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, in_after ? "after" : "call");
        EXPECT_EQ(later.load(), 0);
        std::atomic<int> arrived{0}, missed{0};
        tensor::parallel_for(n, n, [&](std::size_t) {
            if (!meet(arrived, n)) missed.fetch_add(1);
        });
        EXPECT_EQ(missed.load(), 0);
    }
}

// Chains: every call runs once, and a chain's calls run in step order, each
// after the one before has returned. The chain's progress is a plain int that
// the calls read and write, so a missing ordering is also a data race for the
// thread sanitizer. Chain 0 is slow, so that the others' next steps wait for it.
TEST_F(Pool, ChainsRunEachChainInStepOrder) {
    struct Case {
        std::size_t chains, steps;
        int threads;
    };
    const Case cases[] = {{1, 5, 4}, {3, 40, 8}, {16, 12, 4}, {100, 3, 2}, {7, 50, 6}, {5, 5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.chains) + " chains of " + std::to_string(c.steps) + ", " +
                     std::to_string(c.threads) + " threads");
        tensor::set_threads(c.threads);
        std::vector<int> progress(c.chains, 0);
        std::atomic<int> calls{0}, out_of_order{0};
        tensor::parallel_chains(c.chains, c.steps, c.threads, [&](std::size_t step, std::size_t chain) {
            if (progress[chain] != static_cast<int>(step)) out_of_order.fetch_add(1);
            if (chain == 0) {
                volatile int spin = 0;
                for (int i = 0; i < 20000; ++i) spin = spin + 1;
            }
            ++progress[chain];
            calls.fetch_add(1);
        });
        EXPECT_EQ(out_of_order.load(), 0);
        EXPECT_EQ(calls.load(), static_cast<int>(c.chains * c.steps));
        for (int p : progress) EXPECT_EQ(p, static_cast<int>(c.steps));
    }
}

// A region of one chain runs on the calling thread outside any region, so its
// calls may start regions of their own on every thread; chains side by side
// run their calls as tasks, whose regions stay on their threads.
TEST_F(Pool, OneChainLeavesTheThreadsToItsCalls) {
    tensor::set_threads(4);
    std::atomic<int> widest{0};
    auto record = [&](std::size_t, std::size_t) {
        int w = tensor::region_threads(64, 4), seen = widest.load();
        while (w > seen && !widest.compare_exchange_weak(seen, w)) {
        }
    };
    tensor::parallel_chains(1, 3, 4, record);
    EXPECT_EQ(widest.exchange(0), 4);
    tensor::parallel_chains(4, 3, 4, record);
    EXPECT_EQ(widest.load(), 1);
}

// A call that throws ends the region: the calls waiting for its chain are
// released without running, the exception reaches the caller, and the pool
// runs the next region whole.
TEST_F(Pool, ExceptionOfAChainReachesTheCaller) {
    constexpr int n = 4;
    tensor::set_threads(n);
    std::atomic<int> after_failure{0};
    std::string caught;
    try {
        tensor::parallel_chains(3, 20, n, [&](std::size_t step, std::size_t chain) {
            if (chain == 1 && step > 5) after_failure.fetch_add(1);
            if (chain == 1 && step == 5) {
                // Meanwhile the other threads come to chain 1's next step and wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                throw std::runtime_error("step 5");
            }
        });
    } catch (const std::runtime_error& e) {
        caught = e.what();
    }
    EXPECT_EQ(caught, "step 5");
    EXPECT_EQ(after_failure.load(), 0);
    std::atomic<int> arrived{0}, missed{0};
    tensor::parallel_for(n, n, [&](std::size_t) {
        if (!meet(arrived, n)) missed.fetch_add(1);
    });
    EXPECT_EQ(missed.load(), 0);
}
