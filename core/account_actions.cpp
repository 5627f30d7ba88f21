// The agent's signed account actions that talk to the account server: key
// rotation (identity.repair) and the recovery proof.
// g++ 12 misreads the coroutine frames' own operator delete as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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

std::string text_of(const quor_proto::Error& e) { return e.kind() == quor_proto::Error::Kind::malformed ? e.detail() : e.text(); }

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The steps between the new key and the account server's answer; any error
// here leaves the computer on its old key. Gives the answered key id.
asio::awaitable<quor::Result<std::string, std::string>> register_new_key(Agent& agent, const std::string& device_id,
                                                                         const DeviceKey& old_key,
                                                                         const DeviceKey& new_key) {
    using R = quor::Result<std::string, std::string>;
    auto token = co_await agent.access_token();
    if (!token) co_return R(quor::Err(token.error().message()));
    std::optional<identity::EndorsementMaterial> areas;
    std::optional<TpmPublics> publics;
    if (const auto tpm = new_key.tpm()) {
        if (auto e = tpm->endorsement()) {
            publics = TpmPublics{as_text(e->ek_public), as_text(e->aik_public)};
            areas = std::move(*e);
        }
    }
    auto ask = agent.zelvo()->enrollment_challenge(*token, publics);
    auto challenge = co_await std::move(ask);
    if (!challenge) co_return R(quor::Err(challenge.error().message()));
    auto nonce_bytes = quor_proto::keys::b64_decode(challenge->nonce);
    if (!nonce_bytes) co_return R(quor::Err(text_of(nonce_bytes.error())));
    if (nonce_bytes->size() != 32) co_return R(quor::Err(std::string("nonce must be 32 bytes")));
    quor_proto::Hash32 nonce{};
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    std::optional<identity::attest::Activation> activation;
    if (const auto& a = challenge->tpm_activation) {
        auto blob = quor_proto::keys::b64_decode(a->credential_blob);
        auto secret = quor_proto::keys::b64_decode(a->encrypted_secret);
        if (blob && secret) activation = identity::attest::Activation{std::move(*blob), std::move(*secret)};
    }
    const auto att = identity::attestation(new_key, "linux", nonce, challenge->challenge_id, activation, areas, false);
    if (att.format == "tpm2" && !att.data)
        co_return R(quor::Err(std::string(
            "This computer's security chip could not certify the new key, so the key was not changed.")));
    const quor_proto::KeyRotationClaims claims{device_id, old_key.device_key_id(), new_key.device_key_id()};
    auto old_sig = quor_proto::cose::sign1(claims.to_value(), old_key);
    if (!old_sig) co_return R(quor::Err(old_sig.error().text()));
    auto new_sig = quor_proto::cose::sign1(claims.to_value(), new_key);
    if (!new_sig) co_return R(quor::Err(new_sig.error().text()));
    const Json body{{"new_public_key", quor_proto::keys::b64_encode(new_key.spki_der())},
                    {"key_attestation", {{"format", att.format}, {"blob", att.data ? Json(*att.data) : Json(nullptr)}}},
                    {"old_key_sig", quor_proto::keys::b64_encode(*old_sig)},
                    {"new_key_sig", quor_proto::keys::b64_encode(*new_sig)}};
    auto post = agent.zelvo()->rotate_key(device_id, *token, body);
    auto answer = co_await std::move(post);
    if (!answer) co_return R(quor::Err(answer.error().message()));
    const auto id_at = answer->is_object() ? answer->find("device_key_id") : answer->end();
    const Json* id = id_at != answer->end() ? &*id_at : nullptr;
    if (id == nullptr || !id->is_string()) co_return R(quor::Err(std::string("no device_key_id")));
    if (id->get<std::string>() != new_key.device_key_id())
        co_return R(quor::Err(std::string("zelvo registered a different key id")));
    co_return R(id->get<std::string>());
}

// Saves the state until a save succeeds: the state file must come to name
// the key that the account server now knows.
asio::awaitable<void> save_until_saved(std::shared_ptr<Agent> agent) {
    while (!agent->try_save()) {
        auto pause = rt::sleep_for(save_retry);
        co_await std::move(pause);
    }
}

}  // namespace

asio::awaitable<quor::Result<Json, std::string>> Agent::rotate_key(std::shared_ptr<Agent> self) {
    using R = quor::Result<Json, std::string>;
    // All rotations share one rotation key file: one at a time.
    auto guard = co_await self->rotate_lock_.lock();
    const auto device_id = self->device_id();
    if (!device_id) co_return R(quor::Err(std::string("this computer is not registered")));
    const SharedKey old_key = self->key();
    auto created = identity::create_rotation_key(self->data_dir_);
    if (!created) co_return R(quor::Err(std::move(created).error()));
    const SharedKey new_key = std::move(*created);
    auto registering = register_new_key(*self, *device_id, *old_key, *new_key);
    auto answered = co_await std::move(registering);
    if (!answered) {
        std::ignore = new_key->destroy();  // the old key stays; its own error does not matter
        co_return R(quor::Err(std::move(answered).error()));
    }
    auto committed = identity::commit_rotation_key(self->data_dir_, *new_key);
    if (!committed) {
        log::get(module)->error("the account server accepted key {} but it could not be put in place: {}", *answered,
                                committed.error());
        co_return R(quor::Err(std::move(committed).error()));
    }
    if ((*committed)->device_key_id() != *answered) {
        log::get(module)->error("the key in place is {}, not the registered {}", (*committed)->device_key_id(),
                                *answered);
        co_return R(quor::Err(std::string("zelvo registered a different key id")));
    }
    self->with_state([&](State& s) noexcept {
        s.device_key_id = *answered;
        s.tpm_key_name = (*committed)->key_name();
    });
    if (!self->try_save()) {
        auto retry = save_until_saved(self);
        auto ex = co_await asio::this_coro::executor;
        rt::spawn(ex, std::move(retry), asio::detached);
    }
    {
        std::unique_lock lock(self->key_mu_);
        self->key_ = *committed;
    }
    if (old_key->storage() == KeyStorage::tpm) std::ignore = old_key->destroy();
    std::ignore = self->session_stop_.send_if_modified([](std::uint64_t& g) {
        ++g;
        return true;
    });
    self->reconnect_now();
    log::get(module)->info("device key rotated to {}", *answered);
    co_return R(Json{{"device_key_id", *answered}});
}

asio::awaitable<quor::Result<Json, std::string>> Agent::recovery_prove(std::shared_ptr<Agent> self, std::string code) {
    using R = quor::Result<Json, std::string>;
    const auto device_id = self->device_id();
    if (!device_id) co_return R(quor::Err(std::string("this computer is not registered to an account")));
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
    quor_proto::RecoveryProof proof{parsed->case_id, account->get<std::string>(), parsed->challenge,
                                    clock::server_now_ms()};
    auto checked = quor_proto::RecoveryProof::from_value(proof.to_value());
    if (!checked) co_return R(quor::Err(text_of(checked.error())));
    const SharedKey key = self->key();
    auto cose = quor_proto::cose::sign1(checked->to_value(), *key);
    if (!cose) co_return R(quor::Err(cose.error().text()));
    auto post = self->zelvo()->recovery_device_proof(parsed->case_id, *device_id, as_text(*cose));
    auto sent = co_await std::move(post);
    if (!sent) co_return R(quor::Err(sent.error().message()));
    co_return R(Json{{"message", agent::recovery_sent_message}, {"sent", true}});
}

}  // namespace quor_core
