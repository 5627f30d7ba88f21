#include "core/watched_socket.h"

#include <poll.h>

#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace quor_core {

namespace asio = boost::asio;
using boost::system::error_code;

struct WatchedSocket::State : std::enable_shared_from_this<State> {
    State(const asio::any_io_executor& strand, Report r) : desc(strand), report(std::move(r)) {}
    ~State() { std::ignore = desc.release(); }  // the poller's socket: never closed here

    void arm();
    void wait(asio::posix::descriptor_base::wait_type type, int event);
    void kick();
    void deliver(int ready);

    asio::posix::stream_descriptor desc;
    Report report;
    int wanted = 0;
    bool released = false;
    // Waits and queued reports belong to the generation they were armed in.
    // Dropping every wait starts a new one: what was armed before ends
    // without a report and leaves the flags below alone, which by then
    // describe the waits armed since.
    std::uint64_t generation = 0;
    bool read_armed = false;
    bool write_armed = false;
    bool kick_queued = false;  // a report of the present state is queued
};

void WatchedSocket::State::arm() {
    if (released) return;
    if ((wanted & readable) && !read_armed) {
        read_armed = true;
        wait(asio::posix::descriptor_base::wait_read, readable);
    }
    if ((wanted & writable) && !write_armed) {
        write_armed = true;
        wait(asio::posix::descriptor_base::wait_write, writable);
    }
    kick();
}

void WatchedSocket::State::wait(asio::posix::descriptor_base::wait_type type, int event) {
    auto self = shared_from_this();
    const auto gen = generation;
    desc.async_wait(type, asio::bind_executor(desc.get_executor(), [self, gen, event](error_code ec) {
        if (gen != self->generation) return;
        (event == readable ? self->read_armed : self->write_armed) = false;
        if (ec) return;
        self->deliver(event);
    }));
}

// The present state: a readiness that arrived before the waits were armed
// produces no new edge.
void WatchedSocket::State::kick() {
    pollfd p{desc.native_handle(), 0, 0};
    if (wanted & readable) p.events |= POLLIN;
    if (wanted & writable) p.events |= POLLOUT;
    if (p.events == 0 || kick_queued) return;
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
    int ready = 0;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= readable;
    if (p.revents & POLLOUT) ready |= writable;
    if (p.revents & POLLERR) ready |= failed;
    kick_queued = true;
    auto self = shared_from_this();
    const auto gen = generation;
    asio::post(desc.get_executor(), [self, gen, ready] {
        if (gen != self->generation) return;
        self->kick_queued = false;
        self->deliver(ready);
    });
}

// Reports, then arms again what is still wanted: the wait that fired is gone.
void WatchedSocket::State::deliver(int ready) {
    if (released) return;
    report(ready);
    arm();
}

quor::Result<WatchedSocket, std::error_code> WatchedSocket::start(const asio::any_io_executor& strand, int fd,
                                                                  Report report) {
    auto s = std::make_shared<State>(strand, std::move(report));
    error_code ec;
    s->desc.assign(fd, ec);
    if (ec) return std::error_code(ec);
    return WatchedSocket(std::move(s));
}

WatchedSocket::WatchedSocket(std::shared_ptr<State> s) : s_(std::move(s)) {}
WatchedSocket::WatchedSocket(WatchedSocket&&) noexcept = default;

WatchedSocket& WatchedSocket::operator=(WatchedSocket&& o) noexcept {
    if (this != &o) {
        WatchedSocket gone(std::move(*this));
        s_ = std::move(o.s_);
    }
    return *this;
}

WatchedSocket::~WatchedSocket() {
    if (!s_) return;
    s_->released = true;
    std::ignore = s_->desc.release();  // deregisters: the waits end as aborted
}

void WatchedSocket::want(int events) {
    s_->wanted = events;
    if (events == 0) {
        // The poller may ask again before the cancelled waits' handlers have
        // run (a kept-alive connection taken up by the next request): from
        // here on nothing counts as armed, so that ask arms afresh.
        ++s_->generation;
        s_->read_armed = false;
        s_->write_armed = false;
        s_->kick_queued = false;
        error_code ec;
        s_->desc.cancel(ec);
        return;
    }
    s_->arm();
}

}  // namespace quor_core
