/*
 * Keeps one desktop session token in a keychain, under a fixed account name, and registers the
 * commands that get, set and clear it. The three functions take the keychain as a parameter and
 * put their own context before its error text; the handlers call them and answer with JSON.
 */
#include "secrets/session_token.hpp"

#include "lib/text.hpp"

namespace orvane::secrets {

// A failed read is an error, while an empty optional inside a good result passes through and
// reaches the page as null.
Result<std::optional<std::string>> get_desktop_session_token(Keychain& keychain) {
    auto token = keychain.read(session_token_account);
    if (!token) return fail("failed to read desktop session token from Secret Service: " + token.error());
    return token;
}

// The check runs before the keychain is touched. An accepted token is handed over as given,
// without trimming.
Status set_desktop_session_token(Keychain& keychain, const std::string& token) {
    if (text::is_blank(token)) return fail("desktop session token cannot be empty");
    auto stored = keychain.write(session_token_account, token);
    if (!stored) return fail("failed to store desktop session token in Secret Service: " + stored.error());
    return success();
}

Status clear_desktop_session_token(Keychain& keychain) {
    auto removed = keychain.remove(session_token_account);
    if (!removed) return fail("failed to remove desktop session token from Secret Service: " + removed.error());
    return success();
}

// The handlers hold the keychain by reference, so it must outlive the registered commands.
void register_session_token_commands(CommandRegistry& registry, Keychain& keychain) {
    registry.add_sync("get_desktop_session_token", [&keychain](const CallArgs&, AppHandle&) -> CommandResult {
        ORVANE_TRY(token, get_desktop_session_token(keychain));
        return token ? json::RawJson{json::quote(*token)} : json::raw_null();
    });
    registry.add_sync("set_desktop_session_token", [&keychain](const CallArgs& call, AppHandle&) -> CommandResult {
        ORVANE_TRY(token, required_arg<std::string>(call, "token", json::read_text));
        ORVANE_TRY_STATUS(set_desktop_session_token(keychain, token));
        return json::raw_null();
    });
    registry.add_sync("clear_desktop_session_token", [&keychain](const CallArgs&, AppHandle&) -> CommandResult {
        ORVANE_TRY_STATUS(clear_desktop_session_token(keychain));
        return json::raw_null();
    });
}

}  // namespace orvane::secrets
