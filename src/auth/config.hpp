#pragma once
// What a desktop login needs besides the user: the account service's origin,
// the two identity providers and the limits on each wait. The built-in values
// are fixed when the program is built; tests pass their own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::auth {

enum class Provider { github, google };

struct ProviderConfig {
    Provider provider;
    // Authorisation page, origin and path.
    std::string authorize_url;
    std::string client_id;
    // Appended to the account service's origin.
    std::string exchange_path;
    // 0: the system picks a free port.
    std::uint16_t listener_port = 0;
};

struct Timings {
    // For the browser's connection to arrive.
    std::chrono::milliseconds connection_wait{180'000};
    // For the request line, once connected.
    std::chrono::milliseconds request_read{10'000};
    // For the whole exchange at the account service.
    std::chrono::milliseconds exchange{60'000};
};

struct LoginConfig {
    // The account service's origin without a trailing slash; empty when the
    // build has none.
    std::string api_base;
    ProviderConfig github;
    ProviderConfig google;
    Timings timings;
};

inline constexpr std::uint16_t github_listener_port = 42817;

const LoginConfig& built_in_login_config();
LoginConfig login_config_for(std::string api_base);

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);
// Why an origin may not carry the account service's traffic (https, or plain
// http to a loopback host only), or nothing when it may.
std::optional<std::string> origin_problem(std::string_view origin);

}  // namespace orvane::auth
