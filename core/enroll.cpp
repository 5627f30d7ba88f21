// Device registration: the run (one at a time, cancellable through the
// registration-cancel generation, preparation limited in time), the request
// preparation, the submission, and the resume at start.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/agent.h"
#include "core/identity/attest.h"
#include "core/identity/seal.h"
#include "core/log.h"
#include "core/zelvo.h"
#include "proto/claims.h"
#include "proto/cose.h"
#include "proto/keys.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
// Registers this computer with the account server in runs that a newer run or a cancel can
// overtake. A run raises a generation counter, takes the lock, passes the entry checks and races
// its preparation against a newer generation and a time limit. The preparation ends in a list of
// devices to choose from or in a complete signed request, which is then submitted and its answer
// stored. What a run shows goes through set_signin_if with its own generation. At start,
// resume_enrollment reads the saved state and either starts such a run or shows why none is
// started.
constexpr const char* module = "quor_core::enroll";
// The key name is written to the state only when it differs from this one; see submit_enrollment.
constexpr const char* default_tpm_key_name = "BreloCompute-Device-Key";
constexpr std::size_t candidate_name_chars = 40;
const char* replace_not_confirmed_message =
    "Brelo Compute couldn't confirm that this is the same computer. Register it as a new device instead.";

// text cut to its first n characters (Unicode scalar values).
std::string first_chars(const std::string& text, std::size_t n) {
    // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it, so a
    // character is not cut in half. With n = 1, "éa" gives both bytes of "é". A shorter text comes
    // back whole.
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

std::string as_text(const quor_proto::Bytes& b) { return std::string(b.begin(), b.end()); }

// The challenge's nonce and activation decoded, and the key's attestation.
quor::Result<EnrollAttestation, AgentError> attest_challenge(const EnrollmentChallenge& challenge,
                                                             const DeviceKey& key,
                                                             const std::optional<identity::EndorsementMaterial>& areas) {
    auto nonce = quor_proto::keys::b64_decode(challenge.nonce);
    if (!nonce) return fail<EnrollAttestation>(nonce.error().text());
    // The copy into the fixed-size nonce below relies on this length; a longer value would write
    // past its end.
    if (nonce->size() != 32) return fail<EnrollAttestation>("enrollment nonce must be 32 bytes");
    std::optional<identity::attest::Activation> activation;
    // The activation is optional, but when the challenge carries one, both parts must decode or
    // the whole attestation fails.
    if (const auto& act = challenge.tpm_activation) {
        auto blob = quor_proto::keys::b64_decode(act->credential_blob);
        if (!blob) return fail<EnrollAttestation>(blob.error().text());
        auto secret = quor_proto::keys::b64_decode(act->encrypted_secret);
        if (!secret) return fail<EnrollAttestation>(secret.error().text());
        activation = identity::attest::Activation{std::move(*blob), std::move(*secret)};
    }
    EnrollAttestation a;
    a.challenge_id = challenge.challenge_id;
    std::copy(nonce->begin(), nonce->end(), a.nonce.begin());
    auto att = identity::attestation(key, "linux", a.nonce, a.challenge_id, activation, areas, false);
    a.format = std::move(att.format);
    // The blob may be absent even when the format is "tpm2"; prepare_request looks for exactly
    // that case.
    a.blob = std::move(att.data);
    return a;
}

// The registration request body (keys in ascending order when written).
// Built outside the coroutines: g++ 12 mishandles brace-initialised
// temporaries inside coroutine frames.
json enroll_body(const EnrollAttestation& att, const std::string& sig, const quor_proto::HwClaims& hw,
                 const DeviceKey& key, const std::string& hw_ids, const std::optional<std::string>& replaces) {
    // Any storage other than software is reported as "tpm2-platform".
    json claims{{"os", hw.os}, {"arch", hw.arch}, {"cpu", hw.cpu}, {"ram_mb", hw.ram_mb},
                {"key_storage", key.storage() == KeyStorage::software ? "software-dev" : "tpm2-platform"}};
    // Unknown graphics values are left out of the claims, whereas a missing attestation blob is
    // sent as an explicit null.
    if (hw.gpu) claims["gpu"] = *hw.gpu;
    if (hw.vram_mb) claims["vram_mb"] = *hw.vram_mb;
    // Key and signature are raw bytes and go through base64, because JSON strings must be valid
    // text. The consent entry names the version and the hash of the text, which ties the request
    // to the wording that was agreed to.
    json body{{"challenge_id", att.challenge_id},
              {"public_key", zelvo::b64(as_text(key.spki_der()))},
              {"key_attestation", {{"format", att.format}, {"blob", att.blob ? json(*att.blob) : json(nullptr)}}},
              {"nonce_sig", zelvo::b64(sig)},
              {"hw_claims", std::move(claims)},
              {"agent_version", "0.2.1"},
              {"os", "linux"},
              {"arch", "x86_64"},
              {"hw_ids", hw_ids},
              {"hw_consent", {{"version", consent::version}, {"text_sha256", consent::text_sha256()}}}};
    if (replaces) body["replaces_device_id"] = *replaces;
    return body;
}

// A refused answer record (built outside the coroutines: g++ 12 destroys a
// braced temporary inside a coroutine's co_return twice).
quor::Result<void, AgentError> read_failed(std::string text) {
    return fail<void>(zelvo::Failure{zelvo::ReadError{std::move(text)}});
}

// Whether the account server has settled a registration: it answered, and
// not with a server failure (5xx), which may come after the registration
// was made.
bool registration_answered(const zelvo::Outcome<json>& answer) {
    // A 409 is settled; a 503 or a broken connection is not, because the registration may exist
    // although no usable answer came. An error that is neither a transport failure nor an
    // account-server error counts as answered. submit_enrollment drops its idempotency key on true
    // and keeps it on false.
    if (answer) return true;
    if (answer.error().transport() != nullptr) return false;
    const ZelvoError* e = answer.error().zelvo();
    return e == nullptr || e->status < 500;
}

// Consent withdrawn during a run: reported like the account server's refusal.
quor::Result<PreparedEnrollment, AgentError> consent_refusal() {
    ZelvoError e;
    // Status 0 shows that no HTTP answer stands behind this refusal.
    e.status = 0;
    e.code = "consent_required";
    return fail<PreparedEnrollment>(zelvo::Failure{std::move(e)});
}

// What a lost race of the preparation means: overtaken, or out of time.
quor::Result<std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>, AgentError> race_error(std::size_t index) {
    using T = std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>;
    // The index follows the order of the race in guarded_prepare: 1 is the generation watcher and
    // 2 the time limit. Changing that order means changing this line too. Index 0, a finished
    // preparation, does not come here.
    return index == 1 ? fail<T>(EnrollCancelled{}) : fail<T>(NoAnswer{});
}

}  // namespace

quor::Result<std::string, AgentError> agent::enroll_nonce_sig(const std::string& challenge_id,
                                                              const quor_proto::Hash32& nonce, const DeviceKey& key) {
    quor_proto::EnrollClaims claims{challenge_id, nonce};
    const auto value = claims.to_value();
    // The claims are read back before signing, so a challenge that the claims reader would refuse
    // is reported as a bad challenge and never signed.
    if (auto back = quor_proto::EnrollClaims::from_value(value); !back) {
        return AgentError("enrollment challenge: " + back.error().text());
    }
    auto signed_bytes = quor_proto::cose::sign1(value, key);
    if (!signed_bytes) return AgentError(signed_bytes.error().text());
    return as_text(*signed_bytes);
}

// Failures are logged and give an empty list. prepare_enrollment reads that as nothing to replace,
// so a failed listing does not stop the registration.
asio::awaitable<std::vector<ReplaceCandidate>> Agent::replace_candidates() {
    auto token = co_await access_token();
    if (!token) {
        log::get(module)->warn("could not list this account's devices: {}", token.error().chain());
        co_return std::vector<ReplaceCandidate>();
    }
    auto list = co_await zelvo_->get_json("/v1/devices", *token);
    if (!list) {
        log::get(module)->warn("could not list this account's devices: {}", list.error().message());
        co_return std::vector<ReplaceCandidate>();
    }
    std::vector<ReplaceCandidate> out;
    // Points into list, which must stay alive while the loop runs. An answer of another shape
    // gives an empty result.
    const json* data = list->is_object() && list->contains("data") ? &(*list)["data"] : nullptr;
    if (data == nullptr || !data->is_array()) co_return out;
    for (const auto& d : *data) {
        if (!d.is_object()) continue;
        const auto os = d.find("os");
        const auto st = d.find("status");
        const auto id = d.find("device_id");
        // An entry must say "linux" to be offered; a missing or non-string os drops it. A missing
        // status, by contrast, counts as not revoked. Comparing a JSON value with text is simply
        // unequal for other types and does not throw.
        if (os == d.end() || *os != "linux") continue;
        if (st != d.end() && *st == "revoked") continue;
        // The id is what a replacement request sends, so an entry without one cannot be offered.
        // Name and last day are optional and just stay unset.
        if (id == d.end() || !id->is_string()) continue;
        ReplaceCandidate c;
        c.device_id = id->get<std::string>();
        const auto name = d.find("name");
        if (name != d.end() && name->is_string()) c.name = first_chars(name->get<std::string>(), candidate_name_chars);
        const auto seen = d.find("last_seen_day");
        if (seen != d.end() && seen->is_string()) c.last_seen_day = seen->get<std::string>();
        out.push_back(std::move(c));
    }
    co_return out;
}

// A challenge and the key's attestation: a key held in a TPM sends the
// TPM's public areas with the challenge request and is attested with the
// activation the account server answers.
asio::awaitable<quor::Result<EnrollAttestation, AgentError>> Agent::enrollment_attestation(SharedKey key) {
    std::optional<identity::EndorsementMaterial> areas;
    std::optional<TpmPublics> publics;
    if (auto tpm = key->tpm()) {
        auto e = tpm->endorsement();
        if (e) {
            // Must come before the move on the next line, which empties e. The two copies serve
            // different ends: publics goes out with the challenge request, areas is needed for the
            // attestation afterwards.
            publics = TpmPublics{as_text(e->ek_public), as_text(e->aik_public)};
            areas = std::move(*e);
        } else {
            // Not fatal: the challenge is then requested without the public areas, and
            // prepare_request judges by the resulting attestation whether to fall back to a
            // software key.
            log::get(module)->warn("this TPM cannot give its EK/AIK: {}", e.error());
        }
    }
    auto token = co_await access_token();
    if (!token) co_return std::move(token).error();
    auto challenge = co_await zelvo_->enrollment_challenge(*token, publics);
    if (!challenge) co_return fail<EnrollAttestation>(std::move(challenge).error());
    co_return attest_challenge(*challenge, *key, areas);
}

asio::awaitable<quor::Result<std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>, AgentError>>
Agent::prepare_enrollment(EnrollChoice choice) {
    using Out = quor::Result<std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>, AgentError>;
    // Fetched first, so a sign-in problem is reported as such before any device is listed.
    auto token = co_await access_token();
    if (!token) {
        Out failed = std::move(token).error();
        co_return failed;
    }
    std::optional<std::string> replaces;
    if (choice.kind == EnrollChoice::undecided) {
        auto candidates = co_await replace_candidates();
        // Ends the preparation before a challenge is requested. The user's answer arrives as a new
        // run with a decided choice, which skips this listing.
        if (!candidates.empty()) {
            Out choose = std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>(std::move(candidates));
            co_return choose;
        }
    } else if (choice.kind == EnrollChoice::replace) {
        replaces = choice.device_id;
    }
    auto request = co_await prepare_request(std::move(*token), std::move(replaces));
    Out out = request ? Out(std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>(std::move(*request)))
                      : Out(std::move(request).error());
    co_return out;
}

// Steps 3 to 10 of the preparation: consent, challenge and attestation (with
// the software-key fallback), nonce signature, hardware claims and report.
asio::awaitable<quor::Result<PreparedEnrollment, AgentError>> Agent::prepare_request(std::string token,
                                                                                      std::optional<std::string> replaces) {
    // Checked again although enrollment_checks did so, because the token and the device list were
    // awaited in between and consent may have been withdrawn meanwhile.
    if (!consent_given()) co_return consent_refusal();
    PreparedEnrollment p;
    p.token = std::move(token);
    p.replaces = std::move(replaces);
    p.key = key();
    auto att = co_await enrollment_attestation(p.key);
    if (!att) co_return std::move(att).error();
    // A TPM format without a blob means that the TPM could not prove its key. The TPM key is
    // remembered in discard, not removed yet, since the new registration may still fail.
    if (att->format == "tpm2" && !att->blob) {
        log::get(module)->warn("this TPM gave no tpm2 attestation: enrolling with a software key (capped, Probation tier)");
        p.discard = p.key;
        auto soft = identity::software_key(data_dir_);
        if (!soft) co_return fail<PreparedEnrollment>(std::move(soft).error());
        p.key = std::move(*soft);
        // The new key needs a challenge of its own: the first nonce and activation were requested
        // for the key being given up.
        att = co_await enrollment_attestation(p.key);
        if (!att) co_return std::move(att).error();
    }
    // Signature and hardware ids both use att and p.key as they stand after a possible fallback.
    // Computed earlier, they could name the old challenge or be signed by the discarded key.
    auto sig = agent::enroll_nonce_sig(att->challenge_id, att->nonce, *p.key);
    if (!sig) co_return std::move(sig).error();
    auto hw_ids = signed_hw_ids(att->challenge_id, *p.key);
    if (!hw_ids) co_return fail<PreparedEnrollment>(std::move(hw_ids).error());
    p.body = enroll_body(*att, *sig, platform_->hw_claims(), *p.key, *hw_ids, p.replaces);
    co_return p;
}

asio::awaitable<quor::Result<void, AgentError>> Agent::submit_enrollment(PreparedEnrollment p) {
    // The key goes into the state before the request leaves: if the process
    // ends before the answer is stored, the resumed registration sends the
    // same key and the account server answers with the registration it
    // already made instead of making a second one.
    auto idempotency_key = with_state([](State& s) noexcept { return s.enroll_idempotency_key; });
    // A key left by an earlier unsettled attempt is reused, which is what lets the server
    // recognise the repeat. A new one is made when none is stored.
    if (!idempotency_key) {
        idempotency_key = zelvo::new_uuid_v4();
        with_state([&](State& s) noexcept { s.enroll_idempotency_key = idempotency_key; });
        std::ignore = co_await save();  // logged there; the registration goes ahead either way
    }
    auto answer = co_await zelvo_->register_device(p.token, p.body, *idempotency_key);
    // After a 5xx or a lost connection the key stays in the state, so the next attempt sends it
    // again. After a settled answer it is cleared, so that a later registration is not taken for a
    // repeat of this one.
    if (registration_answered(answer)) {
        with_state([](State& s) noexcept { s.enroll_idempotency_key.reset(); });
        if (!answer) std::ignore = co_await save();  // on success the identity's save below writes it
    }
    if (!answer) co_return fail<void>(std::move(answer).error());
    auto reg = DeviceRegistered::read(*answer);
    if (!reg) co_return read_failed(std::move(reg).error());
    // Checked before anything is stored, so the state never pairs the returned device id with a
    // key that the server did not register.
    if (reg->device_key_id != p.key->device_key_id()) co_return fail<void>("zelvo registered a different key id");
    const auto now = signin_clock_->now_ms();
    const auto name = p.key->key_name();
    const bool software = p.key->storage() == KeyStorage::software;
    // The lambda captures these locals by reference, so they must live until the enrollment is
    // stored; set_enrollment is awaited below, before this frame ends.
    std::function<void(State&)> also = [&](State& s) noexcept {
        // The request body already carried the hardware claims, so the report counts as sent and a
        // pending attempt is cleared.
        s.hw_report_last_sent_ms = now;
        s.hw_report_last_attempt_ms.reset();
        // The default name is stored as no name at all.
        s.tpm_key_name = name && *name != default_tpm_key_name ? name : std::nullopt;
        s.software_key = software;
    };
    auto enrolled = set_enrollment(reg->device_id, reg->trust_ceiling, p.key, std::move(also));
    const bool saved = co_await std::move(enrolled);
    // The old key goes only after the new one is saved. If the save failed, the state on disk may
    // still refer to the old key, and removing it would leave that state without its key.
    if (p.discard && saved) std::ignore = identity::discard_unused_key(**p.discard, *p.key);  // logged there
    // A failed save is still a success to the caller, because the server has made the
    // registration.
    co_return quor::ok<AgentError>();
}

void Agent::replace_key_for_tests(SharedKey key) {
    std::unique_lock lock(key_mu_);
    key_ = std::move(key);
}

std::uint64_t Agent::raise_enroll_generation() {
    std::uint64_t generation = 0;
    std::ignore = enroll_cancel_.send_if_modified([&](std::uint64_t& g) {
        // The number is taken inside the update, so two runs starting together get different
        // generations. Returning true marks the value as changed, which wakes the watchers.
        generation = ++g;
        return true;
    });
    return generation;
}

asio::awaitable<void> Agent::generation_changed(std::uint64_t generation) {
    // The loop compares before it waits, so a generation raised before the subscription ends it at
    // once instead of being missed.
    auto rx = enroll_cancel_.subscribe();
    while (rx.borrow() == generation) co_await rx.changed();
}

// Steps before the preparation: what to show when the run ends there, or
// none to go on (the state then shows enrolling).
asio::awaitable<std::optional<SignIn>> Agent::enrollment_checks(std::uint64_t generation) {
    using R = std::optional<SignIn>;
    // Tested before anything is written: a run that was overtaken while waiting for the lock must
    // not clear the newer run's stop reason.
    if (enroll_cancel_.borrow() != generation) co_return R(SignIn(SignInIdle{}));  // overtaken: written nowhere
    // A new run replaces an earlier refusal or cancel. Otherwise resume_enrollment would find the
    // old reason at the next start and not go on.
    auto stopping = set_enroll_stop(std::nullopt);
    co_await std::move(stopping);
    // Comes before the consent test, so a computer that is already registered shows as done even
    // without consent.
    if (device_id()) co_return R(SignIn(SignInDone{}));
    if (!consent_given()) co_return R(SignIn(SignInConsentRequired{}));
    if (!with_state([](State& s) noexcept { return s.refresh_token_sealed.has_value(); })) {
        status_->update([](Status& s) noexcept { s.connection = ConnectionState::not_signed_in; });
        co_return R(SignIn(SignInIdle{}));
    }
    // Bound to the generation because the run may have been overtaken during the wait above.
    set_signin_if(generation, SignInEnrolling{});
    co_return std::nullopt;
}

asio::awaitable<quor::Result<std::variant<std::vector<ReplaceCandidate>, PreparedEnrollment>, AgentError>>
Agent::guarded_prepare(std::uint64_t generation, EnrollChoice choice) {
    auto prepare = prepare_enrollment(std::move(choice));
    auto overtaken = generation_changed(generation);
    auto limit = rt::sleep_for(enroll_prepare_limit_);
    // The first to finish wins and the operator cancels the other two, so a stalled request cannot
    // hold the enrollment lock beyond the limit. The operand order fixes the indexes that
    // race_error reads.
    auto raced = co_await (std::move(prepare) || std::move(overtaken) || std::move(limit));
    if (raced.index() != 0) co_return race_error(raced.index());
    // A preparation that finished by itself keeps its own result, errors included.
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<void> Agent::continue_enrollment(std::shared_ptr<Agent> self, EnrollChoice choice) {
    // Raised before the lock is requested, so a run that is still preparing notices and lets go of
    // it. With generation 5 preparing, this call makes it 6; run 5 ends as cancelled and run 6
    // gets the lock. In the other order this call would sit out the whole older run.
    const auto generation = self->raise_enroll_generation();
    // Held until the coroutine returns, so two runs never prepare or submit at the same time. The
    // self parameter keeps the agent alive meanwhile.
    auto guard = co_await self->enroll_lock_.lock();
    if (auto ended = co_await self->enrollment_checks(generation)) {
        self->set_signin_if(generation, std::move(*ended));
        co_return;
    }
    auto prepared = co_await self->guarded_prepare(generation, std::move(choice));
    if (!prepared) {
        // The last argument is false even for a replacement choice, because no replacement request
        // has been sent yet.
        auto failing = self->enrollment_failed(generation, std::move(prepared).error(), false);
        co_await std::move(failing);
        co_return;
    }
    if (auto* candidates = std::get_if<std::vector<ReplaceCandidate>>(&*prepared)) {
        // The run ends here and frees the lock; nothing waits for the user's choice.
        self->set_signin_if(generation, SignInChooseReplace{std::move(*candidates)});
        co_return;
    }
    // The last point at which a run can be overtaken. From here the server may create the device,
    // so the submission is not raced against the generation and its answer is stored even if a
    // newer run is waiting.
    if (self->enroll_cancel_.borrow() != generation) co_return;
    auto request = std::get<PreparedEnrollment>(std::move(*prepared));
    // Read before the request is moved away on the next line.
    const bool replacing = request.replaces.has_value();
    auto submitted = co_await self->submit_enrollment(std::move(request));
    if (!submitted) {
        auto failing = self->enrollment_failed(generation, std::move(submitted).error(), replacing);
        co_await std::move(failing);
        co_return;
    }
    self->set_signin_if(generation, SignInDone{});
}

asio::awaitable<void> Agent::resume_enrollment(std::shared_ptr<Agent> self) {
    struct Snapshot {
        bool device_id = false, refresh = false;
        std::optional<std::string> stop;
    };
    // All three values are read in one access, so they belong to the same state.
    const auto snap = self->with_state([](State& s) noexcept {
        return Snapshot{s.device_id.has_value(), s.refresh_token_sealed.has_value(), s.enroll_stop};
    });
    if (!snap.refresh || self->device_id()) co_return;
    // Any sign-in state other than idle was set by something else and is not overwritten.
    if (!std::holds_alternative<SignInIdle>(self->signin_state())) co_return;
    // The state names a device, but the agent's own device_id() is empty: the registration does
    // not fit the present key. The user must decide, so no run is started.
    if (snap.device_id) {
        self->set_signin(SignInError{"This computer's key changed since it was registered. Choose Try again to "
                                     "register it again.",
                                     "key_changed"});
        co_return;
    }
    // No recorded stop means that the earlier run was interrupted, not refused, so it is started
    // again. The default choice is passed because no earlier answer of the user is kept here.
    if (!snap.stop) {
        log::get(module)->info("signed in but not registered: resuming enrollment");
        EnrollChoice undecided;
        co_await continue_enrollment(self, undecided);
        co_return;
    }
    // The user's cancel outlasts a restart: nothing is shown and nothing is started until a new
    // run is asked for.
    if (*snap.stop == "cancelled") co_return;
    std::string message;
    // The general refusal texts are tried first, then the replacement case. A reason known to
    // neither leaves the message empty, but its code is still passed on below.
    if (auto sentence = agent::enrollment_refusal_message(*snap.stop)) {
        message = std::move(*sentence);
    } else if (*snap.stop == "replace_not_confirmed") {
        message = replace_not_confirmed_message;
    }
    self->set_signin(SignInBlocked{*snap.stop, std::move(message)});
}

}  // namespace quor_core
