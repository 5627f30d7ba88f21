// The jobs of one engine session: the job tracker behind the session's
// questions, and the job task started for every verified lease grant.
// Benchmark offers start the benchmark task. One per session, used by the
// session task only.
#pragma once

#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/http.h"
#include "core/job_start.h"
#include "core/jobs.h"
#include "core/lease.h"
#include "core/runner_client.h"
#include "core/session.h"

namespace quor_core {

namespace pb = quor_proto::pb;

class SessionWork final : public session::Work {
public:
    SessionWork(boost::asio::any_io_executor ex, std::shared_ptr<const session::Deps> deps,
                std::shared_ptr<const RunnerClient> runner, std::shared_ptr<http::Transport> http,
                std::shared_ptr<lease::NonceBook> nonce_book);

    quor::Result<void, std::string> on_offer(const pb::Offer& offer, std::uint64_t server_now) override;
    quor::Result<void, std::string> accept(const std::string& job_id, std::uint64_t server_now) override;
    quor::Result<void, std::string> decline(const std::string& job_id, std::int32_t reason) override;
    quor::Result<GrantAccepted, GrantRefused> on_lease_grant(const pb::LeaseGrant& grant,
                                                             std::uint64_t server_now) override;
    bool on_revoked(const pb::LeaseRevoked& revoked) override;
    void on_receipt(const pb::ResultReceipt& receipt) override;
    void on_result_sent(const std::string& job_id) override;
    void on_abandon(const std::string& job_id) override;
    void sweep(std::uint64_t server_now) override;
    session::FireFn start_job(const std::string& job_id, session::EventSender events) override;
    session::FireFn start_bench(const pb::BenchmarkOffer& offer, session::EventSender events) override;

    // The factory a session's Deps carries.
    static std::function<std::unique_ptr<session::Work>(std::shared_ptr<const session::Deps>)> factory(
        boost::asio::any_io_executor ex, std::shared_ptr<const RunnerClient> runner,
        std::shared_ptr<http::Transport> http, std::shared_ptr<lease::NonceBook> nonce_book);

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<const session::Deps> deps_;
    std::shared_ptr<const RunnerClient> runner_;
    std::shared_ptr<http::Transport> http_;
    std::shared_ptr<const job::JobDeps> job_deps_;
    jobs::JobTracker tracker_;
    std::map<std::string, job::GrantedLease> granted_;  // verified, task not started yet
};

}  // namespace quor_core
