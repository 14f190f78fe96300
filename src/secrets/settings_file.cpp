#include "secrets/settings_file.hpp"

#include "secrets/files.hpp"
#include "secrets/hermes_subscription.hpp"

namespace orvane::secrets {

namespace {

Status fill_secrets_from_keychain(Keychain& keychain, ProviderSettings& settings) {
    for (const auto& field : provider_secret_fields) {
        std::string& value = settings.*field.member;
        if (!value.empty()) continue;
        auto stored = keychain.read(field.key);
        if (!stored.ok()) return fail("failed to read provider secrets from Secret Service: " + stored.error());
        if (stored.value()) value = std::move(*stored.value());
    }
    return success();
}

Status store_secrets_in_keychain(Keychain& keychain, const ProviderSettings& settings) {
    for (const auto& field : provider_secret_fields) {
        const std::string& value = settings.*field.member;
        auto stored = value.empty() ? keychain.remove(field.key) : keychain.write(field.key, value);
        if (!stored.ok()) return fail("failed to store provider secrets in Secret Service: " + stored.error());
    }
    return success();
}

void blank_secrets(ProviderSettings& settings) {
    for (const auto& field : provider_secret_fields) (settings.*field.member).clear();
}

}  // namespace

Result<std::filesystem::path> provider_settings_path() {
    ORVANE_TRY(home, files::home_directory());
    return home / ".config" / "orvane" / "dev-secrets.json";
}

Result<ProviderSettings> load_provider_settings(Keychain& keychain) {
    ORVANE_TRY(path, provider_settings_path());
    ProviderSettings settings = empty_provider_settings();
    if (files::has_metadata(path)) {
        auto text = files::read_utf8_file(path);
        if (!text.ok()) return fail("failed to read provider settings: " + text.error());
        auto read = read_provider_settings_text(text.value());
        if (!read.ok()) return fail("failed to parse provider settings: " + read.error());
        settings = std::move(read).value();
    }
    ORVANE_TRY_STATUS(fill_secrets_from_keychain(keychain, settings));
    ORVANE_TRY_STATUS(apply_hermes_subscription_settings(settings));
    return settings;
}

Result<ProviderSettings> load_provider_settings() { return load_provider_settings(secret_service_keychain()); }

Status save_provider_settings(Keychain& keychain, ProviderSettings settings) {
    ORVANE_TRY(path, provider_settings_path());
    if (auto created = files::create_private_directories(path.parent_path()); !created.ok())
        return fail("failed to create Hey Orvane config directory: " + created.error());
    ORVANE_TRY_STATUS(apply_hermes_subscription_settings(settings));
    ORVANE_TRY_STATUS(store_secrets_in_keychain(keychain, settings));
    blank_secrets(settings);
    // A settings file that is a link into the user's own folder (dotfiles)
    // stays a link: the file it names is replaced, never the link itself.
    auto target = files::final_link_target(path);
    if (!target.ok()) return fail("failed to write provider settings: " + target.error());
    if (auto written = files::replace_file_atomically(target.value(), write_provider_settings_pretty(settings));
        !written.ok())
        return fail("failed to write provider settings: " + written.error());
    return success();
}

Status save_provider_settings(ProviderSettings settings) {
    return save_provider_settings(secret_service_keychain(), std::move(settings));
}

}  // namespace orvane::secrets
