// The two codecs of one engine connection: Inbound checks each engine
// message's size and sequence number, Outbound numbers and encodes the
// agent's messages. One of each per connection, used by the session task
// alone (no locking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/error.h"
#include "proto/pb.h"
#include "proto/result.h"

namespace quor_proto::frame {

// Largest engine message accepted, in bytes.
inline constexpr std::size_t max_frame_bytes = 1'048'576;

class Inbound {
public:
    // next_seq: the number the first message must carry (1 on a new connection).
    explicit Inbound(std::uint64_t next_seq = 1) : next_(next_seq) {}

    // Decodes one ServerMessage whose seq must equal the expected number,
    // then expects seq + 1. Refuses with Error::protocol and one of the
    // reasons "frame over 1 MiB" (checked before reading anything),
    // "undecodable frame", "seq repeat (replay)" (seq lower, or absent) and
    // "seq gap" (seq higher); a refusal leaves the expected number unchanged.
    // A message without a body is returned as such.
    quor::Result<pb::ServerMessage, Error> decode(std::span<const std::uint8_t> bytes);

    std::uint64_t next_seq() const { return next_; }

private:
    std::uint64_t next_;
};

class Outbound {
public:
    // next_seq: the number the first message carries (1 on a new connection).
    explicit Outbound(std::uint64_t next_seq = 1) : next_(next_seq) {}

    // One NodeMessage carrying the current number, which then goes up by
    // one. Never fails.
    pb::Bytes encode(const pb::NodeBody& body);

    std::uint64_t next_seq() const { return next_; }

private:
    std::uint64_t next_;
};

}  // namespace quor_proto::frame
