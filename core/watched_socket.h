// A socket watched for readiness on behalf of a poller that owns it (the
// HTTP client's libcurl): the poller says what it waits for, the watch
// reports when the socket is ready for it. The watch never reads, writes or
// closes the socket. Asio's reactor reports edges only, so each time a wait
// is armed the socket's present state is polled once as well: a readiness
// that arrived while no wait stood is reported all the same.
// Not thread-safe: every call, and every report, runs on the one strand
// given at the start.
#pragma once

#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "proto/result.h"

namespace quor_core {

class WatchedSocket {
public:
    // What the poller waits for, and what a report says: bits.
    static constexpr int readable = 1;
    static constexpr int writable = 2;
    static constexpr int failed = 4;  // in a report only: the socket has an error pending
    using Report = std::function<void(int ready)>;

    // Watches fd on strand, waiting for nothing yet; report receives each
    // readiness there. Fails when the reactor refuses fd, which stays as it was.
    static quor::Result<WatchedSocket, std::error_code> start(const boost::asio::any_io_executor& strand, int fd,
                                                               Report report);

    // Hands the socket back to the poller: nothing is reported any more, and
    // the descriptor stays open.
    ~WatchedSocket();
    WatchedSocket(WatchedSocket&&) noexcept;
    WatchedSocket& operator=(WatchedSocket&&) noexcept;
    WatchedSocket(const WatchedSocket&) = delete;
    WatchedSocket& operator=(const WatchedSocket&) = delete;

    // From now on waits for `events` (readable, writable or both) and keeps
    // a wait armed for each of them until the next call: after a report it
    // arms again whatever is still wanted. 0 waits for nothing: every wait
    // ends without a report, and the socket may be asked for again at once.
    // A wait for an event the poller no longer wants (it asked for writing
    // after reading) may still report it once.
    void want(int events);

private:
    struct State;
    explicit WatchedSocket(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

}  // namespace quor_core
