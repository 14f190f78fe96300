#pragma once
// Signatures of webhook bodies in both directions: turns posted to the agent
// and replies posted back to the callback server. One scheme, HMAC-SHA256 of
// the exact body bytes written as "sha256=" and lower-case hex.
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace orvane::hermes::hmac {

// A keyed HMAC-SHA256 state. Any key is accepted, the empty one included.
class Mac {
public:
    explicit Mac(std::string_view secret);
    Mac(Mac&&) noexcept;
    Mac& operator=(Mac&&) noexcept;
    ~Mac();

    void update(std::string_view bytes);
    // The 32-byte digest; the state is spent afterwards.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

Mac new_mac(std::string_view secret);

// "sha256=" followed by 64 lower-case hex digits.
std::string sign_webhook_body(std::string_view secret, std::string_view body);

// Accepts the digits in either case, with or without the "sha256=" prefix.
// Fails with "signature hex is invalid" or "signature mismatch".
Status verify_webhook_signature(std::string_view secret, std::string_view body, std::string_view signature);

}  // namespace orvane::hermes::hmac
