/*
 * Copies two webhook secrets from a JSON file under the home directory into the provider settings.
 * The path is built, the file read and parsed, one member picked and two strings trimmed out of
 * it. An absent file, member or secret ends in success with the settings untouched, while a
 * missing HOME or a failed read or parse goes up to the caller.
 */
#include "secrets/hermes_subscription.hpp"

#include "lib/text.hpp"
#include "secrets/files.hpp"
#include "secrets/json_text.hpp"

namespace orvane::secrets {

namespace {

// The result points into `value` and is valid only while that lives. A member holding JSON null
// still gives a non-null pointer.
const json::Value* object_member(const json::Value& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> secret_text(const json::Value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto trimmed = text::trim(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

Result<std::filesystem::path> webhook_subscriptions_path() {
    ORVANE_TRY(home, files::home_directory());
    return home / ".hermes" / "webhook_subscriptions.json";
}

Result<std::optional<json::Value>> load_orvane_webhook_subscription() {
    ORVANE_TRY(path, webhook_subscriptions_path());
    if (!files::has_metadata(path)) return std::optional<json::Value>{};
    auto text = files::read_utf8_file(path);
    if (!text.ok()) return fail("failed to read Hermes webhook subscriptions: " + text.error());
    auto root = json_text::parse(text.value());
    if (!root.ok()) return fail("failed to parse Hermes webhook subscriptions: " + root.error());

    // The pointer leads into `root`, which ends with this call, so the value is copied out. With
    // {"orvane": null, "subscriptions": {"orvane": {}}} the null is returned.
    if (const auto* top = object_member(root.value(), "orvane")) return std::optional<json::Value>{*top};
    if (const auto* container = object_member(root.value(), "subscriptions")) {
        if (const auto* inner = object_member(*container, "orvane")) return std::optional<json::Value>{*inner};
    }
    return std::optional<json::Value>{};
}

HermesSubscriptionSecrets read_subscription_secrets(const json::Value& subscription) {
    HermesSubscriptionSecrets secrets;
    secrets.turn_secret = secret_text(object_member(subscription, "secret"));
    if (const auto* deliver_extra = object_member(subscription, "deliver_extra"))
        secrets.reply_secret = secret_text(object_member(*deliver_extra, "secret"));
    return secrets;
}

Status apply_hermes_subscription_settings(ProviderSettings& settings) {
    ORVANE_TRY(subscription, load_orvane_webhook_subscription());
    if (!subscription) return success();
    auto secrets = read_subscription_secrets(*subscription);
    // Both are tested before either is assigned, so a new secret is never paired with an old one.
    if (!secrets.turn_secret || !secrets.reply_secret) return success();
    settings.hermes_secret = std::move(*secrets.turn_secret);
    settings.reply_secret = std::move(*secrets.reply_secret);
    return success();
}

}  // namespace orvane::secrets
