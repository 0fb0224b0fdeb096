// A verifying service's check of a ZELK-HMAC-SHA256 signature, made from
// what arrived on the wire with OpenSSL's own HMAC and SHA-256 (not the
// program's), so that a request either build signs is judged the same way.
#pragma once

#include <string>

#include "tests/support/test_server.h"

namespace zelk::testing {

// "" when the request carries a valid signature for secret, else the reason.
std::string VerifySignature(const RecordedRequest& r, const std::string& secret);

}  // namespace zelk::testing
