// The job tracker: one session's book of the jobs the engine offered, from
// offer to receipt. It decides whether an answer is still allowed, whether a
// lease grant matches what was accepted, and which lease a revocation or a
// receipt names. Owned by one session task: no locking, no I/O, the caller
// supplies server time (except the envelope's verification time).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/job_task.h"
#include "proto/pb.h"
#include "proto/result.h"
#include "proto/trust.h"

namespace quor_core::jobs {

namespace pb = quor_proto::pb;

enum class JobState { Offered, Declined, Accepted, Leased, ResultSent, Receipted, Abandoned, Revoked, Expired };

struct Job {
    JobState state = JobState::Offered;
    std::uint64_t offered_at_ms = 0;  // Offered
    std::string lease_id;             // Leased, ResultSent, Receipted, Abandoned, Revoked
    pb::Offer offer;
};

struct JobError {
    enum class Kind {
        DuplicateOffer,
        MalformedOffer,
        UnknownJob,
        BadState,
        LateAnswer,
        NotAccepted,
        OfferExpired,  // the grant came after the accepted offer's deadline
        LeaseInvalid,
    };
    Kind kind = Kind::UnknownJob;
    std::string job_id;
    std::string lease_id;  // LeaseInvalid
    std::string reason;    // LeaseInvalid
    std::string text() const;
};

// Whether the grant of an accepted offer is still awaited at server time
// now: until the offer's deadline, that instant included. The one rule for
// the device being held by the offer and for its grant being taken.
bool awaits_grant(std::uint64_t offer_deadline_ms, std::uint64_t now);

// This device as the envelope must name it.
struct DeviceIdentity {
    std::string device_id;
    std::string device_key_id;
};

class JobTracker {
public:
    quor::Result<void, JobError> on_offer(const pb::Offer& offer, std::uint64_t now);
    quor::Result<pb::Accept, JobError> accept(const std::string& job_id, std::uint64_t now);
    quor::Result<pb::Decline, JobError> decline(const std::string& job_id, std::int32_t reason);
    // Verifies the envelope at the current server time against keyset. A
    // grant after the offer's deadline expires the job (OfferExpired).
    quor::Result<job::GrantedLease, JobError> on_lease_grant(const pb::LeaseGrant& grant, const DeviceIdentity& me,
                                                             std::uint64_t now,
                                                             const quor_proto::TrustedKeySet& keyset);
    quor::Result<void, JobError> on_result_sent(const std::string& job_id);
    void on_receipt(const pb::ResultReceipt& receipt);
    bool on_revoked(const pb::LeaseRevoked& revoked);
    std::optional<pb::Abandon> on_abandon(const std::string& job_id);
    // Expires old offers and overdue accepted jobs (returned), removes
    // finished entries 10 minutes after their deadline, and forgets the
    // granted lease ids whose envelope deadline has come.
    std::vector<std::string> sweep(std::uint64_t now);

    const Job* find(const std::string& job_id) const;  // tests
    std::size_t seen_leases() const;                   // tests

private:
    std::map<std::string, Job> jobs_;
    // Lease ids granted in this session, each with its envelope's deadline.
    std::map<std::string, std::uint64_t> seen_leases_;
};

}  // namespace quor_core::jobs
