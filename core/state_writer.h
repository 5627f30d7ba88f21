// Writes copies of the agent's state to state.json in the order they were
// taken, so that no lock of the agent's is held while the disk works: the
// agent numbers each copy under its state lock and hands it here afterwards.
// A copy never replaces a later one on disk. write() runs on the caller's
// thread (a caller that needs its save done waits for it alone);
// write_soon() hands the copy to a thread of the writer's own and returns at
// once. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/background.h"
#include "core/state.h"
#include "proto/result.h"
#include "proto/sys.h"

namespace quor_core {

// A copy of the state and its number: later copies have higher numbers.
struct StateCopy {
    State state;
    std::uint64_t number = 0;
};

class StateWriter {
public:
    explicit StateWriter(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    // Writes the copy with State::save, after any write in progress. A copy
    // whose number is not above the newest one on disk is not written and
    // gives success: the file already holds all that it held.
    quor::Result<void, quor::IoError> write(const StateCopy& copy);

    // Hands the copy to the writer's thread. Of the copies waiting there
    // only the newest is written; a failure is logged as "saving state: {}".
    void write_soon(StateCopy copy);

    // The number of the newest copy on disk (0: none since the start).
    std::uint64_t written() const { return written_.load(); }
    // Whether every copy handed over so far is on disk, or a later one is.
    bool settled() const { return written_.load() >= handed_.load(); }

    // Waits until the copies handed to write_soon before the call are
    // written or given up.
    void drain() { thread_.drain(); }

private:
    void note_handed(std::uint64_t number);
    void write_waiting();

    const std::filesystem::path data_dir_;
    std::mutex write_mu_;                  // one write at a time: they share state.json.tmp
    std::atomic<std::uint64_t> written_{0};  // changed under write_mu_
    std::atomic<std::uint64_t> handed_{0};   // the highest number handed over
    std::mutex waiting_mu_;
    std::optional<StateCopy> waiting_;     // the newest copy for the thread (waiting_mu_)
    bool queued_ = false;                  // the thread has a write_waiting queued (waiting_mu_)
    Background thread_;                    // last: it ends first, while the rest still stands
};

}  // namespace quor_core
