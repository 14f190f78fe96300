#pragma once
// The agent's two files under HOME/.hermes: `config.yaml`, whose webhook
// platform is switched on here, and `webhook_subscriptions.json`, whose
// "orvane" subscription is created and pointed at the callback server. Both
// hold secrets: they are replaced atomically, mode 0600, in directories made
// 0700, and a file that is a symbolic link stays one.
#include <filesystem>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::hermes::client {

// HOME/.hermes/config.yaml and HOME/.hermes/webhook_subscriptions.json, or
// "HOME is not set".
Result<std::filesystem::path> hermes_config_path();
Result<std::filesystem::path> webhook_subscriptions_path();

// The one reader the settings use too: the top-level "orvane", else the one
// inside "subscriptions".
Result<std::optional<json::Value>> load_orvane_webhook_subscription();

// The prompt the subscription is created with.
std::string default_orvane_prompt();
// 64 lower-case hexadecimal characters from 32 random bytes.
std::string new_webhook_secret();
json::Value default_orvane_subscription();

// Points the subscription's reply delivery at the callback URL, signed with
// the reply secret. The subscription changed is the one reading finds; a
// new one goes into "subscriptions" when that is an object, else the root.
Status upsert_orvane_webhook_callback(const std::string& callback_url, const std::string& reply_secret);

// Pretty-printed, two blanks a level, keys in byte order, one line feed last.
Result<std::string> subscriptions_text(const json::Value& root);

Result<bool> hermes_webhook_platform_configured();
// True when the file was written; an already enabled platform is left alone.
Result<bool> ensure_hermes_webhook_platform_enabled();

// The child mapping under `key`, made (or made a mapping) when needed; a
// parent that is no mapping becomes an empty one first.
YAML::Node ensure_child_mapping(YAML::Node& parent, const std::string& key);
void set_child_if_absent(YAML::Node& node, const std::string& key, const YAML::Node& value);

// The edits on a loaded document: the webhook platform enabled, with the
// default host, port and a new secret where they are missing.
void enable_webhook_platform(YAML::Node& document);

}  // namespace orvane::hermes::client
