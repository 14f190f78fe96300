#pragma once
// The random values and the S256 challenge of an OAuth login with PKCE.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::auth {

// `length` random bytes in URL-safe Base64 without padding.
std::string random_url_token(std::size_t length);
// SHA-256 of the verifier's text, encoded the same way.
std::string code_challenge(std::string_view verifier);

}  // namespace orvane::auth
