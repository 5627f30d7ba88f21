/*
 * Pins the display text of errors: those built with a reason show it after a prefix and a colon,
 * the others have a fixed sentence.
 */
#include "proto/error.h"

#include <gtest/gtest.h>

namespace {

using quor_proto::Error;

TEST(ProtoError, DisplayTexts) {
    struct Case { Error e; const char* text; };
    // Both the prefix and the reason are compared, so rewording either one fails here.
    const Case cases[] = {
        {Error::malformed("duplicate map keys"), "malformed: duplicate map keys"},
        {Error::wrong_type(), "wrong object type"},
        {Error::bad_signature(), "signature invalid"},
        {Error::unknown_key(), "unknown signing key"},
        {Error::not_valid_now(), "expired or not yet valid"},
        {Error::keyset_rollback(), "keyset rollback"},
        {Error::protocol("bad seq"), "protocol error: bad seq"},
        {Error::signer("no key"), "signer error: no key"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

}  // namespace
