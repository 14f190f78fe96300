#pragma once
// The desktop session token from the account service, kept in the Secret
// Service like every other credential.
#include <optional>
#include <string>
#include <string_view>

#include "lib/command.hpp"
#include "lib/result.hpp"
#include "secrets/keychain.hpp"

namespace orvane::secrets {

inline constexpr std::string_view session_token_account = "desktopSessionToken";

Result<std::optional<std::string>> get_desktop_session_token(Keychain& keychain);
// A blank token is refused: "desktop session token cannot be empty".
Status set_desktop_session_token(Keychain& keychain, const std::string& token);
Status clear_desktop_session_token(Keychain& keychain);

// get_, set_ and clear_desktop_session_token against the given keychain.
void register_session_token_commands(CommandRegistry& registry, Keychain& keychain);

}  // namespace orvane::secrets
