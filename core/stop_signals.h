// The signals that stop quor-core: SIGINT (a terminal) and SIGTERM (a
// logout, a shutdown, a service manager). From the start until the process
// ends they stay blocked in every thread and are taken one at a time from a
// signalfd by a thread of their own, so a second signal never ends the
// process by its default action, and the start of a new program in this
// process's place is decided against them in one step: a stop signal that
// was taken, or is waiting to be, is never followed by that start, and one
// that comes during the start is left to end the process. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/result.h"

namespace quor_core {

class StopSignals {
public:
    // Blocks SIGINT and SIGTERM in the calling thread (every thread started
    // afterwards inherits that), gives both their default action (a shell may
    // start a background program with SIGINT ignored, and an ignored signal
    // never waits to be taken) and starts the thread that takes them. Call
    // it before any other thread of the process starts. Fails with the step
    // and the system's text; the signals are then as they were.
    static quor::Result<std::shared_ptr<StopSignals>, std::string> install();

    // Completes with the name of the first stop signal taken ("SIGINT" or
    // "SIGTERM"), at once when one was taken already. Cancellable.
    boost::asio::awaitable<std::string> wait();

    // Asked last before a new program starts in this process's place: true
    // when no stop signal was taken and none waits to be. From then until
    // start_over(), no signal is taken: one that comes stays pending, and
    // the start unblocks it in its own thread, so that it ends this process
    // by its default action rather than being lost.
    bool begin_start();
    // The start did not happen: stop signals are taken again. Does nothing
    // when no start began.
    void start_over();

    struct State;
    explicit StopSignals(std::shared_ptr<State> state) : s_(std::move(state)) {}

private:
    std::shared_ptr<State> s_;
};

}  // namespace quor_core
