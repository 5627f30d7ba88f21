// Hands one answer body to its receiver (a BodySink) on a thread of the
// transfer's own, so that a receiver writing to a slow or stopped disk holds
// up its own transfer and nothing else. The HTTP client's thread offers each
// chunk as it arrives; the pump queues chunks up to a limit and tells that
// thread when a refused offer may be tried again. Chunks reach the sink in
// arrival order, gathered into batches: the client's thread copies each
// chunk into a batch of its own without taking a lock, and hands the pump's
// thread whole batches (when one has gathered, and by flush at the end of
// each pass over the transfers); what was handed over while the sink was
// busy reaches it in one call.
// offer, flush, close and refused are called from one thread (the
// client's); the callbacks run on the pump's thread. SpareBuffers is
// thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/http.h"
#include "proto/result.h"

namespace quor_core::http {

// One call of sink: none when it took the chunk, else why it stopped the
// transfer (ErrorKind::aborted). A sink that throws stops only its own
// transfer; the exception's text goes into the reason.
std::optional<Error> call_sink(const BodySink& sink, std::span<const std::byte> chunk);

// Queue buffers that the pumps of one client are done with, a few kept for
// the next queue. The one given back last is taken first: its memory is the
// likeliest to be in the processor's caches still, so copying chunks into a
// queue stays cheap however many transfers run at once.
class SpareBuffers {
public:
    // New buffers are made able to hold capacity_bytes; at most keep spares
    // are kept.
    SpareBuffers(std::size_t capacity_bytes, std::size_t keep) : capacity_bytes_(capacity_bytes), keep_(keep) {}
    // The spare given back last, or a new buffer; empty either way.
    std::vector<std::byte> take();
    // Keeps buffer as a spare, emptied; frees it when keep spares are kept.
    void give(std::vector<std::byte> buffer);
    // Frees every spare (the client has gone idle).
    void drop();

private:
    std::mutex mu_;
    std::vector<std::vector<std::byte>> spares_;
    std::size_t capacity_bytes_;
    std::size_t keep_;
};

class BodyPump {
public:
    enum class Offer {
        taken,    // queued: the sink gets it
        full,     // nothing taken, the queue is at its limit: offer it again after `wake`
        refused,  // the sink has stopped the transfer
    };

    struct Settings {
        std::size_t queue_limit = 0;  // bytes queued and not yet taken by the sink, at most
        std::size_t batch_bytes = 0;  // a waiting thread is woken once this much has gathered
        std::shared_ptr<SpareBuffers> spares;  // where queue buffers come from and go back to
        const void* owner = nullptr;           // only remembered, for owner_of_this_thread
    };

    // Starts the pump's thread, which takes the calling thread's signal mask.
    // `wake` runs on the pump's thread when an offer that found the queue
    // full may be made again, when the sink stops the transfer, and once
    // finished() holds. Fails with ErrorKind::build when no thread can be
    // started.
    static quor::Result<std::unique_ptr<BodyPump>, Error> start(BodySink sink, std::function<void()> wake,
                                                               Settings settings);
    // Joins the thread (see join).
    ~BodyPump();
    BodyPump(const BodyPump&) = delete;
    BodyPump& operator=(const BodyPump&) = delete;

    // An empty queue takes any chunk; a queue holding something takes a
    // chunk only while the total stays within the limit. Taken chunks gather
    // on the calling thread and go to the pump's thread as one batch once
    // batch_bytes have gathered, when the queue is full, at flush and at
    // close.
    Offer offer(std::span<const std::byte> chunk);

    // Hands what has gathered to the pump's thread; does nothing when
    // nothing has. Called at the end of every pass over the transfers, so no
    // chunk waits longer than a pass.
    void flush();

    // True once the sink has stopped the transfer (returned false or threw).
    bool refused() const;

    // No more chunks come. What is queued still reaches the sink (unless it
    // stopped the transfer); then `done` runs on the pump's thread with the
    // reason the sink stopped, if it did, and the thread ends. The sink is
    // destroyed before `done` runs.
    void close(std::function<void(std::optional<Error>)> done);

    // True once `done` has returned; join then waits for the thread's last
    // steps only.
    bool finished() const;

    // Waits for the thread to end; on the pump's own thread it lets the
    // thread end by itself instead.
    void join();

    // The owner given to start when called on a pump's thread, else null.
    static const void* owner_of_this_thread();

private:
    struct State;
    explicit BodyPump(std::shared_ptr<State> state);

    // Whether a chunk of this size may be queued now.
    bool fits(std::size_t bytes) const;
    // Moves what has gathered to the batches of the pump's thread (its lock
    // held); dropped when the sink has stopped the transfer.
    void hand_over_locked();

    std::shared_ptr<State> state_;
    std::thread thread_;
    std::vector<std::byte> gathered_;  // taken and not yet handed over (client's thread only)
};

}  // namespace quor_core::http
