#include "secrets/settings_file.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/encoding.hpp"
#include "lib/json.hpp"
#include "secrets/files.hpp"
#include "secrets/hermes_subscription.hpp"

namespace orvane::secrets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view read_prefix = "failed to read provider secrets from Secret Service: ";
constexpr std::string_view store_prefix = "failed to store provider secrets in Secret Service: ";

// The keychain's values of the six fields, in record order (none: no item).
using StoredSecrets = std::array<std::optional<std::string>, provider_secret_fields.size()>;

Status fill_secrets_from_keychain(Keychain& keychain, ProviderSettings& settings) {
    for (const auto& field : provider_secret_fields) {
        std::string& value = settings.*field.member;
        if (!value.empty()) continue;
        auto stored = keychain.read(field.key);
        if (!stored.ok()) return fail(std::string(read_prefix) + stored.error());
        if (stored.value()) value = std::move(*stored.value());
    }
    return success();
}

Result<StoredSecrets> read_stored_secrets(Keychain& keychain) {
    StoredSecrets stored;
    for (std::size_t i = 0; i < provider_secret_fields.size(); ++i) {
        ORVANE_TRY(value, keychain.read(provider_secret_fields[i].key));
        stored[i] = std::move(value);
    }
    return stored;
}

// What a save stores for each field: an empty value is no item.
StoredSecrets secrets_of(const ProviderSettings& settings) {
    StoredSecrets secrets;
    for (std::size_t i = 0; i < provider_secret_fields.size(); ++i) {
        const std::string& value = settings.*provider_secret_fields[i].member;
        if (!value.empty()) secrets[i] = value;
    }
    return secrets;
}

Status store_secret(Keychain& keychain, std::size_t index, const std::optional<std::string>& value) {
    const auto& key = provider_secret_fields[index].key;
    return value ? keychain.write(key, *value) : keychain.remove(key);
}

// Writes `wanted` over the fields whose value it changes, in record order.
// `attempted` counts the fields whose item may have changed, the failing one
// included (a call that failed may still have reached the store).
Status store_secrets(Keychain& keychain, const StoredSecrets& found, const StoredSecrets& wanted,
                     std::size_t& attempted) {
    attempted = 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (found[i] == wanted[i]) continue;
        attempted = i + 1;
        ORVANE_TRY_STATUS(store_secret(keychain, i, wanted[i]));
    }
    return success();
}

// A save that changes the keychain leaves two marks until it has finished:
// a journal file beside the settings file, naming the save and the staged
// file that becomes the settings file when it commits, and one keychain item
// holding the six values the save found. A journal that a load or a save
// finds (while it holds the settings lock, so its writer is gone) tells an
// interrupted save: committed, its values stand; not, the found values are
// put back. Either way every field then comes from one save.
constexpr std::string_view saved_before_account = "secretsBeforeSave";

struct Journal {
    std::string save;
    files::FileIdentity staged;
    fs::path temporary;
};

fs::path journal_path(const fs::path& settings_path) {
    return settings_path.parent_path() / ("." + settings_path.filename().string() + ".journal");
}

fs::path lock_path(const fs::path& settings_path) {
    return settings_path.parent_path() / ("." + settings_path.filename().string() + ".lock");
}

std::string write_journal(const Journal& journal) {
    return json::dump(json::Json{{"save", journal.save},
                                 {"device", journal.staged.device},
                                 {"inode", journal.staged.inode},
                                 {"temporary", journal.temporary.string()}});
}

Result<Journal> read_journal(std::string_view text) {
    auto parsed = json::parse_text(text);
    if (!parsed.ok()) return fail("its journal cannot be read: " + parsed.error());
    const json::Value& value = parsed.value();
    try {
        return Journal{value.at("save").get<std::string>(),
                       {value.at("device").get<std::uint64_t>(), value.at("inode").get<std::uint64_t>()},
                       fs::path(value.at("temporary").get<std::string>())};
    } catch (const json::Value::exception& error) {
        return fail(std::string("its journal cannot be read: ") + error.what());
    }
}

// The found values under the save's name, each as hex (a value may hold any
// bytes) or null for no item.
std::string write_saved_before(const std::string& save, const StoredSecrets& found) {
    json::Json secrets = json::Json::object();
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::string key(provider_secret_fields[i].key);
        secrets[key] = found[i] ? json::Json(encoding::hex_lower(*found[i])) : json::Json(nullptr);
    }
    return json::dump(json::Json{{"save", save}, {"secrets", secrets}});
}

// None unless the item belongs to `save` and reads whole.
std::optional<StoredSecrets> read_saved_before(const std::optional<std::string>& item, const std::string& save) {
    if (!item) return std::nullopt;
    auto parsed = json::parse_text(*item);
    if (!parsed.ok()) return std::nullopt;
    const json::Value& value = parsed.value();
    if (!value.is_object() || value.value("save", json::Value()) != save) return std::nullopt;
    const auto secrets = value.find("secrets");
    if (secrets == value.end() || !secrets->is_object()) return std::nullopt;
    StoredSecrets found;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto entry = secrets->find(std::string(provider_secret_fields[i].key));
        if (entry == secrets->end()) return std::nullopt;
        if (entry->is_null()) continue;
        if (!entry->is_string()) return std::nullopt;
        auto bytes = encoding::hex_decode(entry->get<std::string>());
        if (!bytes) return std::nullopt;
        found[i] = std::move(*bytes);
    }
    return found;
}

std::string interrupted(const std::string& why) { return "a save was interrupted and " + why; }

// Finishes a save that a journal shows was cut short (a killed process, a
// failure whose put-back failed too). Must run with the settings lock held.
Status settle_interrupted_save(Keychain& keychain, const fs::path& path, const fs::path& target) {
    const fs::path journal_file = journal_path(path);
    if (!files::has_metadata(journal_file)) return success();
    auto text = files::read_utf8_file(journal_file);
    if (!text.ok()) return fail(interrupted("its journal cannot be read: " + text.error()));
    auto journal = read_journal(text.value());
    if (!journal.ok()) return fail(interrupted(journal.error()));

    // The staged file in the settings file's place: the save got as far as
    // its commit, after every secret was written.
    const bool committed = files::identity_of(target) == journal->staged;
    if (!committed) {
        auto item = keychain.read(saved_before_account);
        if (!item.ok()) return fail(interrupted("its secrets could not be put back: " + item.error()));
        // No item under its name: it was cut short before it changed any.
        if (auto found = read_saved_before(item.value(), journal->save)) {
            auto now = read_stored_secrets(keychain);
            if (!now.ok()) return fail(interrupted("its secrets could not be put back: " + now.error()));
            std::size_t attempted = 0;
            if (auto put_back = store_secrets(keychain, now.value(), *found, attempted); !put_back.ok())
                return fail(interrupted("its secrets could not be put back: " + put_back.error()));
        }
        if (files::is_temporary_of(target, journal->temporary)) ::unlink(journal->temporary.c_str());
    }
    // The copy of the found values goes first: none is left without a
    // journal that names it.
    if (auto removed = keychain.remove(saved_before_account); !removed.ok())
        return fail(interrupted("its copy of the previous secrets could not be removed: " + removed.error()));
    if (auto removed = files::remove_file_durably(journal_file); !removed.ok())
        return fail(interrupted("its journal could not be removed: " + removed.error()));
    return success();
}

// The end of a save that changed the keychain. Should the copy of the found
// values stay, so does the journal: the next load or save removes both.
void clear_save_marks(Keychain& keychain, const fs::path& journal_file) {
    if (keychain.remove(saved_before_account).ok()) static_cast<void>(files::remove_file_durably(journal_file));
}

// How long a load or a save waits for another process's save.
constexpr std::chrono::seconds settings_lock_bound{10};

std::string lock_failure(const fs::path& lock_file, const Failure& failure) {
    if (failure.kind == FailureKind::timed_out)
        return "another process held the settings lock " + lock_file.string() + " for more than " +
               std::to_string(settings_lock_bound.count()) + " s";
    return "cannot lock " + lock_file.string() + ": " + failure.message;
}

// Loads and saves of this process take turns here; those of every process
// sharing the folder take turns on the lock file.
std::mutex& settings_turn() {
    static std::mutex turn;
    return turn;
}

void blank_secrets(ProviderSettings& settings) {
    for (const auto& field : provider_secret_fields) (settings.*field.member).clear();
}

// Puts back what the save found in the fields it may have changed. Should
// that fail as well, the journal and the found values stay for the next load.
std::string undo_secrets(Keychain& keychain, const StoredSecrets& found, const StoredSecrets& wanted,
                         std::size_t attempted, const fs::path& journal_file, std::string error) {
    Status restored = success();
    for (std::size_t i = 0; i < attempted && restored.ok(); ++i) {
        if (found[i] != wanted[i]) restored = store_secret(keychain, i, found[i]);
    }
    if (!restored.ok())
        return error + "; the provider secrets in Secret Service could not be put back: " + restored.error();
    clear_save_marks(keychain, journal_file);
    return error;
}

struct SaveSteps {
    Keychain& keychain;
    const fs::path& path;
    const fs::path& target;
    files::StagedFile& staged;
    const StoredSecrets wanted;

    Status run() {
        auto read = read_stored_secrets(keychain);
        if (!read.ok()) return fail(std::string(store_prefix) + read.error());
        const StoredSecrets& found = read.value();
        if (found == wanted) return commit_file();

        const fs::path journal_file = journal_path(path);
        const Journal journal{encoding::hex_lower(encoding::random_bytes(16)), staged.identity(), staged.temporary()};
        if (auto written = files::replace_file_atomically(journal_file, write_journal(journal)); !written.ok())
            return fail("failed to write provider settings: " + written.error());
        // Nothing is changed yet; an item this failed call may have left is
        // named for this save alone, and no journal names it once this one is gone.
        if (auto kept = keychain.write(saved_before_account, write_saved_before(journal.save, found)); !kept.ok()) {
            static_cast<void>(files::remove_file_durably(journal_file));
            return fail(std::string(store_prefix) + kept.error());
        }
        std::size_t attempted = 0;
        if (auto stored = store_secrets(keychain, found, wanted, attempted); !stored.ok())
            return fail(undo_secrets(keychain, found, wanted, attempted, journal_file,
                                     std::string(store_prefix) + stored.error()));
        if (auto committed = staged.commit(); !committed.ok())
            return fail(undo_secrets(keychain, found, wanted, wanted.size(), journal_file,
                                     "failed to write provider settings: " + committed.error()));
        // Committed: the save stands even if its marks outlive it.
        clear_save_marks(keychain, journal_file);
        return success();
    }

    Status commit_file() {
        if (auto committed = staged.commit(); !committed.ok())
            return fail("failed to write provider settings: " + committed.error());
        return success();
    }
};

}  // namespace

Result<std::filesystem::path> provider_settings_path() {
    ORVANE_TRY(home, files::home_directory());
    return home / ".config" / "orvane" / "dev-secrets.json";
}

Result<ProviderSettings> load_provider_settings(Keychain& keychain) {
    std::lock_guard one_at_a_time(settings_turn());
    ORVANE_TRY(path, provider_settings_path());
    // No folder, no save has begun: there is nothing to wait for.
    auto lock = files::FileLock::acquire_for_reading(lock_path(path), settings_lock_bound);
    if (!lock.ok()) return fail("failed to read provider settings: " + lock_failure(lock_path(path), lock.failure()));
    ProviderSettings settings = empty_provider_settings();
    if (files::has_metadata(path)) {
        auto text = files::read_utf8_file(path);
        if (!text.ok()) return fail("failed to read provider settings: " + text.error());
        auto read = read_provider_settings_text(text.value());
        if (!read.ok()) return fail("failed to parse provider settings: " + read.error());
        settings = std::move(read).value();
    }
    ORVANE_TRY_STATUS(keychain.in_one_conversation([&]() -> Status {
        if (auto target = files::final_link_target(path); target.ok()) {
            if (auto settled = settle_interrupted_save(keychain, path, target.value()); !settled.ok())
                return fail(std::string(read_prefix) + settled.error());
        }
        return fill_secrets_from_keychain(keychain, settings);
    }));
    ORVANE_TRY_STATUS(apply_hermes_subscription_settings(settings));
    return settings;
}

Result<ProviderSettings> load_provider_settings() { return load_provider_settings(secret_service_keychain()); }

// The file is written in full beside its place first, so a full disk or a
// read-only folder fails the save before the keychain changes; it takes its
// place only once every secret is stored. A save that cannot finish puts
// back what it found; one cut short is settled by the next load or save.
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
    auto lock = files::FileLock::acquire(lock_path(path), settings_lock_bound);
    if (!lock.ok()) return fail("failed to write provider settings: " + lock_failure(lock_path(path), lock.failure()));
    files::remove_stale_temporaries(target.value());
    ProviderSettings file_record = settings;
    blank_secrets(file_record);
    auto staged = files::StagedFile::write(target.value(), write_provider_settings_pretty(file_record));
    if (!staged.ok()) return fail("failed to write provider settings: " + staged.error());

    return keychain.in_one_conversation([&]() -> Status {
        if (auto settled = settle_interrupted_save(keychain, path, target.value()); !settled.ok())
            return fail(std::string(store_prefix) + settled.error());
        return SaveSteps{keychain, path, target.value(), staged.value(), secrets_of(settings)}.run();
    });
}

Status save_provider_settings(ProviderSettings settings) {
    return save_provider_settings(secret_service_keychain(), std::move(settings));
}

}  // namespace orvane::secrets
