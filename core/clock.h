// The server clock: the local wall clock plus an offset learned from the
// engine's messages. One process-wide offset, read and written with relaxed
// atomics (one writer, the session task; readers need only a recent value).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace quor_core::clock {

// Milliseconds to add to the local wall clock; 0 at start, never persisted.
extern std::atomic<std::int64_t> OFFSET_MS;

// Offsets beyond this are not trusted (24 h).
inline constexpr std::int64_t max_offset_ms = 86'400'000;
// Offsets beyond this are worth a warning and a place in the status (5 s).
inline constexpr std::int64_t notable_offset_ms = 5'000;

// Local wall clock: milliseconds since the Unix epoch, 0 before the epoch.
std::uint64_t local_now_ms();

// local_ms plus offset, saturating at 0 and at the largest value.
std::uint64_t corrected(std::uint64_t local_ms, std::int64_t offset);

// The server-corrected time now.
std::uint64_t server_now_ms();

// Learns the offset from a server time: returns the offset applied, or none
// when the time is 0 or negative (ignored silently) or more than 24 h from
// the local clock (warning, previous offset kept).
std::optional<std::int64_t> observe(std::int64_t server_ms);

// observe() against a given local time (the seam the tests use).
std::optional<std::int64_t> observe_at(std::int64_t server_ms, std::uint64_t local_ms);

// The status form of an offset: whole seconds (truncated toward zero) when it
// exceeds 5 s in magnitude, none otherwise.
std::optional<std::int64_t> status_offset_s(std::optional<std::int64_t> offset_ms);

// Puts the offset back to 0 (tests).
void reset_for_tests();

}  // namespace quor_core::clock
