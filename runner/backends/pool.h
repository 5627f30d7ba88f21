// The tensor library's worker threads. parallel_for runs a region of tasks on
// the calling thread and up to threads() − 1 workers, which start at the first
// region that needs them (never before main) and sleep while no region runs.
// Tasks are claimed a few at a time from a shared counter, so a worker that the
// system delays holds up no task it has not started. A region started from
// inside a task, or while another thread's region runs, runs on its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace tensor {

// Threads a region may use, the caller included: the processor count this
// process may run on until set_threads fixes it (the benchmarks use it to give
// every contender the same count). set_threads keeps n within 1..256; call it
// only while no region runs.
int threads();
void set_threads(int n);

// The current thread's place in the region it runs a task of: 0 for the
// thread that started the region (and outside any region), 1 .. n − 1 for the
// n − 1 workers that help; stable for the whole task. Per-thread scratch of a
// region is indexed by it.
int thread_index();

// Threads a region of `tasks` tasks started here with at most max_threads
// threads would use at most: 1 inside a task, never more than tasks or threads().
int region_threads(std::size_t tasks, int max_threads);

// Calls f(i) once for every i in [0, tasks) and returns when all calls have
// returned. With region_threads(tasks, max_threads) == 1 the calls run on this
// thread in order; otherwise in any order on up to that many threads. f may
// start regions of its own (they run on its thread). When a call throws (out
// of memory, say), tasks not yet started are skipped and the first exception
// is rethrown here once every started call has returned, whichever thread
// threw it.
template <typename F>
void parallel_for(std::size_t tasks, int max_threads, F&& f);

// Runs phases 0 .. phases − 1 in order as one region on up to max_threads
// threads: phase p calls f(p, i) for every i in [0, tasks(p)) in any order,
// then after(p) once, on one of the threads; the next phase's calls start only
// once after(p) has returned, so each phase sees what the ones before wrote.
// The threads stay in the region from phase to phase, which makes many short
// phases (a decoder step's blocks) far cheaper than a region each. A phase of
// no tasks still runs its after. A thread waits only for calls other threads
// have already started, so the region finishes on however few threads the pool
// gives it. Exceptions as in parallel_for: once a call throws, the remaining
// calls and afters are skipped and the first exception is rethrown here.
template <typename Tasks, typename F, typename After>
void parallel_phases(std::size_t phases, int max_threads, Tasks&& tasks, F&& f, After&& after);

// Calls f(step, chain) for every step in [0, steps) of every chain in
// [0, chains) on up to max_threads threads: a chain's steps in order, each
// seeing what the one before wrote, and different chains' steps side by side.
// The threads take the calls in step order (every chain's step 0, then every
// chain's step 1, ...) from a shared counter, and a call waits only for its
// chain's previous step, taken `chains` calls before: a thread the system
// delays holds up one call rather than a share of the work fixed in advance.
// When the region would have one thread (one chain, say) the calls run in that
// order on this thread outside any region, so that each may use the threads
// itself. Exceptions as in parallel_for: once a call throws, the calls not
// yet begun are skipped and the first exception is rethrown here.
template <typename F>
void parallel_chains(std::size_t chains, std::size_t steps, int max_threads, F&& f);

// ---- implementation --------------------------------------------------------

namespace pool_detail {
// Runs tasks [begin, end) of the callable at f.
using RangeFn = void (*)(void* f, std::size_t begin, std::size_t end);
void run(std::size_t tasks, int max_threads, RangeFn range, void* f);

// parallel_phases' three callables behind one pointer.
struct PhaseFns {
    std::size_t (*tasks)(void* ctx, std::size_t phase);
    void (*task)(void* ctx, std::size_t phase, std::size_t i);
    void (*after)(void* ctx, std::size_t phase);
    void* ctx;
};
void run_phases(std::size_t phases, int max_threads, const PhaseFns& fns);
}  // namespace pool_detail

template <typename F>
void parallel_for(std::size_t tasks, int max_threads, F&& f) {
    using Fn = std::remove_reference_t<F>;
    pool_detail::RangeFn range = [](void* p, std::size_t begin, std::size_t end) {
        Fn& fn = *static_cast<Fn*>(p);
        for (std::size_t i = begin; i < end; ++i) fn(i);
    };
    pool_detail::run(tasks, max_threads, range, const_cast<void*>(static_cast<const void*>(std::addressof(f))));
}

template <typename Tasks, typename F, typename After>
void parallel_phases(std::size_t phases, int max_threads, Tasks&& tasks, F&& f, After&& after) {
    struct Ctx {
        Tasks& tasks;
        F& f;
        After& after;
    } ctx{tasks, f, after};
    const pool_detail::PhaseFns fns{
        [](void* c, std::size_t p) -> std::size_t { return static_cast<Ctx*>(c)->tasks(p); },
        [](void* c, std::size_t p, std::size_t i) { static_cast<Ctx*>(c)->f(p, i); },
        [](void* c, std::size_t p) { static_cast<Ctx*>(c)->after(p); },
        &ctx,
    };
    pool_detail::run_phases(phases, max_threads, fns);
}

template <typename F>
void parallel_chains(std::size_t chains, std::size_t steps, int max_threads, F&& f) {
    if (chains == 0 || steps == 0) return;
    const int n = region_threads(chains, max_threads);
    if (n <= 1) {
        for (std::size_t step = 0; step < steps; ++step)
            for (std::size_t chain = 0; chain < chains; ++chain) f(step, chain);
        return;
    }
    const std::size_t calls = chains * steps;
    // Steps done per chain; the largest value once a call has failed.
    constexpr std::size_t released = std::numeric_limits<std::size_t>::max();
    std::vector<std::atomic<std::size_t>> done(chains);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    parallel_for(static_cast<std::size_t>(n), n, [&](std::size_t) {
        try {
            for (std::size_t call; (call = next.fetch_add(1, std::memory_order_relaxed)) < calls;) {
                const std::size_t step = call / chains, chain = call % chains;
                for (std::size_t d; (d = done[chain].load(std::memory_order_acquire)) < step;)
                    done[chain].wait(d, std::memory_order_acquire);
                if (failed.load(std::memory_order_acquire)) return;
                f(step, chain);
                // Unless a failure has released the waiters meanwhile.
                std::size_t expected = step;
                done[chain].compare_exchange_strong(expected, step + 1, std::memory_order_release,
                                                    std::memory_order_relaxed);
                done[chain].notify_all();
            }
        } catch (...) {
            // Release every thread waiting for a chain.
            failed.store(true, std::memory_order_release);
            for (auto& d : done) {
                d.store(released, std::memory_order_release);
                d.notify_all();
            }
            throw;
        }
    });
}

}  // namespace tensor
