// The worker pool. One region runs at a time. The thread that starts it
// writes the region's description, publishes a claim word (region number,
// chunk count, next chunk) and posts the region number to the workers it
// wants; everyone, the starter included, then claims chunks from the claim
// word until none is left. A helper reads the description only after it has
// claimed a chunk, and the region cannot end before that chunk is done, so a
// late helper never sees a half-written description; a helper that arrives
// after the last claim simply goes back to waiting.
#include "runner/backends/pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace tensor {
namespace {

constexpr int max_threads_limit = 256;
// Chunks per thread a region is cut into: enough that a thread the system
// delays leaves only a small share behind, few enough that claiming stays cheap.
constexpr std::size_t chunks_per_thread = 8;
// How long an idle worker (or a starter waiting for the last chunk) keeps
// checking before it sleeps. Back-to-back regions (a model's layers) then
// start without a wake-up call, while a pool with nothing to do sleeps
// within microseconds.
constexpr std::chrono::microseconds spin_before_sleep{50};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) { return reinterpret_cast<std::uint32_t*>(&a); }

// Sleeps while word holds expected (returns at once if it does not).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Checks ready() with a pause between checks for at most spin_before_sleep.
template <typename Ready>
bool spin_until(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + spin_before_sleep;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            __builtin_ia32_pause();
        }
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

// The claim word: region number (32 bits), chunk count (16), next chunk (16).
constexpr std::uint64_t claim_word(std::uint32_t region, std::uint64_t chunks, std::uint64_t next) {
    return std::uint64_t{region} << 32 | chunks << 16 | next;
}
constexpr std::uint32_t region_of(std::uint64_t c) { return static_cast<std::uint32_t>(c >> 32); }
constexpr std::uint64_t chunks_of(std::uint64_t c) { return (c >> 16) & 0xffff; }
constexpr std::uint64_t next_of(std::uint64_t c) { return c & 0xffff; }
static_assert(max_threads_limit * chunks_per_thread < 0xffff);

struct alignas(64) Worker {
    // The last region this worker was asked to help with (its futex word).
    std::atomic<std::uint32_t> mailbox{0};
    std::atomic<bool> sleeping{false};
};

struct Pool {
    // The running region's description: written by its starter before the
    // claim word is published, read by helpers only after a claim.
    pool_detail::RangeFn range = nullptr;
    void* f = nullptr;
    std::size_t tasks = 0;
    std::size_t grain = 1;
    std::uint32_t region = 0;  // the starter's counter of regions
    // The running region's first exception; once failed is set, chunks are
    // counted without being run. Both are written before the chunk is counted.
    std::atomic<bool> failed{false};
    std::mutex error_mu;
    std::exception_ptr error;
    alignas(64) std::atomic<std::uint64_t> claim{0};
    // Chunks finished in the running region (the starter's futex word).
    alignas(64) std::atomic<std::uint32_t> done{0};
    std::atomic<bool> starter_sleeping{false};
    // Worker w (1-based) is workers[w - 1]; grown by the region starter only,
    // never shrunk (a worker lives as long as the process).
    std::vector<std::unique_ptr<Worker>> workers;
};

// One region at a time; a thread that finds the pool busy runs its region alone.
constinit std::atomic_flag pool_busy;
// Made by the first region that needs a worker; never freed.
constinit Pool* pool = nullptr;
constinit std::atomic<int> thread_count{0};

thread_local int slot = 0;
thread_local bool in_task = false;

int default_threads() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Claims and runs chunks of region `region` until none is left.
// Returns whether it ran any.
bool help(Pool& p, std::uint32_t region) {
    std::uint64_t c = p.claim.load(std::memory_order_acquire);
    bool ran = false;
    for (;;) {
        if (region_of(c) != region || next_of(c) >= chunks_of(c)) return ran;
        if (!p.claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        ran = true;
        const std::size_t begin = next_of(c) * p.grain;
        if (!p.failed.load(std::memory_order_relaxed)) {
            try {
                p.range(p.f, begin, std::min(p.tasks, begin + p.grain));
            } catch (...) {
                // A worker has nobody to throw to: the region's starter rethrows it.
                std::lock_guard lock(p.error_mu);
                if (!p.error) p.error = std::current_exception();
                p.failed.store(true, std::memory_order_relaxed);
            }
        }
        // The description may be rewritten once the last chunk is counted.
        const std::uint64_t chunks = chunks_of(c);
        if (p.done.fetch_add(1) + 1 == chunks && p.starter_sleeping.load()) futex_wake(p.done);
        c = p.claim.load(std::memory_order_acquire);
    }
}

[[noreturn]] void worker_main(Pool& p, Worker& me, int index) {
    slot = index;
    in_task = true;  // whatever a worker runs is a task: its own regions run inline
    std::uint32_t seen = 0;
    bool helped = true;
    for (;;) {
        // A worker that found its last region all claimed came too late for
        // it: such short regions finish without it, so it sleeps at once
        // rather than spin on a processor others could use.
        if (!(helped && spin_until([&] { return me.mailbox.load(std::memory_order_relaxed) != seen; }))) {
            me.sleeping.store(true);
            while (me.mailbox.load() == seen) futex_wait(me.mailbox, seen);
            me.sleeping.store(false, std::memory_order_relaxed);
        }
        seen = me.mailbox.load(std::memory_order_acquire);
        helped = help(p, seen);
    }
}

// Starts workers up to `wanted` (1-based count); returns how many there are.
std::size_t grow(Pool& p, std::size_t wanted) {
    while (p.workers.size() < wanted) {
        auto w = std::make_unique<Worker>();
        const int index = static_cast<int>(p.workers.size()) + 1;
        try {
            std::thread(worker_main, std::ref(p), std::ref(*w), index).detach();
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the region runs on fewer
        }
        p.workers.push_back(std::move(w));
    }
    return p.workers.size();
}

void run_alone(std::size_t tasks, pool_detail::RangeFn range, void* f) {
    // Restores the thread's place also when a task throws.
    struct Restore {
        int slot;
        bool in_task;
        ~Restore() {
            tensor::slot = slot;
            tensor::in_task = in_task;
        }
    } restore{slot, in_task};
    slot = 0;
    in_task = true;
    range(f, 0, tasks);
}

// Runs the region on this thread and helpers; the pool is held.
void run_shared(Pool& p, std::size_t tasks, std::size_t threads, pool_detail::RangeFn range, void* f) {
    const std::size_t chunks_wanted = std::min(tasks, threads * chunks_per_thread);
    p.grain = (tasks + chunks_wanted - 1) / chunks_wanted;
    const std::uint64_t chunks = (tasks + p.grain - 1) / p.grain;
    p.range = range;
    p.f = f;
    p.tasks = tasks;
    p.done.store(0, std::memory_order_relaxed);
    p.failed.store(false, std::memory_order_relaxed);
    p.error = nullptr;
    const std::uint32_t region = ++p.region;
    p.claim.store(claim_word(region, chunks, 0), std::memory_order_release);
    const std::size_t helpers = std::min<std::size_t>(threads, chunks) - 1;
    for (std::size_t w = 0; w < helpers; ++w) p.workers[w]->mailbox.store(region);
    for (std::size_t w = 0; w < helpers; ++w)
        if (p.workers[w]->sleeping.load()) futex_wake(p.workers[w]->mailbox);

    in_task = true;
    std::ignore = help(p, region);  // the starter waits for the region whether or not it ran a chunk
    // Acquire: the helpers' writes are the starter's once their chunks are counted.
    if (!spin_until([&] { return p.done.load(std::memory_order_acquire) == chunks; })) {
        p.starter_sleeping.store(true);
        for (std::uint32_t d = p.done.load(); d != chunks; d = p.done.load()) futex_wait(p.done, d);
        p.starter_sleeping.store(false, std::memory_order_relaxed);
    }
    in_task = false;
}

// Releases the pool when the region ends, also by an exception.
struct ReleasePool {
    ~ReleasePool() { pool_busy.clear(std::memory_order_release); }
};

}  // namespace

int threads() {
    int n = thread_count.load(std::memory_order_relaxed);
    if (n == 0) {
        n = std::min(default_threads(), max_threads_limit);
        thread_count.store(n, std::memory_order_relaxed);
    }
    return n;
}

void set_threads(int n) { thread_count.store(std::clamp(n, 1, max_threads_limit), std::memory_order_relaxed); }

int thread_index() { return slot; }

int region_threads(std::size_t tasks, int max_threads) {
    if (in_task) return 1;
    const std::size_t n = std::min({tasks, static_cast<std::size_t>(std::max(1, max_threads)),
                                    static_cast<std::size_t>(threads())});
    return static_cast<int>(std::max<std::size_t>(1, n));
}

namespace pool_detail {

void run(std::size_t tasks, int max_threads, RangeFn range, void* f) {
    if (tasks == 0) return;
    std::size_t n = static_cast<std::size_t>(region_threads(tasks, max_threads));
    if (n <= 1 || pool_busy.test_and_set(std::memory_order_acquire)) {
        run_alone(tasks, range, f);
        return;
    }
    const ReleasePool release;
    if (pool == nullptr) pool = new Pool;
    n = std::min(n, grow(*pool, n - 1) + 1);
    if (n <= 1) {
        run_alone(tasks, range, f);
        return;
    }
    run_shared(*pool, tasks, n, range, f);
    if (pool->error) std::rethrow_exception(std::exchange(pool->error, nullptr));
}

namespace {

// A phased region's shared state. The claim word holds the open phase (high
// 32 bits) and its next unclaimed call; done counts the open phase's finished
// calls; open is the phase whose calls may be claimed (phases when all ran).
struct PhaseState {
    alignas(64) std::atomic<std::uint64_t> claim{0};
    alignas(64) std::atomic<std::uint32_t> done{0};
    alignas(64) std::atomic<std::uint32_t> open{0};
    std::atomic<bool> failed{false};
    std::mutex error_mu;
    std::exception_ptr error;

    // Runs fn unless an earlier call failed; keeps the first exception.
    template <typename Fn>
    void guarded(Fn fn) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            fn();
        } catch (...) {
            std::lock_guard lock(error_mu);
            if (!error) error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
};

// Waits until phase p is open. The phase before is already fully claimed, so
// whoever holds its last calls is running them: a short spin, then yielding
// the processor, in case that thread needs this one.
void wait_open(const PhaseState& s, std::uint32_t p) {
    for (unsigned spins = 0; s.open.load(std::memory_order_acquire) < p; ++spins) {
        if (spins < 4096)
            __builtin_ia32_pause();
        else
            std::this_thread::yield();
    }
}

// One thread's part of a phased region: claims calls of the open phase until
// none is left, then waits for the next phase; the thread that finishes a
// phase's last call runs its after and opens the next.
void take_part(PhaseState& s, std::uint32_t phases, const PhaseFns& fns) {
    for (std::uint32_t p = 0; p < phases;) {
        wait_open(s, p);
        p = s.open.load(std::memory_order_acquire);
        if (p >= phases) return;
        const std::uint64_t n = std::max<std::size_t>(1, fns.tasks(fns.ctx, p));
        std::uint64_t c = s.claim.load(std::memory_order_acquire);
        while (c >> 32 == p && (c & 0xffffffffu) < n) {
            if (!s.claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            const std::size_t i = c & 0xffffffffu;
            if (i < fns.tasks(fns.ctx, p)) s.guarded([&] { fns.task(fns.ctx, p, i); });
            if (s.done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
                s.guarded([&] { fns.after(fns.ctx, p); });
                s.done.store(0, std::memory_order_relaxed);
                s.claim.store(std::uint64_t{p + 1} << 32, std::memory_order_release);
                s.open.store(p + 1, std::memory_order_release);
            }
            c = s.claim.load(std::memory_order_acquire);
        }
        ++p;
    }
}

}  // namespace

void run_phases(std::size_t phases, int max_threads, const PhaseFns& fns) {
    if (phases == 0) return;
    std::size_t widest = 1;
    for (std::size_t p = 0; p < phases; ++p) widest = std::max(widest, fns.tasks(fns.ctx, p));
    const int team = region_threads(widest, max_threads);
    if (team <= 1) {
        for (std::size_t p = 0; p < phases; ++p) {
            for (std::size_t i = 0, n = fns.tasks(fns.ctx, p); i < n; ++i) fns.task(fns.ctx, p, i);
            fns.after(fns.ctx, p);
        }
        return;
    }
    PhaseState s;
    const auto count = static_cast<std::uint32_t>(phases);
    parallel_for(static_cast<std::size_t>(team), team, [&](std::size_t) { take_part(s, count, fns); });
    if (s.error) std::rethrow_exception(s.error);
}

}  // namespace pool_detail
}  // namespace tensor
