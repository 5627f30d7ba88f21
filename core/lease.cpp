/*
 * Builds the header value that proves a request belongs to a lease: the claims name lease, method,
 * path, body digest, server time and a nonce, are signed as COSE and written as base64url text.
 * make_proof ties the parts together and draws a new nonce from the NonceBook for each proof. The
 * book is guarded by a mutex and keeps a lease's nonces until forget is called for it.
 */
#include "core/lease.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <memory>

#include "core/clock.h"
#include "proto/claims.h"

namespace quor_core::lease {

namespace {

// Writes no padding: a rest of 1 byte gives 2 characters, a rest of 2 gives 3. The single byte FF
// becomes the 6-bit groups 63 and 48, so "_w", and the reserve of (4 + 2) / 3 = 2 fits exactly.
std::string base64url(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    if (const auto rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

}  // namespace

Nonce NonceBook::fresh(const std::string& lease_id) {
    for (;;) {
        Nonce n{};
        // The random draw happens outside the lock.
        QUOR_CHECK(::RAND_bytes(n.data(), static_cast<int>(n.size())) == 1);
        std::lock_guard lock(mu_);
        // insert reports false for a nonce this lease has already used, and the loop draws again.
        // The first call for a lease creates its set.
        if (used_[lease_id].insert(n).second) return n;
    }
}

void NonceBook::forget(const std::string& lease_id) {
    std::lock_guard lock(mu_);
    used_.erase(lease_id);
}

std::size_t NonceBook::leases() const {
    std::lock_guard lock(mu_);
    return used_.size();
}

quor::Result<std::string, std::string> request_path(const std::string& url) {
    // The HTTP client's own parser, so the proof names the path that is sent.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return quor::Err(std::string("out of memory"));
    if (const auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return quor::Err(std::string(curl_url_strerror(rc)));
    char* path = nullptr;
    if (const auto rc = curl_url_get(u.get(), CURLUPART_PATH, &path, 0); rc != CURLUE_OK)
        return quor::Err(std::string(curl_url_strerror(rc)));
    // Copied before curl_free releases the buffer. libcurl keeps the query as a separate part, so
    // a URL ending in /in/7?x=1 gives /in/7, and one without a path gives "/".
    std::string out = path && *path ? path : "/";
    curl_free(path);
    return out;
}

quor::Result<std::string, job::LeaseError> make_proof(const quor_proto::Es256Signer& signer, NonceBook& book,
                                                      const std::string& lease_id, std::string_view method,
                                                      const std::string& url,
                                                      std::optional<quor_proto::Hash32> body_sha256) {
    // Comes first, so a bad URL fails before a nonce is spent.
    auto path = request_path(url);
    if (!path) return job::LeaseError{job::LeaseError::Kind::Http, "bad url: " + path.error()};
    quor_proto::LeaseProof claims;
    claims.lease_id = lease_id;
    claims.method = std::string(method);
    claims.path = std::move(*path);
    claims.body_sha256 = body_sha256;
    claims.ts = clock::server_now_ms();
    claims.nonce = book.fresh(lease_id);
    auto signed_proof = quor_proto::cose::sign1(claims.to_value(), signer);
    if (!signed_proof) return job::LeaseError{job::LeaseError::Kind::Signing, signed_proof.error().text()};
    return base64url(*signed_proof);
}

}  // namespace quor_core::lease
