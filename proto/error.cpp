/*
 * Turns an error's kind into display text, adding the detail for malformed, protocol and signer.
 */
#include "proto/error.h"

namespace quor_proto {

std::string Error::text() const {
    switch (kind_) {
        case Kind::malformed: return "malformed: " + detail_;
        case Kind::wrong_type: return "wrong object type";
        case Kind::bad_signature: return "signature invalid";
        case Kind::unknown_key: return "unknown signing key";
        case Kind::not_valid_now: return "expired or not yet valid";
        case Kind::keyset_rollback: return "keyset rollback";
        case Kind::protocol: return "protocol error: " + detail_;
        case Kind::signer: return "signer error: " + detail_;
    }
    // The switch covers every Kind, so only a value outside the enum gets here.
    return "unknown error";
}

}  // namespace quor_proto
