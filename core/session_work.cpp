/*
 * Feeds one session's job messages to a job tracker and turns verified lease grants into running
 * tasks. A grant the tracker accepts is parked in granted_ under its job id until start_job takes
 * it out and hands it to the job task. The proof and forget hooks built in the constructor use a
 * nonce book that the factory passes to every session's object. granted_ changes without a lock,
 * so calls must not overlap.
 */
#include "core/session_work.h"

#include "core/bench_task.h"

#include <boost/asio/detached.hpp>

namespace quor_core {

namespace asio = boost::asio;

namespace {

template <typename T>
quor::Result<void, std::string> as_text(const quor::Result<T, jobs::JobError>& r) {
    if (!r) return quor::Err(r.error().text());
    return {};
}

}  // namespace

SessionWork::SessionWork(asio::any_io_executor ex, std::shared_ptr<const session::Deps> deps,
                         std::shared_ptr<const RunnerClient> runner, std::shared_ptr<http::Transport> http,
                         std::shared_ptr<lease::NonceBook> nonce_book)
    : ex_(std::move(ex)), deps_(std::move(deps)), runner_(runner), http_(http) {
    // Read through deps_, as the parameter deps was already moved from. The two lambdas hold
    // shared pointers to the key and the book, not this object, so they still work after it is
    // gone.
    auto key = deps_->device_key;
    auto book = nonce_book;
    auto proof = [key, book](const std::string& lease_id, std::string_view method, const std::string& url,
                             std::optional<quor_proto::Hash32> body) {
        return lease::make_proof(*key, *book, lease_id, method, url, body);
    };
    auto forget = [book](const std::string& lease_id) { book->forget(lease_id); };
    // runner and http can be moved here because runner_ and http_ hold copies, which start_bench
    // needs later.
    job_deps_ = job::job_deps(deps_, std::move(runner), std::move(http), proof, forget);
}

quor::Result<void, std::string> SessionWork::on_offer(const pb::Offer& offer, std::uint64_t now) {
    return as_text(tracker_.on_offer(offer, now));
}

quor::Result<void, std::string> SessionWork::accept(const std::string& job_id, std::uint64_t now) {
    return as_text(tracker_.accept(job_id, now));
}

quor::Result<void, std::string> SessionWork::decline(const std::string& job_id, std::int32_t reason) {
    return as_text(tracker_.decline(job_id, reason));
}

quor::Result<session::Work::GrantAccepted, session::Work::GrantRefused> SessionWork::on_lease_grant(
    const pb::LeaseGrant& grant, std::uint64_t now) {
    // Refused before the tracker sees the grant, with the same flag as an invalid lease, because
    // nothing could verify it.
    if (!deps_->keyset) return GrantRefused{true, "no verified key set"};
    auto r = tracker_.on_lease_grant(grant, {deps_->device_id, deps_->device_key_id}, now, *deps_->keyset);
    if (!r) {
        // The session's warning names the job itself: a refused envelope
        // gives only its reason.
        const bool invalid = r.error().kind == jobs::JobError::Kind::LeaseInvalid;
        return GrantRefused{invalid, invalid ? r.error().reason : r.error().text()};
    }
    // The model id is copied before the next line moves the lease away. A second grant for the
    // same job replaces the parked one.
    GrantAccepted accepted{r->envelope.model_id};
    granted_.insert_or_assign(grant.job_id, std::move(*r));
    return accepted;
}

bool SessionWork::on_revoked(const pb::LeaseRevoked& revoked) { return tracker_.on_revoked(revoked); }

void SessionWork::on_receipt(const pb::ResultReceipt& receipt) { tracker_.on_receipt(receipt); }

void SessionWork::on_result_sent(const std::string& job_id) { std::ignore = tracker_.on_result_sent(job_id); }

void SessionWork::on_abandon(const std::string& job_id) { std::ignore = tracker_.on_abandon(job_id); }

void SessionWork::sweep(std::uint64_t now) { std::ignore = tracker_.sweep(now); }

session::FireFn SessionWork::start_job(const std::string& job_id, session::EventSender events) {
    // Extracting removes the entry, so one parked grant starts one task. An unknown or already
    // started job gets a function that does nothing.
    auto node = granted_.extract(job_id);
    if (node.empty()) return [] {};
    return job::start(ex_, std::move(node.mapped()), job_deps_, std::move(events));
}

session::FireFn SessionWork::start_bench(const pb::BenchmarkOffer& offer, session::EventSender events) {
    return bench::start(ex_, offer, deps_, runner_, http_, std::move(events));
}

std::function<std::unique_ptr<session::Work>(std::shared_ptr<const session::Deps>)> SessionWork::factory(
    asio::any_io_executor ex, std::shared_ptr<const RunnerClient> runner, std::shared_ptr<http::Transport> http,
    std::shared_ptr<lease::NonceBook> nonce_book) {
    // The captures are copied, not moved, so the factory can serve session after session, each
    // with a fresh tracker and an empty granted_.
    return [ex, runner, http, nonce_book](std::shared_ptr<const session::Deps> deps) -> std::unique_ptr<session::Work> {
        return std::make_unique<SessionWork>(ex, std::move(deps), runner, http, nonce_book);
    };
}

}  // namespace quor_core
