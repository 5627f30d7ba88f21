/*
 * Puts numbered state copies on disk so that an older one never overwrites a newer one. Direct and
 * queued writes meet in write(), where write_mu_ and the number check decide. A failed write
 * leaves written_ unchanged, so settled() stays false until a later success.
 */
#include "core/state_writer.h"

#include <utility>

#include "core/log.h"

namespace quor_core {

void StateWriter::note_handed(std::uint64_t number) {
    std::uint64_t seen = handed_.load();
    while (seen < number && !handed_.compare_exchange_weak(seen, number)) {
    }
}

quor::Result<void, quor::IoError> StateWriter::write(const StateCopy& copy) {
    note_handed(copy.number);
    std::lock_guard lock(write_mu_);
    if (copy.number <= written_.load()) return {};
    auto saved = State::save(copy.state, data_dir_);
    if (saved) written_.store(copy.number);
    return saved;
}

void StateWriter::write_soon(StateCopy copy) {
    note_handed(copy.number);
    bool queue = false;
    {
        std::lock_guard lock(waiting_mu_);
        if (!waiting_ || waiting_->number < copy.number) waiting_ = std::move(copy);
        // Copies 5, 6 and 7 arriving before the thread runs post one task, which writes 7.
        // write_waiting clears the flag under the same lock.
        queue = !std::exchange(queued_, true);
    }
    if (queue) thread_.post([this] { write_waiting(); });
}

void StateWriter::write_waiting() {
    std::optional<StateCopy> copy;
    {
        std::lock_guard lock(waiting_mu_);
        copy = std::exchange(waiting_, std::nullopt);
        queued_ = false;
    }
    if (!copy) return;
    if (auto saved = write(*copy); !saved)
        log::get("quor_core::agent")->error("saving state: {}", saved.error().text());
}

}  // namespace quor_core
