// Lease proofs: the signed header that binds one job-data request to its
// lease, method, URL path, body digest and server time, with a nonce never
// used twice for the lease. The NonceBook is shared by every session of the
// process and is thread-safe; make_proof takes no lock across signing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/job_task.h"
#include "proto/cose.h"
#include "proto/objects.h"
#include "proto/result.h"

namespace quor_core::lease {

using Nonce = std::array<std::uint8_t, 16>;

class NonceBook {
public:
    // 16 random bytes never before returned for lease_id by this book.
    Nonce fresh(const std::string& lease_id);
    // Drops the lease's nonces (nothing when there are none).
    void forget(const std::string& lease_id);
    std::size_t leases() const;  // tests

private:
    mutable std::mutex mu_;
    std::map<std::string, std::set<Nonce>> used_;
};

// The path of url as the HTTP client sends it: from the first slash after
// the authority to the query or fragment, escapes kept; "/" when empty. The
// error is the URL parser's text.
quor::Result<std::string, std::string> request_path(const std::string& url);

// The "Quor-Lease-Proof" value: the signed claims, unpadded URL-safe Base64.
// Errors: Http "bad url: {}" (no nonce drawn), Signing "{signer's text}".
quor::Result<std::string, job::LeaseError> make_proof(const quor_proto::Es256Signer& signer, NonceBook& book,
                                                      const std::string& lease_id, std::string_view method,
                                                      const std::string& url,
                                                      std::optional<quor_proto::Hash32> body_sha256);

}  // namespace quor_core::lease
