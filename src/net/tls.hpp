#pragma once
// Every TLS connection of the core verifies the peer's chain against the
// system's certificate store and the URL's host name, and sends SNI.
#include <string_view>

#include "lib/result.hpp"

namespace orvane::net {

// Test hook: trusts one more certificate authority (PEM) for every later TLS
// connection of this process, beside the system store. The test kit's servers
// make a fresh authority each, so trusting one server never vouches for another.
// Production code never calls this.
Status trust_certificate_authority_for_tests(std::string_view pem);

}  // namespace orvane::net
