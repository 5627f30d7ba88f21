#include "core/body_pump.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quor_core::http {
namespace {

thread_local const void* this_threads_owner = nullptr;

}  // namespace

std::optional<Error> call_sink(const BodySink& sink, std::span<const std::byte> chunk) {
    constexpr const char* stopped = "transfer stopped by the receiver";
    try {
        if (sink(chunk)) return std::nullopt;
        return Error{ErrorKind::aborted, stopped};
    } catch (const std::exception& e) {
        return Error{ErrorKind::aborted, std::string(stopped) + ": " + e.what()};
    } catch (...) {
        return Error{ErrorKind::aborted, std::string(stopped) + ": an unknown exception"};
    }
}

std::vector<std::byte> SpareBuffers::take() {
    {
        std::lock_guard lock(mu_);
        if (!spares_.empty()) {
            auto last = std::move(spares_.back());
            spares_.pop_back();
            return last;
        }
    }
    std::vector<std::byte> fresh;
    fresh.reserve(capacity_bytes_);
    return fresh;
}

void SpareBuffers::give(std::vector<std::byte> buffer) {
    buffer.clear();
    std::lock_guard lock(mu_);
    if (spares_.size() < keep_) spares_.push_back(std::move(buffer));
}

void SpareBuffers::drop() {
    std::vector<std::vector<std::byte>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(spares_);
}

struct BodyPump::State {
    BodySink sink;
    std::function<void()> wake;
    Settings settings;

    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<std::byte> ready;  // what was handed over and not yet taken, in arrival order (mu)
    // Bytes gathered or handed over and not yet taken by the pump's thread:
    // raised by the client's thread as it gathers, lowered under mu as the
    // pump's thread takes them.
    std::atomic<std::size_t> queued{0};
    bool waiting_for_room = false;  // an offer found the queue full (mu)
    std::optional<Error> refusal;   // (mu)
    std::atomic<bool> refused{false};  // refusal is set, read without mu
    bool closed = false;            // (mu)
    std::function<void(std::optional<Error>)> done;
    std::atomic<bool> finished{false};

    void run();
    // Takes what was handed over; false once closed with nothing left, or
    // closed after the sink stopped the transfer.
    bool next(std::vector<std::byte>& batch, bool& room);
};

bool BodyPump::State::next(std::vector<std::byte>& batch, bool& room) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return (!ready.empty() && !refusal) || closed; });
    if (refusal || ready.empty()) return false;
    batch = std::exchange(ready, {});
    queued.fetch_sub(batch.size());
    room = std::exchange(waiting_for_room, false);
    return true;
}

void BodyPump::State::run() {
    this_threads_owner = settings.owner;
    std::vector<std::byte> batch;
    bool room = false;
    while (next(batch, room)) {
        if (room) wake();
        auto stop = call_sink(sink, batch);
        settings.spares->give(std::exchange(batch, {}));
        if (stop) {
            {
                std::lock_guard lock(mu);
                refusal = std::move(stop);
                ready.clear();
                refused = true;
            }
            wake();  // the client's thread ends the transfer now, not at its next chunk
        }
    }
    std::function<void(std::optional<Error>)> last;
    std::optional<Error> why;
    {
        std::lock_guard lock(mu);
        last = std::move(done);
        why = refusal;
    }
    // The receiver's state may belong to the waiting task, which goes on
    // once `last` has delivered the outcome.
    sink = nullptr;
    if (last) last(std::move(why));
    finished = true;
    wake();  // the client's thread joins this one now, not at its next event
}

BodyPump::BodyPump(std::shared_ptr<State> state) : state_(std::move(state)) {}

quor::Result<std::unique_ptr<BodyPump>, Error> BodyPump::start(BodySink sink, std::function<void()> wake,
                                                               Settings settings) {
    auto state = std::make_shared<State>();
    state->sink = std::move(sink);
    state->wake = std::move(wake);
    state->settings = std::move(settings);
    std::unique_ptr<BodyPump> pump(new BodyPump(state));
    try {
        pump->thread_ = std::thread([state] { state->run(); });
    } catch (const std::system_error& e) {
        return Error{ErrorKind::build, std::string("the body receiver's thread could not be started: ") + e.what()};
    }
    pthread_setname_np(pump->thread_.native_handle(), "quor-http-sink");
    return pump;
}

BodyPump::~BodyPump() {
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;  // a pump dropped unclosed still ends its thread
    }
    state_->changed.notify_one();
    join();
}

bool BodyPump::fits(std::size_t bytes) const {
    const auto limit = state_->settings.queue_limit;
    const auto queued = state_->queued.load();
    return queued == 0 || bytes <= limit - std::min(limit, queued);
}

BodyPump::Offer BodyPump::offer(std::span<const std::byte> chunk) {
    auto& s = *state_;
    if (s.refused.load()) return Offer::refused;
    // The queued count only falls behind the client's back, so a chunk that
    // fits here fits; one that seems not to is decided under the lock,
    // against the pump's thread taking what is queued.
    if (!fits(chunk.size())) {
        bool full = false;
        {
            std::lock_guard lock(s.mu);
            if (s.refusal) return Offer::refused;
            hand_over_locked();
            full = !fits(chunk.size());
            if (full) s.waiting_for_room = true;
        }
        s.changed.notify_one();
        if (full) return Offer::full;
    }
    // Gathered on this side without a lock: the pump's thread is told once
    // per batch.
    if (gathered_.capacity() == 0) gathered_ = s.settings.spares->take();
    gathered_.insert(gathered_.end(), chunk.begin(), chunk.end());
    s.queued.fetch_add(chunk.size());
    if (gathered_.size() >= s.settings.batch_bytes) flush();
    return Offer::taken;
}

void BodyPump::hand_over_locked() {
    auto& ready = state_->ready;
    if (gathered_.empty()) return;
    if (state_->refusal) {
        gathered_.clear();  // the sink has stopped the transfer
    } else if (ready.empty()) {
        std::swap(ready, gathered_);  // the usual case: the thread has taken the last batch
    } else {
        // The thread is still at an earlier batch: this one joins what waits
        // for it, and its buffer gathers the next.
        ready.insert(ready.end(), gathered_.begin(), gathered_.end());
        gathered_.clear();
    }
}

void BodyPump::flush() {
    if (gathered_.empty()) return;
    {
        std::lock_guard lock(state_->mu);
        hand_over_locked();
    }
    state_->changed.notify_one();
}

bool BodyPump::refused() const { return state_->refused.load(); }

void BodyPump::close(std::function<void(std::optional<Error>)> done) {
    {
        std::lock_guard lock(state_->mu);
        hand_over_locked();  // what was gathered still reaches the sink
        state_->closed = true;
        state_->done = std::move(done);
    }
    state_->changed.notify_one();
}

bool BodyPump::finished() const { return state_->finished.load(); }

void BodyPump::join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the thread holds its own state and ends by itself
    } else {
        thread_.join();
    }
}

const void* BodyPump::owner_of_this_thread() { return this_threads_owner; }

}  // namespace quor_core::http
