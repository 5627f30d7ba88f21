// The job task inside an engine session: its dependencies taken from the
// session's, and its start for one granted lease. The task runs on a strand
// of its own and is never cancelled; it reports through the session's event
// channel (a heartbeat after a refused bundle, then JobFinished), and what it
// sends after the session ended is dropped.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/job_task.h"
#include "core/session.h"

namespace quor_core::job {

// The task's dependencies from the session's: the device key, model cache,
// status, the raw bytes of the verified key set (empty without one), the busy
// heartbeat and server time; the runner client, HTTP client and lease proofs
// as given.
std::shared_ptr<const JobDeps> job_deps(std::shared_ptr<const session::Deps> deps,
                                        std::shared_ptr<const RunnerClient> runner,
                                        std::shared_ptr<http::Transport> http,
                                        decltype(JobDeps::make_proof) make_proof, decltype(JobDeps::forget) forget);

// Starts the task for lease on ex; the returned function fires the job's
// pre-emption (the session keeps it).
session::FireFn start(boost::asio::any_io_executor ex, GrantedLease lease, std::shared_ptr<const JobDeps> deps,
                      session::EventSender events);

}  // namespace quor_core::job
