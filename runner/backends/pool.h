// The tensor library's worker threads. parallel_for runs a region of tasks on
// the calling thread and up to threads() − 1 workers, which start at the first
// region that needs them (never before main) and sleep while no region runs.
// Tasks are claimed a few at a time from a shared counter, so a worker that the
// system delays holds up no task it has not started. A region started from
// inside a task, or while another thread's region runs, runs on its own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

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

// ---- implementation --------------------------------------------------------

namespace pool_detail {
// Runs tasks [begin, end) of the callable at f.
using RangeFn = void (*)(void* f, std::size_t begin, std::size_t end);
void run(std::size_t tasks, int max_threads, RangeFn range, void* f);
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

}  // namespace tensor
