#include "core/runtime.h"

#include <list>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/check.h"

namespace quor_core::rt {

using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

namespace {

// One suspended wait: its handler until it is completed or cancelled.
struct Entry {
    // Built in place: the handler type's assignment is not usable here.
    Entry(Handler h, asio::any_io_executor e) : handler(std::move(h)), ex(std::move(e)) {}
    Handler handler;
    asio::any_io_executor ex;  // where the waiting task runs
    bool done = false;
};

// Completes a wait on its task's executor, never inline, so no lock of ours
// is held while the waiting task runs.
void complete(Handler h, const asio::any_io_executor& ex, error_code ec) {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

template <typename H>
std::shared_ptr<Entry> make_entry(H&& handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    return std::make_shared<Entry>(Handler(std::forward<H>(handler)), std::move(ex));
}

// Suspended waits in arrival order under one mutex: the common part of
// WaitList and AsyncMutex.
struct Queue {
    mutable std::mutex mu;
    std::list<std::shared_ptr<Entry>> entries;

    // Called by a cancellation slot: takes the entry out unless it was
    // already completed.
    void cancel(const std::weak_ptr<Entry>& weak) {
        std::shared_ptr<Entry> e;
        {
            std::lock_guard lock(mu);
            e = weak.lock();
            if (!e || e->done) return;
            e->done = true;
            entries.remove(e);
        }
        complete(std::move(e->handler), e->ex, asio::error::operation_aborted);
    }
};

// Starts one wait with q's mutex held by lock: completes it at once when
// at_once, else queues it so that cancelling takes it out again.
template <typename H>
void start_wait(const std::shared_ptr<Queue>& q, H handler, std::unique_lock<std::mutex> lock, bool at_once) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto e = make_entry(std::move(handler));
    if (at_once) {
        lock.unlock();
        complete(std::move(e->handler), e->ex, {});
        return;
    }
    q->entries.push_back(e);
    if (slot.is_connected()) {
        slot.assign([q, weak = std::weak_ptr<Entry>(e)](asio::cancellation_type) { q->cancel(weak); });
    }
}

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A call on the blocking pool: the waiter's handler until the work ends or
// the wait is cancelled, whichever comes first.
struct PoolCall {
    std::mutex mu;
    std::optional<Handler> handler;
    asio::any_io_executor ex;
    std::exception_ptr failure;  // written by the pool before it finishes the call
};

// Completes the waiter once; the later of the two callers finds nothing to do.
void finish(const std::shared_ptr<PoolCall>& call, error_code ec) {
    if (!call) return;
    std::optional<Handler> h;
    {
        std::lock_guard lock(call->mu);
        h.swap(call->handler);
    }
    if (h) complete(std::move(*h), call->ex, ec);
}

}  // namespace

asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
    using Io = asio::io_context::executor_type;
    using Pool = asio::thread_pool::executor_type;
    // A task's own executor is its strand: the new strand goes on the
    // threads beneath it, never inside it.
    if (const auto* io = ex.target<Io>()) return asio::make_strand(*io);
    if (const auto* s = ex.target<asio::strand<Io>>()) return asio::make_strand(s->get_inner_executor());
    if (const auto* pool = ex.target<Pool>()) return asio::make_strand(*pool);
    if (const auto* s = ex.target<asio::strand<Pool>>()) return asio::make_strand(s->get_inner_executor());
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return fresh_strand(s->get_inner_executor());
    return asio::make_strand(ex);
}

namespace detail {

asio::any_io_executor as_strand(const asio::any_io_executor& ex) {
    using Io = asio::io_context::executor_type;
    using Pool = asio::thread_pool::executor_type;
    // The kinds of strand the runtime's callers hold; any other executor gets
    // a strand, even one that serialises already (that costs a second queue,
    // never safety).
    if (ex.target<asio::strand<Io>>() || ex.target<asio::strand<Pool>>() ||
        ex.target<asio::strand<asio::any_io_executor>>())
        return ex;
    return fresh_strand(ex);
}

void forward_cancellation(const std::shared_ptr<Forwarding>& f, const asio::any_io_executor& ex,
                          asio::cancellation_type type) {
    // On ex, after everything op did before: once op has ended, nothing of
    // its own is left to cancel (the signal then holds only what op's start
    // put there, which its end no longer reaches).
    asio::post(ex, [f, type] {
        if (!f->ended) f->signal.emit(type);
    });
}

}  // namespace detail

void TaskHandle::cancel() const {
    auto sig = sig_;
    asio::post(strand_, [sig] { sig->emit(asio::cancellation_type::terminal); });
}

// ---------------------------------------------------------------- WaitList

struct WaitList::State : Queue {};

WaitList::WaitList() : s_(std::make_shared<State>()) {}
WaitList::~WaitList() = default;

asio::awaitable<void> WaitList::wait(std::function<bool()> ready) {
    auto s = s_;
    auto init = [s, &ready](auto handler) {
        std::unique_lock lock(s->mu);
        const bool at_once = ready && ready();
        start_wait(s, std::move(handler), std::move(lock), at_once);
    };
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(init, use_tuple);
    if (ec) throw boost::system::system_error(ec);
}

void WaitList::wake_all() {
    std::list<std::shared_ptr<Entry>> woken;
    {
        std::lock_guard lock(s_->mu);
        woken.swap(s_->entries);
        for (auto& e : woken) e->done = true;
    }
    for (auto& e : woken) complete(std::move(e->handler), e->ex, {});
}

std::size_t WaitList::waiting() const {
    std::lock_guard lock(s_->mu);
    return s_->entries.size();
}

// ---------------------------------------------------------------- AsyncMutex

struct AsyncMutex::State : Queue {
    bool locked = false;
};

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        if (m_) m_->unlock();
        m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    if (m_) m_->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto s = s_;
    auto init = [s](auto handler) {
        std::unique_lock lock(s->mu);
        const bool free = !s->locked;
        s->locked = true;
        start_wait(s, std::move(handler), std::move(lock), free);
    };
    // On success the lock was handed to us (directly or by unlock()).
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(init, use_tuple);
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(s_->mu);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    std::shared_ptr<Entry> next;
    {
        std::lock_guard lock(s_->mu);
        QUOR_CHECK(s_->locked);
        if (s_->entries.empty()) {
            s_->locked = false;
            return;
        }
        // Hand the lock straight to the first waiter; it stays locked.
        next = s_->entries.front();
        s_->entries.pop_front();
        next->done = true;
    }
    complete(std::move(next->handler), next->ex, {});
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(s_->mu);
    return s_->entries.size();
}

// ---------------------------------------------------------------- blocking threads

namespace {

// The blocking threads of one execution context: the runtime makes them
// with its own count; any other context (a test's pool) gets a few at the
// first blocking() of a task on it. They end with the context, after the
// work handed to them.
class BlockingThreads final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    static constexpr unsigned first_use_threads = 4;

    explicit BlockingThreads(asio::execution_context& owner, unsigned threads = first_use_threads)
        : asio::execution_context::service(owner), pool_(threads == 0 ? 1 : threads) {}

    template <typename F>
    void post(F f) {
        asio::post(pool_, std::move(f));
    }

private:
    void shutdown() override { pool_.join(); }
    asio::thread_pool pool_;
};

asio::execution_context::id BlockingThreads::id;

}  // namespace

namespace detail {

asio::awaitable<void> on_blocking_threads(std::shared_ptr<PoolWork> work) {
    auto ex = co_await asio::this_coro::executor;
    auto& threads = asio::use_service<BlockingThreads>(asio::query(ex, asio::execution::context_as<asio::execution_context&>));
    // Awaiting a post to the pool would resume right back on the caller's
    // executor, so the work runs inside the posted function and completes
    // the caller afterwards, unless a cancellation completed it first.
    auto call = std::make_shared<PoolCall>();
    auto init = [&threads, &work, call](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        call->ex = asio::get_associated_executor(handler);
        call->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<PoolCall>(call)](asio::cancellation_type) {
                finish(weak.lock(), asio::error::operation_aborted);
            });
        }
        threads.post([work = std::move(work), call] {
            try {
                work->run();
            } catch (...) {
                std::lock_guard lock(call->mu);
                call->failure = std::current_exception();
            }
            finish(call, {});
        });
    };
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(init, use_tuple);
    if (ec) throw boost::system::system_error(ec);
    std::exception_ptr failure;
    {
        std::lock_guard lock(call->mu);
        failure = call->failure;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// ---------------------------------------------------------------- Runtime

struct Runtime::Impl {
    asio::io_context io;
    unsigned workers;
    Impl(unsigned w, unsigned b) : io(static_cast<int>(w)), workers(w) {
        // Made now, on the thread that builds the runtime: the threads take
        // its signal mask.
        asio::make_service<BlockingThreads>(io, b);
    }
};

Runtime::Runtime(unsigned workers, unsigned blocking)
    : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers, blocking == 0 ? 1 : blocking)) {}

Runtime::~Runtime() { impl_->io.stop(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

std::optional<int> Runtime::run(asio::awaitable<int> main) {
    std::optional<int> result;
    auto done = [this, &result](std::exception_ptr e, int v) {
        if (!e) result = v;
        impl_->io.stop();
    };
    spawn(impl_->io.get_executor(), std::move(main), std::move(done));
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < impl_->workers; ++i) threads.emplace_back([this] { impl_->io.run(); });
    impl_->io.run();
    for (auto& t : threads) t.join();
    return result;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace quor_core::rt
