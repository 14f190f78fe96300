#pragma once
// The agent's "orvane" webhook subscription, as read from its file
// `~/.hermes/webhook_subscriptions.json`. The settings take their two webhook
// secrets from it, and the agent-setup code reports on it; both read it
// through `load_orvane_webhook_subscription` so they always agree on which
// subscription is meant.
#include <filesystem>
#include <optional>
#include <string>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "secrets/provider_settings.hpp"

namespace orvane::secrets {

// HOME/.hermes/webhook_subscriptions.json, or "HOME is not set".
Result<std::filesystem::path> webhook_subscriptions_path();

// The subscription value (any JSON type, a copy), or none.
//
// Lookup order: the top-level member `orvane` when the root is an object
// that has it (whatever its type: a non-object there ends the search);
// otherwise the member `orvane` of the top-level member `subscriptions`
// when that is an object holding it; otherwise none. A file whose metadata
// cannot be read (it does not exist) gives none.
//
// Failures: "HOME is not set"; "failed to read Hermes webhook subscriptions:
// <system text>"; "failed to parse Hermes webhook subscriptions: <reader
// message with line and column>".
Result<std::optional<json::Value>> load_orvane_webhook_subscription();

// The subscription's two secrets, each trimmed of Unicode white space. A
// secret counts only when every object on its way is a JSON object and the
// member is a JSON string that is not blank; otherwise it is none.
struct HermesSubscriptionSecrets {
    std::optional<std::string> turn_secret;  // `secret`: signs turns posted to the agent
    std::optional<std::string> reply_secret;  // `deliver_extra.secret`: the agent signs replies with it
};
HermesSubscriptionSecrets read_subscription_secrets(const json::Value& subscription);

// Sets `hermesSecret` and `replySecret` from the subscription when both of
// its secrets count; otherwise the record is left as it is.
Status apply_hermes_subscription_settings(ProviderSettings& settings);

}  // namespace orvane::secrets
