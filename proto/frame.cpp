#include "proto/frame.h"

namespace quor_proto::frame {

quor::Result<pb::ServerMessage, Error> Inbound::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_frame_bytes) return quor::Err(Error::protocol("frame over 1 MiB"));
    // The wire detail stays here: the session ends the connection on any of these.
    auto message = pb::decode(bytes);
    if (!message) return quor::Err(Error::protocol("undecodable frame"));
    if (message->seq < next_) return quor::Err(Error::protocol("seq repeat (replay)"));
    if (message->seq > next_) return quor::Err(Error::protocol("seq gap"));
    next_ = message->seq + 1;
    return std::move(*message);
}

pb::Bytes Outbound::encode(const pb::NodeBody& body) {
    const std::uint64_t seq = next_++;
    return pb::encode(pb::NodeMessage{seq, body});
}

}  // namespace quor_proto::frame
