// The job tracker's transitions, the lease proofs and the session work's
// answer to a grant.
#include "core/jobs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <set>

#include <boost/asio/io_context.hpp>

#include "core/lease.h"
#include "core/session_work.h"
#include "proto/cbor.h"
#include "proto/keys.h"
#include "proto/trust.h"
#include "tests/core/log_capture.h"
#include "tests/core/temp_dir.h"

namespace quor_core {
namespace {

namespace pb = quor_proto::pb;
using jobs::JobError;
using jobs::JobState;
using jobs::JobTracker;

// Job and lease ids of the minted envelopes.
const std::string J1 = "11111111-1111-4111-8111-111111111111";
// Its envelope carries the lease id L1, the same as J1's, which is how the tests replay a lease
// under another job.
const std::string J2 = "22222222-2222-4222-8222-222222222222";
const std::string J3 = "33333333-3333-4333-8333-333333333333";
const std::string L1 = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string L3 = "aaaaaaaa-3333-4333-8333-333333333333";
// No minted envelope holds this id; it serves for a grant whose lease id disagrees with its
// envelope.
const std::string L9 = "aaaaaaaa-9999-4999-8999-999999999999";
// The identity the tracker is told it has. Envelope specs that give no device_id must be minted
// for this one, or their grants would fail with a device mismatch.
const std::string device_id = "0b6f1f4e-3c1a-4d7e-9b2a-5f6c7d8e9f01";
const std::string key_id = "dk_Wnp4zKSg9CDZvGK7Zpw8J1njn3I9OuENy-DwgVoH7NQ";

// The model "m1" and the 32 bytes of value 7 match what the envelopes are minted with, so a
// mismatch arises only where a test wants one. The default deadline lies far beyond the times the
// tests pass in, so it does not interfere with the lease rules.
pb::Offer offer(const std::string& id, std::int64_t deadline = 4'000'000'000'000) {
    return pb::Offer{id, "m1", quor_proto::Bytes(32, 7), 1, deadline};
}

class Tracker : public TempDir {
protected:
    void SetUp() override {
        // Must come first: the base class provides dir_, which the minting commands below write
        // into.
        TempDir::SetUp();
        // The "name" of each spec becomes the file that envelope() reads. The J3 specs other than
        // e-j3 each differ from it in one point (device, model or signer), so a refusal can be
        // traced to that point. The text goes to the shell inside single quotes and must not
        // contain one itself.
        const std::string specs = R"([
          {"name": "e-j1", "job_id": "11111111-1111-4111-8111-111111111111", "lease_id": "aaaaaaaa-1111-4111-8111-111111111111", "model_id": "m1", "model_hash_hex": ")" + hex7() + R"("},
          {"name": "e-j2", "job_id": "22222222-2222-4222-8222-222222222222", "lease_id": "aaaaaaaa-1111-4111-8111-111111111111", "model_id": "m1", "model_hash_hex": ")" + hex7() + R"("},
          {"name": "e-other-device", "job_id": "33333333-3333-4333-8333-333333333333", "lease_id": "aaaaaaaa-3333-4333-8333-333333333333", "device_id": "6a6f1f4e-3c1a-4d7e-9b2a-5f6c7d8e9f01", "model_id": "m1", "model_hash_hex": ")" +
                                  hex7() + R"("},
          {"name": "e-other-model", "job_id": "33333333-3333-4333-8333-333333333333", "lease_id": "aaaaaaaa-3333-4333-8333-333333333333", "model_id": "m2", "model_hash_hex": ")" + hex7() + R"("},
          {"name": "e-wrong-key", "signer": "registry", "job_id": "33333333-3333-4333-8333-333333333333", "lease_id": "aaaaaaaa-3333-4333-8333-333333333333", "model_id": "m1", "model_hash_hex": ")" +
                                  hex7() + R"("},
          {"name": "e-j3", "job_id": "33333333-3333-4333-8333-333333333333", "lease_id": "aaaaaaaa-3333-4333-8333-333333333333", "model_id": "m1", "model_hash_hex": ")" + hex7() + R"("}
        ])";
        const std::string cmd = "/usr/bin/python3 " QUOR_SOURCE_DIR "/tests/core/mint_leases.py " + dir_.string() +
                                " " QUOR_SOURCE_DIR "/tests/tools '" + specs + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // The time is taken from the minting script, so the tests share the clock the envelopes
        // were made with. Their deadline is this value plus 3,600,000 ms.
        std::ifstream(dir_ / "now") >> now_;
        auto ks = run_mint_keyset();
        ASSERT_TRUE(ks.has_value());
        keyset_opt_ = std::move(*ks);
    }
    // The hex form of the hash in offer(): "07" 32 times, 64 digits for 32 bytes. The two must
    // change together.
    static std::string hex7() {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "07";
        return s;
    }
    // Gives nullopt when the script fails or the key set does not verify, which lets SetUp stop
    // the test with an assertion before keyset() is used.
    std::optional<quor_proto::TrustedKeySet> run_mint_keyset() {
        const std::string cmd = "/usr/bin/python3 " QUOR_SOURCE_DIR "/tests/tools/mint.py keyset -o " +
                                (dir_ / "keyset").string();
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
        const auto roots = quor_proto::trust::trust_roots();
        auto ks = quor_proto::trust::verify_keyset(envelope("keyset"), *roots, 0);
        if (!ks) return std::nullopt;
        return std::move(*ks);
    }
    quor_proto::Bytes envelope(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The job id, lease id and deadline are passed apart from the envelope file, so a test can
    // make the outer grant disagree with the signed envelope. An offset of 0 gives the envelope's
    // own deadline, 1 a later one, and -3,600,000 puts it at now_.
    pb::LeaseGrant grant(const std::string& file, const std::string& job, const std::string& lease,
                         std::int64_t deadline_offset = 0, std::string url = "http://s.test/in") const {
        return pb::LeaseGrant{job, lease, envelope(file), std::move(url), "http://s.test/out",
                              static_cast<std::int64_t>(now_) + 3'600'000 + deadline_offset};
    }
    // An accepted job, ready for its grant.
    void accepted(JobTracker& t, const std::string& id) {
        ASSERT_TRUE(t.on_offer(offer(id), now_).ok());
        ASSERT_TRUE(t.accept(id, now_).ok());
    }

    std::uint64_t now_ = 0;
    // Filled at the end of SetUp. keyset() dereferences it without a check, so it may not be
    // called earlier.
    std::optional<quor_proto::TrustedKeySet> keyset_opt_;
    const quor_proto::TrustedKeySet& keyset() const { return *keyset_opt_; }
    const jobs::DeviceIdentity me_{device_id, key_id};
};

TEST_F(Tracker, OffersAndAnswers) {
    JobTracker t;
    auto bad = offer("x");
    // Leaves 31 bytes. A model hash of the wrong length makes the offer malformed, as does the
    // empty job id below.
    bad.model_hash.pop_back();
    EXPECT_EQ(t.on_offer(bad, 0).error().kind, JobError::Kind::MalformedOffer);
    EXPECT_EQ(t.on_offer(offer(""), 0).error().text(), "malformed offer");
    ASSERT_TRUE(t.on_offer(offer("a"), 1000).ok());
    EXPECT_EQ(t.on_offer(offer("a"), 1000).error().text(), "duplicate offer for job a");
    ASSERT_TRUE(t.on_offer(offer("b"), 1000).ok());
    EXPECT_TRUE(t.accept("a", 6000).ok());  // 5,000 ms after the offer: still in time
    // 6001 - 1000 = 5,001 ms, one past the limit. The late answer also settles the job: it moves
    // to Declined and does not stay open for another try.
    EXPECT_EQ(t.accept("b", 6001).error().text(), "offer b answered after the 5 s deadline");
    EXPECT_EQ(t.find("b")->state, JobState::Declined);
    EXPECT_EQ(t.accept("a", 6000).error().text(), "job a is not in a state that allows this");
    EXPECT_EQ(t.decline("zz", 1).error().text(), "unknown job zz");
    // A grant for a job still offered changes nothing.
    ASSERT_TRUE(t.on_offer(offer("c"), 1000).ok());
    // The grant is turned down on the job's state, before its envelope matters: the file belongs
    // to J1, yet no mismatch is reported. A bad envelope for an accepted job would instead move
    // that job to Abandoned.
    EXPECT_EQ(t.on_lease_grant(grant("e-j1", "c", L1), me_, now_, keyset()).error().text(),
              "lease grant for a job that was not accepted: c");
    EXPECT_EQ(t.find("c")->state, JobState::Offered);
    // Abandon before a lease; then the sweep.
    EXPECT_EQ(t.on_abandon("a"), (pb::Abandon{"a", "", 0}));
    // Job c has waited 6,000 ms and expires in this sweep, yet the returned list is empty. A job
    // that was accepted and then missed its deadline is listed, as the transition table shows.
    EXPECT_EQ(t.sweep(7000), std::vector<std::string>{});
    EXPECT_EQ(t.find("c")->state, JobState::Expired);  // unanswered for more than 5 s
    // A negative deadline counts as 0, so the job is kept for 600,000 ms from there: still present
    // at 599,999 and gone at 600,000. Taken as -5, it would already have been dropped by the first
    // of the two sweeps.
    ASSERT_TRUE(t.on_offer(offer("d", -5), 0).ok());
    ASSERT_TRUE(t.decline("d", 2).ok());
    t.sweep(599'999);
    EXPECT_NE(t.find("d"), nullptr);
    t.sweep(600'000);
    EXPECT_EQ(t.find("d"), nullptr);
    EXPECT_NE(t.find("a"), nullptr);  // abandoned jobs stay for the session
}

TEST_F(Tracker, GrantRules) {
    struct Case {
        const char* name;
        std::string file, job, lease;
        std::int64_t deadline_offset;
        std::string url;
        std::string reason;  // empty: granted
    };
    // Each refused case breaks one rule and keeps the rest valid. For the foreign job id, for
    // instance, the lease id matches the envelope, so that check cannot answer first. The last
    // case has a deadline equal to now_, which shows that a deadline just reached already counts
    // as passed.
    const Case cases[] = {
        {"deadline equal to the envelope's", "e-j1", J1, L1, 0, "http://s.test/in", ""},
        {"grant deadline 1 ms later", "e-j3", J3, L3, 1, "http://s.test/in", "grant deadline later than envelope"},
        {"ftp input url", "e-j3", J3, L3, 0, "ftp://s.test/in", "bad input url"},
        {"other device", "e-other-device", J3, L3, 0, "http://s.test/in", "device_id mismatch"},
        {"other model", "e-other-model", J3, L3, 0, "http://s.test/in", "model mismatch with offer"},
        {"job id of another envelope", "e-j1", J3, L1, 0, "http://s.test/in", "job_id mismatch"},
        {"lease id of another envelope", "e-j3", J3, L9, 0, "http://s.test/in", "lease_id mismatch"},
        {"deadline passed", "e-j3", J3, L3, -3'600'000, "http://s.test/in", "deadline passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker for each case, since a lease id granted in one case would be refused as
        // replayed in a later one.
        JobTracker t;
        accepted(t, c.job);
        auto r = t.on_lease_grant(grant(c.file, c.job, c.lease, c.deadline_offset, c.url), me_, now_, keyset());
        if (c.reason.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r->lease_id, c.lease);
            EXPECT_EQ(r->envelope.model_id, "m1");
            EXPECT_EQ(r->lease_deadline_ms, now_ + 3'600'000);
            EXPECT_EQ(t.find(c.job)->state, JobState::Leased);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), "lease envelope invalid for job " + c.job + ": " + c.reason);
            // A refused envelope ends the job. The tracker stores the lease id from the grant, not
            // the envelope: in the lease mismatch case it is L9, although the envelope says L3.
            EXPECT_EQ(t.find(c.job)->state, JobState::Abandoned);
            EXPECT_EQ(t.find(c.job)->lease_id, c.lease);
        }
    }
    JobTracker t;
    accepted(t, J3);
    // The contents are those of the good J3 envelope and only the signer differs, so the refusal
    // must come from the signature check. Just the start of the reason is compared, since the rest
    // is detail from the verifier.
    auto signed_by_registry = t.on_lease_grant(grant("e-wrong-key", J3, L3), me_, now_, keyset());
    ASSERT_FALSE(signed_by_registry.ok());
    EXPECT_EQ(signed_by_registry.error().reason.rfind("signature: ", 0), 0u);
}

TEST_F(Tracker, LeaseLifecycle) {
    JobTracker t;
    accepted(t, J1);
    ASSERT_TRUE(t.on_lease_grant(grant("e-j1", J1, L1), me_, now_, keyset()).ok());
    // The same job again, and another job reusing the lease id.
    EXPECT_EQ(t.on_lease_grant(grant("e-j1", J1, L1), me_, now_, keyset()).error().kind,
              JobError::Kind::NotAccepted);
    accepted(t, J2);
    // The envelope is properly signed and names J2, so the other rules pass. What refuses it is
    // the tracker's memory of L1 from the first grant.
    EXPECT_EQ(t.on_lease_grant(grant("e-j2", J2, L1), me_, now_, keyset()).error().reason, "lease id replayed");
    // A revocation without the lease id does not touch a leased job.
    EXPECT_FALSE(t.on_revoked({J1, "", 1}));
    EXPECT_EQ(t.find(J1)->state, JobState::Leased);
    ASSERT_TRUE(t.on_result_sent(J1).ok());
    LogCapture log;
    // Receipt status 2 is reported in the log, but the job still ends as Receipted: the hub has
    // answered and nothing more is due for it.
    t.on_receipt({J1, L1, 2});
    EXPECT_EQ(log.count("result for job " + J1 + " not accepted by the hub (receipt status 2)"), 1);
    EXPECT_EQ(t.find(J1)->state, JobState::Receipted);

    accepted(t, J3);
    ASSERT_TRUE(t.on_lease_grant(grant("e-j3", J3, L3), me_, now_, keyset()).ok());
    // Another job's lease id does not revoke this one; the matching id on the next line does. The
    // return value tells the caller whether the job was affected.
    EXPECT_FALSE(t.on_revoked({J3, L1, 1}));
    EXPECT_TRUE(t.on_revoked({J3, L3, 1}));
    EXPECT_EQ(t.find(J3)->state, JobState::Revoked);
    // A result that finishes after the revocation can no longer be marked as sent, so the job
    // stays Revoked.
    EXPECT_EQ(t.on_result_sent(J3).error().kind, JobError::Kind::BadState);
}

// A granted lease id is kept until its envelope's deadline: a sweep before it
// keeps refusing the id's replay; the sweep at the deadline drops the id, and
// the envelope is then refused as expired.
TEST_F(Tracker, SweepForgetsLeasesAtTheirDeadline) {
    const std::uint64_t deadline = now_ + 3'600'000;  // of the minted envelopes
    struct Case {
        const char* name;
        std::uint64_t at;
        std::size_t kept;
        std::string replay_reason;
    };
    const Case cases[] = {
        {"a millisecond before the deadline", deadline - 1, 1, "lease id replayed"},
        {"at the deadline", deadline, 0, "deadline passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobTracker t;
        accepted(t, J1);
        ASSERT_TRUE(t.on_lease_grant(grant("e-j1", J1, L1), me_, now_, keyset()).ok());
        // The second job is accepted before the sweep. Its offer has the far default deadline, so
        // the sweep does not expire it and the replay below is judged on the lease alone.
        accepted(t, J2);
        (void)t.sweep(c.at);
        EXPECT_EQ(t.seen_leases(), c.kept);
        // The replay is checked at the same time as the sweep. One millisecond early, the envelope
        // is still valid and just the remembered id can refuse it; at the deadline the expiry
        // check does so, which is why dropping the id then loses no protection.
        auto replay = t.on_lease_grant(grant("e-j2", J2, L1), me_, c.at, keyset());
        ASSERT_FALSE(replay.ok());
        EXPECT_EQ(replay.error().reason, c.replay_reason);
    }
}

// The rows of the transition table not walked above, each from a fresh job in
// its starting state.
TEST_F(Tracker, TransitionTable) {
    // The order matters: the setup below compares with >= to decide how many steps to walk, so a
    // new state has to be placed where its path includes the steps before it.
    enum class From { Offered, Accepted, Leased, ResultSent, Receipted };
    struct Case {
        const char* name;
        From from;
        std::function<void(JobTracker&)> event;
        std::optional<JobState> to;  // nullopt: removed
    };
    // Much shorter than the envelopes' 3,600,000 ms, so a grant at deadline + 1 still has a valid
    // envelope and is refused because of the offer.
    const std::uint64_t deadline = now_ + 60'000;  // the offer's deadline_ms
    // Limits are tested on both sides. An accepted job survives a sweep at the deadline and
    // expires one millisecond later; a finished job is kept at deadline + 599,999 and removed at
    // deadline + 600,000. An abandoned job outlasts even a sweep 10,000,000 ms after the deadline.
    const Case cases[] = {
        {"offered, revoked without lease", From::Offered,
         [&](JobTracker& t) { EXPECT_TRUE(t.on_revoked({J1, "", 1})); }, JobState::Declined},
        {"accepted, revoked without lease", From::Accepted,
         [&](JobTracker& t) { EXPECT_TRUE(t.on_revoked({J1, "", 1})); }, JobState::Declined},
        {"accepted, deadline passed", From::Accepted,
         [&](JobTracker& t) {
             EXPECT_EQ(t.sweep(deadline), std::vector<std::string>{});
             EXPECT_EQ(t.sweep(deadline + 1), std::vector<std::string>{J1});
         },
         JobState::Expired},
        {"expired, removed after the deadline", From::Accepted,
         [&](JobTracker& t) {
             (void)t.sweep(deadline + 1);
             (void)t.sweep(deadline + 600'000);
         }, std::nullopt},
        {"accepted, granted at the offer's deadline", From::Accepted,
         [&](JobTracker& t) { EXPECT_TRUE(t.on_lease_grant(grant("e-j1", J1, L1), me_, deadline, keyset()).ok()); },
         JobState::Leased},
        {"accepted, granted after the offer's deadline", From::Accepted,
         [&](JobTracker& t) {
             // The job ends as Expired and not as Abandoned, which is where a refused envelope
             // would have put it.
             auto r = t.on_lease_grant(grant("e-j1", J1, L1), me_, deadline + 1, keyset());
             ASSERT_FALSE(r.ok());
             EXPECT_EQ(r.error().text(), std::string("lease grant after the deadline of the offer for job ") + J1);
         },
         JobState::Expired},
        {"leased, abandoned", From::Leased,
         [&](JobTracker& t) { EXPECT_EQ(t.on_abandon(J1), (pb::Abandon{J1, L1, 0})); }, JobState::Abandoned},
        {"leased, revoked with another lease", From::Leased,
         [&](JobTracker& t) { EXPECT_FALSE(t.on_revoked({J1, L3, 1})); }, JobState::Leased},
        {"leased, receipt before the result", From::Leased, [&](JobTracker& t) { t.on_receipt({J1, L1, 1}); },
         JobState::Leased},
        {"result sent, revoked", From::ResultSent, [&](JobTracker& t) { EXPECT_TRUE(t.on_revoked({J1, L1, 1})); },
         JobState::Revoked},
        {"result sent, receipt for another lease", From::ResultSent,
         [&](JobTracker& t) { t.on_receipt({J1, L3, 1}); }, JobState::ResultSent},
        {"result sent, abandoned: nothing", From::ResultSent,
         [&](JobTracker& t) { EXPECT_EQ(t.on_abandon(J1), std::nullopt); }, JobState::ResultSent},
        {"receipted, kept until the deadline plus 600 s", From::Receipted,
         [&](JobTracker& t) { (void)t.sweep(deadline + 599'999); }, JobState::Receipted},
        {"receipted, removed", From::Receipted, [&](JobTracker& t) { (void)t.sweep(deadline + 600'000); },
         std::nullopt},
        {"abandoned jobs stay for the session", From::Leased,
         [&](JobTracker& t) {
             (void)t.on_abandon(J1);
             (void)t.sweep(deadline + 10'000'000);
         }, JobState::Abandoned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobTracker t;
        auto o = offer(J1, static_cast<std::int64_t>(deadline));
        ASSERT_TRUE(t.on_offer(o, now_).ok());
        if (c.from != From::Offered) {
            ASSERT_TRUE(t.accept(J1, now_).ok());
        }
        // Leased, ResultSent and Receipted all need the grant first. The steps run at now_, well
        // inside the offer's deadline, so none of them is refused for time.
        if (c.from >= From::Leased) {
            ASSERT_TRUE(t.on_lease_grant(grant("e-j1", J1, L1), me_, now_, keyset()).ok());
        }
        if (c.from >= From::ResultSent) {
            ASSERT_TRUE(t.on_result_sent(J1).ok());
        }
        if (c.from == From::Receipted) t.on_receipt({J1, L1, 1});
        c.event(t);
        if (!c.to) {
            EXPECT_EQ(t.find(J1), nullptr);
        } else {
            ASSERT_NE(t.find(J1), nullptr);
            EXPECT_EQ(t.find(J1)->state, *c.to);
        }
    }
}

// Lease proofs as the storage reads them.
TEST(LeaseProof, PathsNoncesAndHeader) {
    // The path for the proof is the URL's path alone: query and fragment are dropped, a URL
    // without a path gives "/", and percent escapes stay as written and are not decoded.
    const std::pair<std::string, std::string> paths[] = {
        {"http://s.test/in/abc?x=1#frag", "/in/abc"},
        {"https://s.test", "/"},
        {"http://s.test:8080/a%20b/c", "/a%20b/c"},
    };
    for (const auto& [url, path] : paths) EXPECT_EQ(lease::request_path(url).value_or("?"), path) << url;

    const auto key = quor_proto::SoftwareKey::generate();
    lease::NonceBook book;
    // The URL is checked before the lease gets an entry in the nonce book, so a failed proof
    // leaves nothing behind to forget.
    auto bad = lease::make_proof(key, book, L1, "GET", "not a url", std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text().rfind("http: bad url: ", 0), 0u);
    EXPECT_EQ(book.leases(), 0u);

    quor_proto::Hash32 body{};
    body[0] = 9;
    std::set<quor_proto::Bytes> nonces;
    // One proof of each kind with the same key, lease and URL. The PUT carries a body hash and the
    // GET none, and both nonces are collected for comparison.
    for (const bool put : {false, true}) {
        auto header = lease::make_proof(key, book, L1, put ? "PUT" : "GET", "http://s.test/out/1?sig=x",
                                        put ? std::optional(body) : std::nullopt);
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(header->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        // Back to bytes (URL-safe, unpadded) and read as the storage would.
        std::string std64 = *header;
        // Maps the URL-safe alphabet to the standard one, '-' to '+' and '_' to '/'. Padding is
        // then added up to a multiple of four: 86 characters would get two '=' to make 88.
        for (auto& ch : std64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
        while (std64.size() % 4) std64 += '=';
        auto raw = quor_proto::keys::b64_decode(std64);
        ASSERT_TRUE(raw.ok());
        auto sign1 = quor_proto::cose::parse_sign1(*raw, "quor/lease-proof/v1");
        ASSERT_TRUE(sign1.ok());
        EXPECT_TRUE(sign1->verify(key.public_key()).ok());
        // body_sha256 is listed as optional, so both proofs can be read here; the check below then
        // ties its presence to the PUT.
        auto m = quor_proto::MapReader::make(sign1->claims, {"type", "lease_id", "method", "path", "ts", "nonce"},
                                             {"body_sha256"});
        ASSERT_TRUE(m.ok());
        // The query "sig=x" is not part of the signed path.
        EXPECT_EQ(*m->text("path"), "/out/1");
        EXPECT_EQ(m->find("body_sha256") != nullptr, put);
        nonces.insert(*m->bytes_n("nonce", 16));
    }
    // Nonces go into a set, so two entries mean that they differ. The book, in contrast, counts
    // leases: two proofs for L1 make one entry, and a single forget() clears it.
    EXPECT_EQ(nonces.size(), 2u);
    EXPECT_EQ(book.leases(), 1u);
    book.forget(L1);
    EXPECT_EQ(book.leases(), 0u);
}

}  // namespace
}  // namespace quor_core

namespace quor_core {
namespace {

// The session's warning for a refused envelope is "lease envelope rejected
// for {job_id}: {reason}": the session's work gives the reason alone.
TEST_F(Tracker, SessionWorkGivesARefusedEnvelopesReasonAlone) {
    // The context is never run: offer, accept and grant give their answers directly. It is
    // declared before work, which uses its executor, and so is destroyed after it.
    boost::asio::io_context io;
    auto deps = std::make_shared<session::Deps>();
    deps->device_id = device_id;
    deps->device_key_id = key_id;
    deps->keyset = keyset();
    SessionWork work(io.get_executor(), deps, nullptr, nullptr, std::make_shared<lease::NonceBook>());
    ASSERT_TRUE(work.on_offer(offer(J3), now_).ok());
    ASSERT_TRUE(work.accept(J3, now_).ok());
    // The model differs from the offer, so the envelope itself is at fault. lease_invalid marks
    // this for the caller, which adds the job id in its own message; the tracker's full text would
    // name the job twice.
    auto refused = work.on_lease_grant(grant("e-other-model", J3, L3), now_);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().lease_invalid);
    EXPECT_EQ(refused.error().text, "model mismatch with offer");
    // Other refusals keep their whole text.
    auto unknown = work.on_lease_grant(grant("e-j1", J1, L1), now_);
    // J1 was never offered to this object, and the refusal is the same as for a job that was
    // offered but not accepted.
    ASSERT_FALSE(unknown.ok());
    EXPECT_FALSE(unknown.error().lease_invalid);
    EXPECT_EQ(unknown.error().text, "lease grant for a job that was not accepted: " + J1);
}

}  // namespace
}  // namespace quor_core
