#include "secrets/module.hpp"

#include "secrets/secret_store.hpp"

namespace orvane::secrets {

void manage_state(ManagedStates& states) { states.manage<SecretStoreState>(); }

namespace {

void register_secret_store_commands(CommandRegistry& registry) {
    registry.add_sync("set_secret", [](const CallArgs& call, AppHandle& app) -> CommandResult {
        ORVANE_TRY(request, required_arg<SetSecretRequest>(call, "request", read_set_secret_request));
        ORVANE_TRY(status, set_secret(app.states().get<SecretStoreState>(), request));
        return json::raw(to_json(status));
    });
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

}  // namespace

void register_commands(CommandRegistry& registry) {
    register_secret_store_commands(registry);
    // The provider settings commands are registered beside these.
}

}  // namespace orvane::secrets
