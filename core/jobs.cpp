/*
 * Keeps a state machine per job id: Offered, Accepted, Leased, ResultSent, Receipted, with
 * Declined, Expired, Abandoned and Revoked as the ways out. The event methods look the job up,
 * leave it alone when its state does not fit, and otherwise move it on; on_lease_grant also hands
 * back the work order for the job task. A second map of granted lease ids stands apart from the
 * jobs and stops one envelope from being used twice. Time has no effect by itself: it counts only
 * when a call brings it in, so sweep has to be called from time to time.
 */
#include "core/jobs.h"

#include "core/clock.h"
#include "core/log.h"

namespace quor_core::jobs {

namespace {

// Shared by accept and sweep, and still open at its last instant: an offer taken at 1000 may be
// accepted at 6000 but not at 6001.
constexpr std::uint64_t answer_window_ms = 5000;
constexpr std::uint64_t keep_after_deadline_ms = 600000;

// Gives 0 when the clock was set back, where a plain unsigned difference would wrap and make a new
// offer look overdue.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
// The message's times are signed. A negative deadline becomes 0 and so reads as long past, not as
// a huge time in the future.
std::uint64_t clamp0(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

JobError error(JobError::Kind k, std::string job_id) { return JobError{k, std::move(job_id), {}, {}}; }

// The first rule of the verified envelope that the grant breaks, if any.
std::optional<std::string> broken_rule(const quor_proto::LeaseEnvelope& env, const pb::LeaseGrant& grant,
                                       const Job& job, const DeviceIdentity& me, std::uint64_t now,
                                       const std::map<std::string, std::uint64_t>& seen) {
    const std::uint64_t grant_deadline = clamp0(grant.lease_deadline_ms);
    if (env.job_id != grant.job_id) return "job_id mismatch";
    if (env.lease_id != grant.lease_id) return "lease_id mismatch";
    if (env.device_id != me.device_id) return "device_id mismatch";
    if (env.device_key_id != me.device_key_id) return "device_key_id mismatch";
    const auto& h = job.offer.model_hash;
    // The size is compared first because the offer's hash is of variable length and std::equal
    // would read the envelope's hash for as many bytes as the offer has.
    if (h.size() != env.model_hash.size() || !std::equal(h.begin(), h.end(), env.model_hash.begin()) ||
        env.model_id != job.offer.model_id)
        return "model mismatch with offer";
    if (!(now < env.deadline && now < grant_deadline)) return "deadline passed";
    // The grant may shorten the signed deadline but not extend it: with 90000 in the envelope,
    // 80000 passes and 100000 is refused.
    if (grant_deadline > env.deadline) return "grant deadline later than envelope";
    // Must stay behind the deadline check: sweep forgets an id once its envelope's deadline has
    // come, and from then on only that check refuses the grant.
    if (seen.count(grant.lease_id)) return "lease id replayed";
    // rfind from position 0 is a prefix test. It minds case, so a scheme in capitals is refused.
    if (grant.input_url.rfind("https://", 0) != 0 && grant.input_url.rfind("http://", 0) != 0) return "bad input url";
    return std::nullopt;
}

}  // namespace

std::string JobError::text() const {
    switch (kind) {
        case Kind::DuplicateOffer: return "duplicate offer for job " + job_id;
        case Kind::MalformedOffer: return "malformed offer";
        case Kind::UnknownJob: return "unknown job " + job_id;
        case Kind::BadState: return "job " + job_id + " is not in a state that allows this";
        // The 5 s is written out here and has to change together with answer_window_ms.
        case Kind::LateAnswer: return "offer " + job_id + " answered after the 5 s deadline";
        case Kind::NotAccepted: return "lease grant for a job that was not accepted: " + job_id;
        case Kind::OfferExpired: return "lease grant after the deadline of the offer for job " + job_id;
        case Kind::LeaseInvalid: return "lease envelope invalid for job " + job_id + ": " + reason;
    }
    return {};
}

bool awaits_grant(std::uint64_t offer_deadline_ms, std::uint64_t now) { return now <= offer_deadline_ms; }

quor::Result<void, JobError> JobTracker::on_offer(const pb::Offer& offer, std::uint64_t now) {
    if (offer.job_id.empty() || offer.model_id.empty() || offer.model_hash.size() != 32)
        return error(JobError::Kind::MalformedOffer, offer.job_id);
    // An id stays taken in whatever state its entry is, even a finished one, until sweep removes
    // it. The existing entry is left untouched.
    if (jobs_.count(offer.job_id)) return error(JobError::Kind::DuplicateOffer, offer.job_id);
    jobs_.emplace(offer.job_id, Job{JobState::Offered, now, {}, offer});
    return {};
}

quor::Result<pb::Accept, JobError> JobTracker::accept(const std::string& job_id, std::uint64_t now) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return error(JobError::Kind::UnknownJob, job_id);
    if (it->second.state != JobState::Offered) return error(JobError::Kind::BadState, job_id);
    if (since(now, it->second.offered_at_ms) > answer_window_ms) {
        // The late answer closes the offer, so another try gives BadState and not LateAnswer.
        it->second.state = JobState::Declined;
        return error(JobError::Kind::LateAnswer, job_id);
    }
    it->second.state = JobState::Accepted;
    return pb::Accept{job_id};
}

quor::Result<pb::Decline, JobError> JobTracker::decline(const std::string& job_id, std::int32_t reason) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return error(JobError::Kind::UnknownJob, job_id);
    // No time window applies here: a late decline goes through as long as sweep has not expired
    // the offer.
    if (it->second.state != JobState::Offered) return error(JobError::Kind::BadState, job_id);
    it->second.state = JobState::Declined;
    return pb::Decline{job_id, reason};
}

quor::Result<job::GrantedLease, JobError> JobTracker::on_lease_grant(const pb::LeaseGrant& grant,
                                                                     const DeviceIdentity& me, std::uint64_t now,
                                                                     const quor_proto::TrustedKeySet& keyset) {
    auto it = jobs_.find(grant.job_id);
    if (it == jobs_.end() || it->second.state != JobState::Accepted)
        return error(JobError::Kind::NotAccepted, grant.job_id);
    Job& job = it->second;
    // The grant of an offer whose deadline passed is no longer awaited: the
    // device may have taken other work meanwhile.
    if (!awaits_grant(clamp0(job.offer.deadline_ms), now)) {
        job.state = JobState::Expired;
        return error(JobError::Kind::OfferExpired, grant.job_id);
    }
    auto env = keyset.verify_lease_envelope(grant.lease_envelope, clock::server_now_ms());
    std::optional<std::string> refused;
    if (!env) refused = "signature: " + env.error().text();
    // Runs only after the signature held; otherwise env has no value to read, and the signature
    // error would be lost.
    if (!refused) refused = broken_rule(*env, grant, job, me, now, seen_leases_);
    if (refused) {
        // The job leaves Accepted, so one bad grant ends it: a correct grant sent afterwards is
        // refused as NotAccepted.
        job.state = JobState::Abandoned;
        job.lease_id = grant.lease_id;
        return JobError{JobError::Kind::LeaseInvalid, grant.job_id, grant.lease_id, *refused};
    }
    // Recorded only for a grant that passed, with the signed deadline and not the grant's shorter
    // one, since the envelope could be presented again until then.
    seen_leases_.emplace(grant.lease_id, env->deadline);
    job.state = JobState::Leased;
    job.lease_id = grant.lease_id;
    return job::GrantedLease{grant.job_id, grant.lease_id, grant.input_url, grant.output_url, std::move(*env),
                             clamp0(grant.lease_deadline_ms)};
}

quor::Result<void, JobError> JobTracker::on_result_sent(const std::string& job_id) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return error(JobError::Kind::UnknownJob, job_id);
    // A lease revoked during the run is no longer Leased, so its result is reported as BadState.
    if (it->second.state != JobState::Leased) return error(JobError::Kind::BadState, job_id);
    it->second.state = JobState::ResultSent;
    return {};
}

void JobTracker::on_receipt(const pb::ResultReceipt& r) {
    if (r.status != 1)
        log::get("quor_core::jobs")
            ->warn("result for job {} not accepted by the hub (receipt status {})", r.job_id, r.status);
    // A status other than 1 is only logged; the receipt still closes the job. The lease id must
    // match, so a receipt for another lease changes nothing.
    auto it = jobs_.find(r.job_id);
    if (it != jobs_.end() && it->second.state == JobState::ResultSent && it->second.lease_id == r.lease_id)
        it->second.state = JobState::Receipted;
}

bool JobTracker::on_revoked(const pb::LeaseRevoked& r) {
    auto it = jobs_.find(r.job_id);
    if (it == jobs_.end()) return false;
    Job& job = it->second;
    // Without a lease id the message can only concern a job that has no lease yet. True is
    // returned just when the state changed, so a repeated revocation gives false.
    if (r.lease_id.empty()) {
        if (job.state != JobState::Offered && job.state != JobState::Accepted) return false;
        job.state = JobState::Declined;
        return true;
    }
    if ((job.state != JobState::Leased && job.state != JobState::ResultSent) || job.lease_id != r.lease_id)
        return false;
    job.state = JobState::Revoked;
    return true;
}

std::optional<pb::Abandon> JobTracker::on_abandon(const std::string& job_id) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return std::nullopt;
    Job& job = it->second;
    // An accepted job has no lease, so its Abandon carries an empty lease id. Outside Accepted and
    // Leased there is nothing to give up, and a second call returns nothing.
    if (job.state == JobState::Accepted) job.lease_id.clear();
    else if (job.state != JobState::Leased) return std::nullopt;
    job.state = JobState::Abandoned;
    return pb::Abandon{job_id, job.lease_id, 0};
}

std::vector<std::string> JobTracker::sweep(std::uint64_t now) {
    std::vector<std::string> expired;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        Job& job = it->second;
        const std::uint64_t deadline = clamp0(job.offer.deadline_ms);
        if (job.state == JobState::Offered && since(now, job.offered_at_ms) > answer_window_ms) {
            // An unanswered offer expires silently, while an accepted job is also reported to the
            // caller.
            job.state = JobState::Expired;
        } else if (job.state == JobState::Accepted && !awaits_grant(deadline, now)) {
            job.state = JobState::Expired;
            expired.push_back(it->first);
        }
        // Read after the changes above, so an entry can expire and be erased in one pass; its id
        // has been copied into the list by then.
        const bool finished =
            job.state == JobState::Declined || job.state == JobState::Receipted || job.state == JobState::Expired;
        // With an offer deadline of 1000000 the entry goes at 1600000. The sum cannot overflow, as
        // the deadline comes from a signed 64-bit value.
        if (finished && now >= deadline + keep_after_deadline_ms) {
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    // A lease id guards against a replayed envelope only until the envelope's
    // deadline: from then on its grant is refused as expired before the
    // replay check, so a session of many jobs need not keep every id.
    std::erase_if(seen_leases_, [now](const auto& lease) { return now >= lease.second; });
    return expired;
}

// The pointer stays good while other jobs come and go, but not once sweep erases this entry.
const Job* JobTracker::find(const std::string& job_id) const {
    auto it = jobs_.find(job_id);
    return it == jobs_.end() ? nullptr : &it->second;
}

std::size_t JobTracker::seen_leases() const { return seen_leases_.size(); }

}  // namespace quor_core::jobs
