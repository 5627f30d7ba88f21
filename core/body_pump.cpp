#include "core/body_pump.h"

#include <pthread.h>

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
    std::vector<std::byte> queue;
    bool told = false;              // the client's thread handed over what is queued
    bool waiting_for_room = false;  // an offer found the queue full
    std::optional<Error> refusal;
    bool closed = false;
    std::function<void(std::optional<Error>)> done;
    std::atomic<bool> finished{false};

    void run();
    // The next batch; false once closed with nothing left to hand over.
    bool next(std::vector<std::byte>& batch, bool& room, bool from_sink);
};

bool BodyPump::State::next(std::vector<std::byte>& batch, bool& room, bool from_sink) {
    std::unique_lock lock(mu);
    // Back from a sink call, the thread goes on with whatever came meanwhile.
    // Otherwise it sleeps until the client's thread hands over what is
    // queued (a batch, or the end of a pass), so it is woken once per batch
    // rather than once per chunk.
    if (!from_sink || queue.empty() || refusal) {
        changed.wait(lock, [&] { return (told && !queue.empty() && !refusal) || closed; });
    }
    if (refusal || queue.empty()) return false;
    batch = std::exchange(queue, {});  // the next chunk takes a spare buffer
    told = false;
    room = std::exchange(waiting_for_room, false);
    return true;
}

void BodyPump::State::run() {
    this_threads_owner = settings.owner;
    std::vector<std::byte> batch;
    bool room = false;
    for (bool from_sink = false; next(batch, room, from_sink); from_sink = true) {
        if (room) wake();
        auto stop = call_sink(sink, batch);
        settings.spares->give(std::exchange(batch, {}));
        if (stop) {
            {
                std::lock_guard lock(mu);
                refusal = std::move(stop);
                queue.clear();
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

BodyPump::Offer BodyPump::offer(std::span<const std::byte> chunk) {
    auto& s = *state_;
    Offer out = Offer::taken;
    {
        std::lock_guard lock(s.mu);
        if (s.refusal) return Offer::refused;
        const auto limit = s.settings.queue_limit;
        if (!s.queue.empty() && chunk.size() > limit - std::min(limit, s.queue.size())) {
            s.waiting_for_room = true;
            out = Offer::full;
        } else {
            if (s.queue.capacity() == 0) s.queue = s.settings.spares->take();
            s.queue.insert(s.queue.end(), chunk.begin(), chunk.end());
            untold_bytes_ += chunk.size();
        }
        // The thread is told of a whole batch, and of a full queue at once
        // rather than at the end of the pass; what it was told of before is
        // being taken already.
        if (untold_bytes_ == 0 || (out == Offer::taken && untold_bytes_ < s.settings.batch_bytes)) return out;
        untold_bytes_ = 0;
        s.told = true;
    }
    s.changed.notify_one();
    return out;
}

void BodyPump::flush() {
    if (untold_bytes_ == 0) return;
    auto& s = *state_;
    untold_bytes_ = 0;
    {
        std::lock_guard lock(s.mu);
        if (s.queue.empty()) return;  // the thread, back from its sink, has taken it
        s.told = true;
    }
    s.changed.notify_one();
}

bool BodyPump::refused() const {
    std::lock_guard lock(state_->mu);
    return state_->refusal.has_value();
}

void BodyPump::close(std::function<void(std::optional<Error>)> done) {
    untold_bytes_ = 0;  // the close hands over what is queued
    {
        std::lock_guard lock(state_->mu);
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
