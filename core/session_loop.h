// The session loop's helpers: the reconnect back-off and the verified key set
// for the next attempt. The loop itself is Agent::session_loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/result.h"
#include "proto/trust.h"

namespace quor_core {

class Agent;
namespace http {
class Transport;
}

namespace agent {

// Full-jitter exponential back-off for attempt count n: a random time between
// 1 s and min(2^min(n, 9), 300) s (exclusive), from the OS random source.
std::chrono::milliseconds backoff(std::uint32_t n);
// The same for a given random number r.
std::chrono::milliseconds backoff_from(std::uint32_t n, std::uint64_t r);

// GET {account server}/v1/keys, verified against the built-in roots and never
// below State.keyset_max_version ("KeySet rejected: {}"); a higher version is
// stored and saved at once.
boost::asio::awaitable<quor::Result<quor_proto::TrustedKeySet, std::string>> trusted_keyset(Agent& a,
                                                                                             http::Transport& client);

// One hardware-identifier report attempt: at most one report a week and one
// attempt an hour, for a registered device with consent; the attempt time is
// saved before the request.
boost::asio::awaitable<quor::Result<void, std::string>> hw_report_tick(Agent& a, http::Transport& client);

}  // namespace agent
}  // namespace quor_core
