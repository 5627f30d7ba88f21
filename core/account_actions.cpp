// The agent's signed account actions that talk to the account server: key
// rotation (identity.repair) and the recovery proof.
#include <chrono>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/agent.h"
#include "core/clock.h"
#include "core/device_actions.h"
#include "core/identity/device_key.h"
#include "core/log.h"
#include "core/signin.h"
#include "core/zelvo.h"
#include "proto/claims.h"
#include "proto/cose.h"
#include "proto/keys.h"

namespace quor_core {

namespace asio = boost::asio;
using quor_proto::Bytes;

namespace {

constexpr const char* module = "quor_core::identity";
constexpr std::chrono::seconds save_retry{10};

// A malformed error is shown by its detail alone, any other kind by its full text.
std::string text_of(const quor_proto::Error& e) { return e.kind() == quor_proto::Error::Kind::malformed ? e.detail() : e.text(); }

// Copies byte for byte without encoding, so the result may hold zero bytes and need not be
// printable.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Why a rotation did not go through. Unsettled: the request went out and
// no answer says what became of it (none at all, or a server failure that
// may come after the new key was stored), so the new key must be kept.
struct RotationFailure {
    std::string text;
    bool unsettled = false;
};

// A failure record, built outside the coroutines (g++ 12 destroys a braced
// temporary inside a coroutine's co_return twice).
quor::Result<std::string, RotationFailure> rotation_failed(std::string text, bool unsettled = false) {
    return quor::Err(RotationFailure{std::move(text), unsettled});
}

// Tells whether a failed request surely changed nothing. A transport failure may have lost only
// the answer, and a status of 500 or more may come after the key was stored, so neither is
// settled: 409 gives true, 503 gives false. A failure that is neither a transport nor a status
// error counts as settled.
bool settled(const zelvo::Failure& f) {
    if (f.transport() != nullptr) return false;
    const ZelvoError* e = f.zelvo();
    return e == nullptr || e->status < 500;
}

// The steps between the new key and the account server's answer; any
// settled error here leaves the computer on its old key. Gives the answered
// key id.
asio::awaitable<quor::Result<std::string, RotationFailure>> register_new_key(Agent& agent,
                                                                             const std::string& device_id,
                                                                             const DeviceKey& old_key,
                                                                             const DeviceKey& new_key) {
    using R = quor::Result<std::string, RotationFailure>;
    auto token = co_await agent.access_token();
    if (!token) co_return rotation_failed(token.error().message());
    std::optional<identity::EndorsementMaterial> areas;
    std::optional<TpmPublics> publics;
    // The endorsement is optional: without a TPM, or when reading it fails, both values stay empty
    // and the challenge is requested without publics. The publics are copied out before the
    // material is moved into areas.
    if (const auto tpm = new_key.tpm()) {
        if (auto e = tpm->endorsement()) {
            publics = TpmPublics{as_text(e->ek_public), as_text(e->aik_public)};
            areas = std::move(*e);
        }
    }
    auto ask = agent.zelvo()->enrollment_challenge(*token, publics);
    auto challenge = co_await std::move(ask);
    if (!challenge) co_return rotation_failed(challenge.error().message());
    auto nonce_bytes = quor_proto::keys::b64_decode(challenge->nonce);
    if (!nonce_bytes) co_return rotation_failed(text_of(nonce_bytes.error()));
    // The length is checked before the copy, because std::copy does not check that the bytes fit
    // into the fixed-size nonce.
    if (nonce_bytes->size() != 32) co_return rotation_failed(std::string("nonce must be 32 bytes"));
    quor_proto::Hash32 nonce{};
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    std::optional<identity::attest::Activation> activation;
    if (const auto& a = challenge->tpm_activation) {
        auto blob = quor_proto::keys::b64_decode(a->credential_blob);
        auto secret = quor_proto::keys::b64_decode(a->encrypted_secret);
        // Both parts must decode, otherwise activation stays empty and the attestation is made
        // without it.
        if (blob && secret) activation = identity::attest::Activation{std::move(*blob), std::move(*secret)};
    }
    const auto att = identity::attestation(new_key, "linux", nonce, challenge->challenge_id, activation, areas, false);
    // A tpm2 attestation without data ends the change here, before the request goes out. Other
    // formats may go on without data and send a null blob.
    if (att.format == "tpm2" && !att.data)
        co_return rotation_failed(std::string(
            "This computer's security chip could not certify the new key, so the key was not changed."));
    // Both keys sign the same claims, which name the device, the old key and the new key. The old
    // signature shows that the holder of the registered key agrees, the new one that the new
    // private key is really held.
    const quor_proto::KeyRotationClaims claims{device_id, old_key.device_key_id(), new_key.device_key_id()};
    auto old_sig = quor_proto::cose::sign1(claims.to_value(), old_key);
    if (!old_sig) co_return rotation_failed(old_sig.error().text());
    auto new_sig = quor_proto::cose::sign1(claims.to_value(), new_key);
    if (!new_sig) co_return rotation_failed(new_sig.error().text());
    const Json body{{"new_public_key", quor_proto::keys::b64_encode(new_key.spki_der())},
                    {"key_attestation", {{"format", att.format}, {"blob", att.data ? Json(*att.data) : Json(nullptr)}}},
                    {"old_key_sig", quor_proto::keys::b64_encode(*old_sig)},
                    {"new_key_sig", quor_proto::keys::b64_encode(*new_sig)}};
    auto post = agent.zelvo()->rotate_key(device_id, *token, body);
    auto answer = co_await std::move(post);
    // The request may have reached the server by now, so this is the one failure that can be
    // unsettled. The returns before it happen with nothing registered and use the default of
    // false.
    if (!answer) co_return rotation_failed(answer.error().message(), !settled(answer.error()));
    const auto id_at = answer->is_object() ? answer->find("device_key_id") : answer->end();
    const Json* id = id_at != answer->end() ? &*id_at : nullptr;
    if (id == nullptr || !id->is_string()) co_return rotation_failed(std::string("no device_key_id"));
    if (id->get<std::string>() != new_key.device_key_id())
        co_return rotation_failed(std::string("zelvo registered a different key id"));
    co_return R(id->get<std::string>());
}

// Saves the state until a save succeeds: the state file must come to name
// the key that the account server now knows.
asio::awaitable<void> save_until_saved(std::shared_ptr<Agent> agent) {
    // There is no limit on attempts. The shared pointer in the coroutine's frame keeps the agent
    // alive until a save works.
    while (!co_await agent->save()) {
        auto pause = rt::sleep_for(save_retry);
        co_await std::move(pause);
    }
}

}  // namespace

// Replaces the device key in a fixed order: settle an earlier change, create the new key, record
// its id, register it with the server, then put it in place. The recorded id links the steps: as
// long as it is set, settle_rotation_locked can find out later what became of a change that was
// cut short.
asio::awaitable<quor::Result<Json, std::string>> Agent::rotate_key(std::shared_ptr<Agent> self) {
    using R = quor::Result<Json, std::string>;
    // All rotations share one rotation key file: one at a time.
    auto guard = co_await self->rotate_lock_.lock();
    // An earlier rotation whose outcome is unknown keeps its key file: it
    // is settled first, and a new rotation must not replace that file.
    auto earlier = settle_rotation_locked(self);
    auto settled_before = co_await std::move(earlier);
    if (!settled_before)
        co_return R(quor::Err("an earlier key change is not settled yet: " + std::move(settled_before).error()));
    // Read after settling, since settling may itself have put another key in place, and that one
    // must then sign as the old key.
    const auto registered = self->registered_key();
    if (!registered) co_return R(quor::Err(std::string("this computer is not registered")));
    const SharedKey& old_key = registered->key;
    auto create = [dir = self->data_dir_] { return identity::create_rotation_key(dir); };
    auto creating = rt::blocking(std::move(create));
    auto created = co_await std::move(creating);
    if (!created) co_return R(quor::Err(std::move(created).error()));
    const SharedKey new_key = std::move(*created);
    // Recorded before the request can leave: after a crash the agent knows
    // that the account server may hold the new key, and keeps it.
    const auto new_id = new_key->device_key_id();
    self->with_state([&](State& s) noexcept { s.rotation_key_id = new_id; });
    if (!co_await self->save()) {
        // Nothing has been sent yet, so the change can be withdrawn completely: the id is cleared,
        // the new key destroyed, and the old key stays in use.
        self->with_state([](State& s) noexcept { s.rotation_key_id.reset(); });
        std::ignore = co_await agent::destroy_key(new_key);
        co_return R(quor::Err(std::string("the key change could not be recorded in state.json")));
    }
    auto registering = register_new_key(*self, registered->device_id, *old_key, *new_key);
    auto answered = co_await std::move(registering);
    // Neither the key nor rotation_key_id is touched here, so the next settling can compare the
    // pending id with the account's record.
    if (!answered && answered.error().unsettled) {
        log::get(module)->warn("no answer settled the change to key {} ({}): it is kept until the account says",
                               new_id, answered.error().text);
        co_return R(quor::Err(std::move(answered).error().text));
    }
    if (!answered) {
        // The key goes before its id. A stop between the two steps leaves an id without a key,
        // which settle_rotation_locked forgets, and not a key that no state refers to.
        std::ignore = co_await agent::destroy_key(new_key);  // the old key stays; its own error does not matter
        self->with_state([](State& s) noexcept { s.rotation_key_id.reset(); });
        std::ignore = co_await self->save();  // logged there; a pending id without its key file is dropped later
        co_return R(quor::Err(std::move(answered).error().text));
    }
    auto used = use_rotated_key(self, new_key);
    auto in_place = co_await std::move(used);
    // The server has accepted the key even when this fails. The pending id is still set, so a
    // later settling can finish the work.
    if (!in_place) co_return R(quor::Err(std::move(in_place).error()));
    co_return R(Json{{"device_key_id", *in_place}});
}

// Makes a key that the server already holds the one in use. Both callers, rotate_key and
// settle_rotation_locked, run under rotate_lock_. An error leaves rotation_key_id set; success is
// reported even if the state could not be saved yet.
asio::awaitable<quor::Result<std::string, std::string>> Agent::use_rotated_key(std::shared_ptr<Agent> self,
                                                                               SharedKey rotated) {
    using R = quor::Result<std::string, std::string>;
    const auto id = rotated->device_key_id();
    auto commit = [dir = self->data_dir_, rotated] { return identity::commit_rotation_key(dir, *rotated); };
    auto committing = rt::blocking(std::move(commit));
    auto committed = co_await std::move(committing);
    if (!committed) {
        // Still pending: the next start or rotation puts it in place.
        log::get(module)->error("the account server accepted key {} but it could not be put in place: {}", id,
                                committed.error());
        co_return R(quor::Err(std::move(committed).error()));
    }
    // Compared before the identity changes, so a mismatch leaves the state with its former key id
    // and the pending id.
    if ((*committed)->device_key_id() != id) {
        log::get(module)->error("the key in place is {}, not the registered {}", (*committed)->device_key_id(), id);
        co_return R(quor::Err(std::string("zelvo registered a different key id")));
    }
    const auto name = (*committed)->key_name();
    // The new id, its TPM name and the end of the pending change go into one edit, so a later save
    // cannot write the new key as current and still pending. The former key comes back for
    // clean-up.
    const SharedKey old_key = self->change_identity(*committed, [&](State& s) noexcept {
        s.device_key_id = id;
        s.tpm_key_name = name;
        s.rotation_key_id.reset();
    });
    // A failed save does not undo the change, because the server no longer goes by the old key.
    // Saving goes on in a detached task while this coroutine finishes.
    if (!co_await self->save()) {
        auto retry = save_until_saved(self);
        auto ex = co_await asio::this_coro::executor;
        rt::spawn(ex, std::move(retry), asio::detached);
    }
    // Done only once the new key is in use. The result is ignored, as the rotation has already
    // taken effect.
    if (old_key->storage() == KeyStorage::tpm) std::ignore = co_await agent::destroy_key(old_key);
    // The counter rises after change_identity, so whatever reacts to it finds the new key already
    // in place. Returning true marks the value as modified.
    std::ignore = self->session_stop_.send_if_modified([](std::uint64_t& g) {
        ++g;
        return true;
    });
    self->reconnect_now();
    log::get(module)->info("device key rotated to {}", id);
    co_return R(id);
}

// The entry for callers that do not hold rotate_lock_. rotate_key holds it already and so calls
// settle_rotation_locked directly.
asio::awaitable<quor::Result<void, std::string>> Agent::settle_rotation(std::shared_ptr<Agent> self) {
    auto guard = co_await self->rotate_lock_.lock();
    auto settling = settle_rotation_locked(self);
    co_return co_await std::move(settling);
}

// The first look at the id is taken without rotate_lock_ and only avoids needless work;
// settle_rotation_locked reads it again under the lock. A failure is just logged, and the pending
// id stays for a later attempt.
asio::awaitable<void> Agent::settle_pending_rotation(std::shared_ptr<Agent> self) {
    if (!self->with_state([](State& s) noexcept { return s.rotation_key_id.has_value(); })) co_return;
    auto settling = settle_rotation(self);
    auto settled = co_await std::move(settling);
    if (!settled) log::get(module)->warn("a key change is still unsettled: {}", settled.error());
}

// Asks the account which key it holds and finishes or drops the pending change accordingly.
// Success means that no change is pending any more, whichever way it ended. An error means that it
// is still open, with its id kept. The caller must hold rotate_lock_.
asio::awaitable<quor::Result<void, std::string>> Agent::settle_rotation_locked(std::shared_ptr<Agent> self) {
    using R = quor::Result<void, std::string>;
    const auto pending = self->with_state([](State& s) noexcept { return s.rotation_key_id; });
    if (!pending) co_return R();
    // The agent is a parameter and not a capture, because a coroutine lambda's captures live in
    // the lambda object and not in the coroutine's frame. A failed save is ignored: the id left on
    // disk is examined again after a restart.
    const auto forget = [](std::shared_ptr<Agent> a) -> asio::awaitable<void> {
        a->with_state([](State& s) noexcept { s.rotation_key_id.reset(); });
        std::ignore = co_await a->save();
    };
    auto open = [dir = self->data_dir_] { return identity::open_rotation_key(dir); };
    auto opening = rt::blocking(std::move(open));
    const auto rotated = co_await std::move(opening);
    const auto device_id = self->device_id();
    // The key file counts only if its key has the recorded id. Without that key or a device id,
    // the change could not be completed whatever the account says.
    if (!rotated || (*rotated)->device_key_id() != *pending || !device_id) {
        log::get(module)->warn("the unsettled change to key {} has no key file or device left: forgotten", *pending);
        co_await forget(self);
        co_return R();
    }
    auto token = co_await self->access_token();
    // Failing to get a token or the record decides nothing, so the key and the id both stay and
    // the question can be asked again.
    if (!token) co_return R(quor::Err(token.error().message()));
    auto ask = self->zelvo()->device(*device_id, *token);
    auto record = co_await std::move(ask);
    if (!record) co_return R(quor::Err(record.error().message()));
    const auto at = record->is_object() ? record->find("device_key_id") : record->end();
    if (at == record->end() || !at->is_string())
        co_return R(quor::Err(std::string("the account's device record names no key")));
    const auto held = at->get<std::string>();
    const SharedKey current = self->key();
    // With current key A and pending key B, an answer of B puts B in place, A destroys B, and
    // anything else is an error that keeps both.
    if (held == *pending) {
        log::get(module)->info("the account holds the changed key {}: putting it in place", held);
        auto used = use_rotated_key(self, *rotated);
        auto in_place = co_await std::move(used);
        if (!in_place) co_return R(quor::Err(std::move(in_place).error()));
        co_return R();
    }
    if (held == current->device_key_id()) {
        log::get(module)->info("the account kept key {}: the change to {} did not happen", held, *pending);
        // The key is destroyed before its id is forgotten, in the same order as after a refusal in
        // rotate_key.
        std::ignore = co_await agent::destroy_key(*rotated);
        co_await forget(self);
        co_return R();
    }
    co_return R(quor::Err("the account holds key " + held + ", neither the current nor the changed one"));
}

// Turns a recovery code into a proof signed by this device and sends it to the account server. The
// agent's stored state is not edited here, and every failure comes back as text.
asio::awaitable<quor::Result<Json, std::string>> Agent::recovery_prove(std::shared_ptr<Agent> self, std::string code) {
    using R = quor::Result<Json, std::string>;
    // Signed and sent with the key the account server holds: a key change
    // in progress ends first, and none begins before the answer.
    auto held = co_await self->rotate_lock_.lock();
    const auto registered = self->registered_key();
    if (!registered) co_return R(quor::Err(std::string("this computer is not registered to an account")));
    // Parsed before the first request, so a mistyped code fails without contacting the server.
    auto parsed = agent::parse_recovery_code(code);
    if (!parsed) co_return R(quor::Err(std::move(parsed).error()));
    auto token = co_await self->access_token();
    if (!token) co_return R(quor::Err(token.error().message()));
    auto get = self->zelvo()->get_json("/v1/me", *token);
    auto me = co_await std::move(get);
    if (!me) co_return R(quor::Err(me.error().message()));
    const auto account_at = me->is_object() ? me->find("account_id") : me->end();
    const Json* account = account_at != me->end() ? &*account_at : nullptr;
    if (account == nullptr || !account->is_string()) co_return R(quor::Err(std::string("account unknown")));
    // The account id comes from the server's answer, while the case and the challenge come from
    // the code. The time is taken from the server clock helper just before signing.
    quor_proto::RecoveryProof proof{parsed->case_id, account->get<std::string>(), parsed->challenge,
                                    clock::server_now_ms()};
    // Passing the proof through its own parser applies the parser's checks before anything is
    // signed, and the parsed copy is what gets signed.
    auto checked = quor_proto::RecoveryProof::from_value(proof.to_value());
    if (!checked) co_return R(quor::Err(text_of(checked.error())));
    auto cose = quor_proto::cose::sign1(checked->to_value(), *registered->key);
    if (!cose) co_return R(quor::Err(cose.error().text()));
    // The signed message is binary; as_text only changes the container, not the bytes.
    auto post = self->zelvo()->recovery_device_proof(parsed->case_id, registered->device_id, as_text(*cose));
    auto sent = co_await std::move(post);
    if (!sent) co_return R(quor::Err(sent.error().message()));
    co_return R(Json{{"message", agent::recovery_sent_message}, {"sent", true}});
}

}  // namespace quor_core
