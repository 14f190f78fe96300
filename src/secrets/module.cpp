/*
 * Connects the module's commands to the functions that carry them out. The handlers here decode
 * any arguments, call one function and turn its result into JSON; a failure at either step leaves
 * the handler early through ORVANE_TRY. The set_secret, get_secret and clear_secret handlers take
 * SecretStoreState from the app's managed states, so manage_state has to run before they are
 * called.
 */
#include "secrets/module.hpp"

#include "secrets/secret_store.hpp"
#include "secrets/session_token.hpp"
#include "secrets/settings_file.hpp"

namespace orvane::secrets {

void manage_state(ManagedStates& states) { states.manage<SecretStoreState>(); }

namespace {

void register_secret_store_commands(CommandRegistry& registry) {
    registry.add_sync("set_secret", [](const CallArgs& call, AppHandle& app) -> CommandResult {
        ORVANE_TRY(request, required_arg<SetSecretRequest>(call, "request", read_set_secret_request));
        ORVANE_TRY(status, set_secret(app.states().get<SecretStoreState>(), request));
        return json::raw(to_json(status));
    });
    // An account with no stored secret is not a failure: get_secret gives an empty optional, which
    // is answered as JSON null. A blank account is a failure.
    registry.add_sync("get_secret", [](const CallArgs& call, AppHandle& app) -> CommandResult {
        ORVANE_TRY(request, required_arg<SecretRequest>(call, "request", read_secret_request));
        ORVANE_TRY(value, get_secret(app.states().get<SecretStoreState>(), request));
        return value ? json::RawJson{json::quote(*value)} : json::raw_null();
    });
    registry.add_sync("clear_secret", [](const CallArgs& call, AppHandle& app) -> CommandResult {
        ORVANE_TRY(request, required_arg<SecretRequest>(call, "request", read_secret_request));
        ORVANE_TRY(status, clear_secret(app.states().get<SecretStoreState>(), request));
        return json::raw(to_json(status));
    });
}

void register_provider_settings_commands(CommandRegistry& registry) {
    registry.add_sync("load_provider_settings", [](const CallArgs&, AppHandle&) -> CommandResult {
        ORVANE_TRY(settings, load_provider_settings());
        return json::RawJson{write_provider_settings_compact(settings)};
    });
    // read_provider_settings checks the whole record first, so a wrong type or a missing required
    // text ends the call before anything is saved.
    registry.add_sync("save_provider_settings", [](const CallArgs& call, AppHandle&) -> CommandResult {
        ORVANE_TRY(settings, required_arg<ProviderSettings>(call, "settings", read_provider_settings));
        ORVANE_TRY_STATUS(save_provider_settings(std::move(settings)));
        return json::raw_null();
    });
}

}  // namespace

void register_commands(CommandRegistry& registry) {
    register_secret_store_commands(registry);
    register_provider_settings_commands(registry);
    register_session_token_commands(registry, secret_service_keychain());
}

}  // namespace orvane::secrets
