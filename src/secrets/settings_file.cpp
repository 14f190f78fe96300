#include "secrets/settings_file.hpp"

#include <array>
#include <mutex>
#include <optional>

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

// The keychain's values of the six fields, in record order, as a save found
// them: what is put back when the save cannot finish.
using StoredSecrets = std::array<std::optional<std::string>, provider_secret_fields.size()>;

Result<StoredSecrets> read_stored_secrets(Keychain& keychain) {
    StoredSecrets stored;
    for (std::size_t i = 0; i < provider_secret_fields.size(); ++i) {
        auto value = keychain.read(provider_secret_fields[i].key);
        if (!value.ok()) return fail("failed to store provider secrets in Secret Service: " + value.error());
        stored[i] = std::move(value).value();
    }
    return stored;
}

Status put_back_secrets(Keychain& keychain, const StoredSecrets& before, const ProviderSettings& written) {
    for (std::size_t i = 0; i < provider_secret_fields.size(); ++i) {
        const auto& field = provider_secret_fields[i];
        const std::string& now = written.*field.member;
        if (before[i] ? *before[i] == now : now.empty()) continue;
        auto restored = before[i] ? keychain.write(field.key, *before[i]) : keychain.remove(field.key);
        if (!restored.ok()) return restored;
    }
    return success();
}

// Loads and saves take turns: a load never meets half a save, and a save
// never clears the temporary file of another one still writing it.
std::mutex& settings_turn() {
    static std::mutex turn;
    return turn;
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
    std::lock_guard one_at_a_time(settings_turn());
    ORVANE_TRY(path, provider_settings_path());
    ProviderSettings settings = empty_provider_settings();
    if (files::has_metadata(path)) {
        auto text = files::read_utf8_file(path);
        if (!text.ok()) return fail("failed to read provider settings: " + text.error());
        auto read = read_provider_settings_text(text.value());
        if (!read.ok()) return fail("failed to parse provider settings: " + read.error());
        settings = std::move(read).value();
    }
    ORVANE_TRY_STATUS(keychain.in_one_conversation([&] { return fill_secrets_from_keychain(keychain, settings); }));
    ORVANE_TRY_STATUS(apply_hermes_subscription_settings(settings));
    return settings;
}

Result<ProviderSettings> load_provider_settings() { return load_provider_settings(secret_service_keychain()); }

// The file is written in full beside its place first, so a full disk or a
// read-only folder fails the save before the keychain changes. Should the
// written file then fail to take its place, the keychain is put back as the
// save found it: the next load never mixes the old file with new secrets.
Status save_provider_settings(Keychain& keychain, ProviderSettings settings) {
    std::lock_guard one_at_a_time(settings_turn());
    ORVANE_TRY(path, provider_settings_path());
    if (auto created = files::create_private_directories(path.parent_path()); !created.ok())
        return fail("failed to create Hey Orvane config directory: " + created.error());
    ORVANE_TRY_STATUS(apply_hermes_subscription_settings(settings));
    // A settings file that is a link into the user's own folder (dotfiles)
    // stays a link: the file it names is replaced, never the link itself.
    auto target = files::final_link_target(path);
    if (!target.ok()) return fail("failed to write provider settings: " + target.error());
    files::remove_stale_temporaries(target.value());
    ProviderSettings file_record = settings;
    blank_secrets(file_record);
    auto staged = files::StagedFile::write(target.value(), write_provider_settings_pretty(file_record));
    if (!staged.ok()) return fail("failed to write provider settings: " + staged.error());

    return keychain.in_one_conversation([&]() -> Status {
        ORVANE_TRY(before, read_stored_secrets(keychain));
        ORVANE_TRY_STATUS(store_secrets_in_keychain(keychain, settings));
        if (auto committed = staged.value().commit(); !committed.ok()) {
            std::string error = "failed to write provider settings: " + committed.error();
            if (auto restored = put_back_secrets(keychain, before, settings); !restored.ok())
                error += "; the provider secrets in Secret Service could not be put back: " + restored.error();
            return fail(std::move(error));
        }
        return success();
    });
}

Status save_provider_settings(ProviderSettings settings) {
    return save_provider_settings(secret_service_keychain(), std::move(settings));
}

}  // namespace orvane::secrets
