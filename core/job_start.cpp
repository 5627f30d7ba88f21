/*
 * Runs one granted lease as a detached task that reports to its session through an event sender.
 * job_deps gathers what the task needs from the session, and start launches the task and returns
 * the function that pre-empts it. The task passes on heartbeats while execute() runs and sends
 * JobFinished after it.
 */
#include "core/job_start.h"

#include <boost/asio/detached.hpp>

#include "core/clock.h"
#include "core/runtime.h"

namespace quor_core::job {

namespace asio = boost::asio;
namespace pb = quor_proto::pb;

namespace {

asio::awaitable<void> send_event(session::EventSender events, session::Event e) {
    std::ignore = co_await events.send(e);  // false: the session has ended, the event is dropped
}

// The parameters are taken by value so the coroutine frame owns them: the task is detached and
// runs on after start() has returned.
asio::awaitable<void> report_job(GrantedLease lease, std::shared_ptr<const JobDeps> deps, Preempt preempt,
                                 session::EventSender events) {
    // A coroutine lambda reads its captures through the lambda object, so that object must outlive
    // each send. This local stays in the frame until execute() has finished.
    SendHeartbeat send_heartbeat = [events](pb::Heartbeat hb) -> asio::awaitable<void> {
        // Named before it is awaited: with g++ 12 a braced temporary of a
        // co_await expression left the heartbeat's list of cached models
        // freed while the session still read it.
        session::Event e = session::SendEvent{pb::NodeBody(std::move(hb))};
        co_await send_event(events, std::move(e));
    };
    JobReport report = co_await execute(std::move(lease), std::move(deps), std::move(preempt), send_heartbeat);
    session::Event finished = session::JobFinished{std::move(report.job_id), std::move(report.message),
                                                   report.elapsed_ms};
    co_await send_event(events, std::move(finished));
}

}  // namespace

std::shared_ptr<const JobDeps> job_deps(std::shared_ptr<const session::Deps> deps,
                                        std::shared_ptr<const RunnerClient> runner,
                                        std::shared_ptr<http::Transport> http,
                                        decltype(JobDeps::make_proof) make_proof, decltype(JobDeps::forget) forget) {
    auto d = std::make_shared<JobDeps>();
    d->device_key = deps->device_key;
    d->registry = deps->registry;
    d->runner = std::move(runner);
    if (deps->keyset) d->keyset = deps->keyset->raw;
    d->http = std::move(http);
    d->status = deps->status;
    d->make_proof = std::move(make_proof);
    d->forget = std::move(forget);
    // The captured pointer keeps the session's dependencies alive as long as the job's, and the
    // heartbeat is built at each call, so it shows the state of that moment.
    d->busy_heartbeat = [deps] { return session::heartbeat(*deps, true); };
    d->server_now = [] { return clock::server_now_ms(); };
    return d;
}

session::FireFn start(asio::any_io_executor ex, GrantedLease lease, std::shared_ptr<const JobDeps> deps,
                      session::EventSender events) {
    // The task and the returned function each hold their own Preempt object, so fire() reaches the
    // task only because copies share one signal.
    Preempt preempt;
    auto task = report_job(std::move(lease), std::move(deps), preempt, std::move(events));
    rt::spawn(ex, std::move(task), asio::detached);
    return [preempt]() mutable { preempt.fire(); };
}

}  // namespace quor_core::job
