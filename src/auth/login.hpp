#pragma once
// One desktop login: OAuth 2.0 authorisation code flow with PKCE (S256) in the
// system browser, a one-shot loopback listener for the redirect, and the
// exchange of the code at the account service for a desktop session.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/config.hpp"
#include "auth/session.hpp"
#include "lib/result.hpp"

namespace orvane::auth {

// Opens a URL in the desktop's default browser; the failure is the cause.
using BrowserOpener = std::function<Status(const std::string& url)>;

// "Unable to open browser: <cause>".
Status open_system_browser(const BrowserOpener& opener, const std::string& url);

// The provider's authorisation page with the login's query pairs, in order.
std::string authorization_url(const ProviderConfig& provider, const std::string& redirect_uri, const std::string& state,
                              const std::string& challenge);

// Every failure is one sentence the page shows as it is.
boost::asio::awaitable<Result<DesktopAuthSession>> run_desktop_login(LoginConfig config, Provider provider,
                                                                     BrowserOpener opener);

}  // namespace orvane::auth
