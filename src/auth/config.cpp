/*
 * Builds the login settings and judges which origins may be used. login_config_for sets up both
 * providers around a given service origin, built_in_login_config builds one such result on first
 * use and keeps it, and origin_problem relies on is_loopback_host to decide when plain http is
 * acceptable.
 */
#include "auth/config.hpp"

#include <boost/asio/ip/address.hpp>

#include "lib/providers.hpp"
#include "lib/text.hpp"
#include "net/url.hpp"

namespace orvane::auth {

LoginConfig login_config_for(std::string api_base) {
    LoginConfig config;
    config.api_base = without_trailing_slash(api_base);
    config.github = {Provider::github, "https://github.com/login/oauth/authorize", ORVANE_GITHUB_CLIENT_ID,
                     "/account/desktop/github", github_listener_port};
    config.google = {Provider::google, "https://accounts.google.com/o/oauth2/v2/auth", ORVANE_GOOGLE_CLIENT_ID,
                     "/account/desktop/google", 0};
    return config;
}

const LoginConfig& built_in_login_config() {
    static const LoginConfig config = login_config_for(ORVANE_API_BASE);
    return config;
}

bool is_loopback_host(std::string_view host) {
    std::string name = text::to_lower_ascii(host);
    // A URL host such as "[::1]" carries brackets that make_address does not accept, so "::1" is
    // what gets parsed.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name == "localhost") return true;
    boost::system::error_code error;
    // Names are not resolved: one other than "localhost" fails to parse as an address and counts
    // as not loopback.
    const auto address = boost::asio::ip::make_address(name, error);
    return !error && address.is_loopback();
}

std::optional<std::string> origin_problem(std::string_view origin) {
    auto url = net::Url::parse(origin);
    if (!url) return "invalid URL: " + url.error();
    const std::string scheme = url->scheme();
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && is_loopback_host(url->host())) return std::nullopt;
    if (scheme == "http") return "plain http is allowed only to a loopback host";
    return "unsupported URL scheme \"" + scheme + "\"";
}

}  // namespace orvane::auth
