/*
 * Makes the login's one-time values by encoding random bytes or a digest as text fit for URLs.
 */
#include "auth/pkce.hpp"

#include "lib/encoding.hpp"

namespace orvane::auth {

std::string random_url_token(std::size_t length) { return encoding::base64_url(encoding::random_bytes(length)); }

std::string code_challenge(std::string_view verifier) { return encoding::base64_url(encoding::sha256(verifier)); }

}  // namespace orvane::auth
