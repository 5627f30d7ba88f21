/*
 * Server time is computed afresh on each call from the wall clock and the stored offset, so a
 * server time accepted by observe shifts every later server_now_ms until another accepted one
 * replaces that offset.
 */
#include "core/clock.h"

#include <chrono>
#include <limits>

#include "core/log.h"

namespace quor_core::clock {

std::atomic<std::int64_t> OFFSET_MS{0};

namespace {
constexpr const char* module = "quor_core::clock";
// Wide enough for any sum or difference of two 64-bit values.
__extension__ typedef __int128 wide;
}

std::uint64_t local_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Cast to unsigned, a negative count would become a huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t corrected(std::uint64_t local_ms, std::int64_t offset) {
    // In 64 bits the signed offset would turn unsigned and wrap: local 1000 with offset -5000
    // gives -4000 here, hence 0.
    const wide sum = static_cast<wide>(local_ms) + offset;
    if (sum < 0) return 0;
    if (sum > static_cast<wide>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(sum);
}

std::uint64_t server_now_ms() { return corrected(local_now_ms(), OFFSET_MS.load(std::memory_order_relaxed)); }

std::optional<std::int64_t> observe(std::int64_t server_ms) { return observe_at(server_ms, local_now_ms()); }

std::optional<std::int64_t> observe_at(std::int64_t server_ms, std::uint64_t local_ms) {
    if (server_ms <= 0) return std::nullopt;
    const wide offset = static_cast<wide>(server_ms) - static_cast<wide>(local_ms);
    // Exactly 24 h still passes; the bound also ensures that the cast to 64 bits below loses
    // nothing.
    if (offset > max_offset_ms || offset < -max_offset_ms) {
        log::get(module)->warn("server time {} is more than 24 h from the local clock; not applied", server_ms);
        return std::nullopt;
    }
    const auto applied = static_cast<std::int64_t>(offset);
    // Measured against the uncorrected local clock, so it replaces the old offset instead of
    // adding to it.
    OFFSET_MS.store(applied, std::memory_order_relaxed);
    if (applied > notable_offset_ms || applied < -notable_offset_ms) {
        log::get(module)->warn("local clock is {} ms off the server clock; using server time for signed timestamps",
                               applied);
    }
    return applied;
}

std::optional<std::int64_t> status_offset_s(std::optional<std::int64_t> offset_ms) {
    // 5000 ms gives none, 5001 gives 5 and -5999 gives -5.
    if (!offset_ms || (*offset_ms <= notable_offset_ms && *offset_ms >= -notable_offset_ms)) return std::nullopt;
    return *offset_ms / 1000;  // C++ division truncates toward zero
}

void reset_for_tests() { OFFSET_MS.store(0, std::memory_order_relaxed); }

}  // namespace quor_core::clock
