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
// a journal file beside the settings file, naming the save, the settings
// file as the save found it and the staged file that takes its place when it
// commits; and one keychain item holding the six values the save found and
// the six it writes. A journal that a load or a save finds (while it holds
// the settings lock, so its writer is gone) tells an interrupted save. Its
// found values are put back only while everything still shows that save and
// no other: the settings file is the very one it found (same file, same
// content), and each item holds either the value the save found or the one
// it wrote. Anything else (its staged file in place, or another writer's file
// or values since, as an older version or another tool leaves them, which
// know nothing of the journal) is kept as it is now: putting back older
// values over a later save would lose that save.
constexpr std::string_view saved_before_account = "secretsBeforeSave";

struct Journal {
    std::string save;
    // The settings file the save found (none: there was none); unknown for
    // a journal that does not say (an older one), which is never undone.
    std::optional<std::optional<files::FileVersion>> found;
    std::string staged_digest;
    fs::path temporary;
};

fs::path journal_path(const fs::path& settings_path) {
    return settings_path.parent_path() / ("." + settings_path.filename().string() + ".journal");
}

fs::path lock_path(const fs::path& settings_path) {
    return settings_path.parent_path() / ("." + settings_path.filename().string() + ".lock");
}

json::Json version_json(const std::optional<files::FileVersion>& version) {
    if (!version) return json::Json{{"absent", true}};
    return json::Json{
        {"device", version->identity.device}, {"inode", version->identity.inode}, {"digest", version->digest}};
}

std::string write_journal(const Journal& journal) {
    json::Json out{{"save", journal.save}, {"staged", journal.staged_digest}, {"temporary", journal.temporary.string()}};
    if (journal.found) out["found"] = version_json(*journal.found);
    return json::dump(out);
}

std::optional<files::FileVersion> read_version(const json::Value& value) {
    if (value.value("absent", false)) return std::nullopt;
    return files::FileVersion{{value.at("device").get<std::uint64_t>(), value.at("inode").get<std::uint64_t>()},
                              value.at("digest").get<std::string>()};
}

Result<Journal> read_journal(std::string_view text) {
    auto parsed = json::parse_text(text);
    if (!parsed.ok()) return fail("its journal cannot be read: " + parsed.error());
    const json::Value& value = parsed.value();
    try {
        Journal journal{value.at("save").get<std::string>(), std::nullopt, value.value("staged", std::string()),
                        fs::path(value.at("temporary").get<std::string>())};
        if (const auto found = value.find("found"); found != value.end()) journal.found = read_version(*found);
        return journal;
    } catch (const json::Value::exception& error) {
        return fail(std::string("its journal cannot be read: ") + error.what());
    }
}

json::Json secrets_json(const StoredSecrets& secrets) {
    json::Json out = json::Json::object();
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        const std::string key(provider_secret_fields[i].key);
        out[key] = secrets[i] ? json::Json(encoding::hex_lower(*secrets[i])) : json::Json(nullptr);
    }
    return out;
}

// The found and the written values under the save's name, each as hex (a
// value may hold any bytes) or null for no item.
std::string write_saved_before(const std::string& save, const StoredSecrets& found, const StoredSecrets& wanted) {
    return json::dump(json::Json{{"save", save}, {"secrets", secrets_json(found)}, {"wanted", secrets_json(wanted)}});
}

std::optional<StoredSecrets> read_secrets_json(const json::Value& value, std::string_view member) {
    const auto secrets = value.find(member);
    if (secrets == value.end() || !secrets->is_object()) return std::nullopt;
    StoredSecrets read;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto entry = secrets->find(std::string(provider_secret_fields[i].key));
        if (entry == secrets->end()) return std::nullopt;
        if (entry->is_null()) continue;
        if (!entry->is_string()) return std::nullopt;
        auto bytes = encoding::hex_decode(entry->get<std::string>());
        if (!bytes) return std::nullopt;
        read[i] = std::move(*bytes);
    }
    return read;
}

struct SavedBefore {
    StoredSecrets found;
    StoredSecrets wanted;
};

// None unless the item belongs to `save` and reads whole.
std::optional<SavedBefore> read_saved_before(const std::optional<std::string>& item, const std::string& save) {
    if (!item) return std::nullopt;
    auto parsed = json::parse_text(*item);
    if (!parsed.ok()) return std::nullopt;
    const json::Value& value = parsed.value();
    if (!value.is_object() || value.value("save", json::Value()) != save) return std::nullopt;
    auto found = read_secrets_json(value, "secrets");
    auto wanted = read_secrets_json(value, "wanted");
    if (!found || !wanted) return std::nullopt;
    return SavedBefore{std::move(*found), std::move(*wanted)};
}

std::string interrupted(const std::string& why) { return "a save was interrupted and " + why; }

Result<std::optional<std::string>> read_if_there(files::SlowFolder& folder, const fs::path& file) {
    return folder.step<std::optional<std::string>>([file]() -> Result<std::optional<std::string>> {
        if (!files::has_metadata(file)) return std::optional<std::string>{};
        ORVANE_TRY(text, files::read_utf8_file(file));
        return std::optional<std::string>{std::move(text)};
    });
}

Status remove_in(files::SlowFolder& folder, const fs::path& file) {
    return folder.step<Unit>([file] { return files::remove_file_durably(file); });
}

// Whether nothing but the interrupted save has touched the settings: its
// file is the one it found, and each item holds what it found or wrote.
bool only_the_interrupted_save(files::SlowFolder& folder, const Journal& journal, const SavedBefore& copy,
                               const fs::path& target, const StoredSecrets& now) {
    if (!journal.found) return false;
    auto version = folder.step<std::optional<files::FileVersion>>([target] { return files::version_of(target); });
    if (!version.ok() || version.value() != *journal.found) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] != copy.found[i] && now[i] != copy.wanted[i]) return false;
    }
    return true;
}

// Finishes a save that a journal shows was cut short (a killed process, a
// failure whose put-back failed too). Must run with the settings lock held.
Status settle_interrupted_save(Keychain& keychain, files::SlowFolder& folder, const fs::path& path,
                               const fs::path& target) {
    const fs::path journal_file = journal_path(path);
    auto text = read_if_there(folder, journal_file);
    // A folder that does not answer says nothing of a save.
    if (!text.ok() && text.error_kind() == FailureKind::timed_out) return text.failure();
    if (!text.ok()) return fail(interrupted("its journal cannot be read: " + text.error()));
    if (!text.value()) return success();
    auto journal = read_journal(*text.value());
    if (!journal.ok()) return fail(interrupted(journal.error()));

    auto item = keychain.read(saved_before_account);
    if (!item.ok()) return fail(interrupted("its secrets could not be put back: " + item.error()));
    // No item under its name: it was cut short before it changed any, or
    // after it had finished them.
    if (auto copy = read_saved_before(item.value(), journal->save)) {
        auto now = read_stored_secrets(keychain);
        if (!now.ok()) return fail(interrupted("its secrets could not be put back: " + now.error()));
        if (only_the_interrupted_save(folder, *journal, *copy, target, now.value())) {
            std::size_t attempted = 0;
            if (auto put_back = store_secrets(keychain, now.value(), copy->found, attempted); !put_back.ok())
                return fail(interrupted("its secrets could not be put back: " + put_back.error()));
        }
    }
    // Its staged file, unless it took the settings file's place (a rename
    // leaves no name behind) or a writer still holds it.
    if (files::is_temporary_of(target, journal->temporary))
        static_cast<void>(folder.step<Unit>([target] {
            files::remove_stale_temporaries(target);
            return success();
        }));
    // The copy of the found values goes first: none is left without a
    // journal that names it.
    if (auto removed = keychain.remove(saved_before_account); !removed.ok())
        return fail(interrupted("its copy of the previous secrets could not be removed: " + removed.error()));
    if (auto removed = remove_in(folder, journal_file); !removed.ok())
        return fail(interrupted("its journal could not be removed: " + removed.error()));
    return success();
}

// The end of a save that changed the keychain. Should the copy of the found
// values stay, so does the journal: the next load or save removes both.
void clear_save_marks(Keychain& keychain, files::SlowFolder& folder, const fs::path& journal_file) {
    if (keychain.remove(saved_before_account).ok()) static_cast<void>(remove_in(folder, journal_file));
}

// How long a load or a save waits for another process's save.
constexpr std::chrono::seconds settings_lock_bound{10};

// What the holder of the settings lock notes in it: a waiter that gives up
// tells the user what the holder waits for. Keychain calls answer within
// seconds unless the keyring's unlock prompt waits for the user, so a holder
// past the lock's bound in its keychain steps is waiting for that prompt.
constexpr std::string_view doing_files = "files";
constexpr std::string_view doing_keychain = "keychain";

constexpr std::string_view write_prefix = "failed to write provider settings: ";
constexpr std::string_view load_read_prefix = "failed to read provider settings: ";

std::string lock_failure(const fs::path& lock_file, const Failure& failure, std::string_view holder_doing) {
    const std::string bound = std::to_string(settings_lock_bound.count()) + " s";
    if (failure.kind != FailureKind::timed_out) return "cannot lock " + lock_file.string() + ": " + failure.message;
    if (holder_doing == doing_keychain)
        return "another process is waiting for the keyring's unlock prompt and held the settings lock " +
               lock_file.string() + " for more than " + bound + "; unlock the keyring there, or dismiss its prompt";
    return "another process held the settings lock " + lock_file.string() + " for more than " + bound;
}

using SharedLock = std::shared_ptr<files::FileLock>;

// A note that cannot be written (a lock file opened read-only) only leaves
// a waiter with the plainer text.
void note_doing(files::SlowFolder& folder, const SharedLock& lock, std::string_view doing) {
    if (!lock) return;
    static_cast<void>(folder.step<Unit>([lock, doing = std::string(doing)] { return lock->note(doing); }));
}

// Takes the settings lock. Opening and noting are steps on the folder (it
// may stop answering); the wait for another holder has a bound of its own.
// None without error when reading from a folder where no lock can be made.
Result<SharedLock> take_settings_lock(files::SlowFolder& folder, const fs::path& path, bool for_reading) {
    const fs::path file = lock_path(path);
    auto opened = folder.step<SharedLock>([file, for_reading]() -> Result<SharedLock> {
        if (!for_reading) {
            ORVANE_TRY(lock, files::FileLock::open(file));
            return std::make_shared<files::FileLock>(std::move(lock));
        }
        ORVANE_TRY(lock, files::FileLock::open_for_reading(file));
        return lock ? std::make_shared<files::FileLock>(std::move(*lock)) : SharedLock();
    });
    if (!opened.ok()) return opened.failure();
    SharedLock lock = std::move(opened).value();
    if (!lock) return lock;
    if (auto locked = lock->lock(settings_lock_bound); !locked.ok()) {
        std::string doing;
        if (locked.error_kind() == FailureKind::timed_out) {
            auto note = folder.step<std::string>([file] { return files::read_utf8_file(file, 256); });
            if (note.ok()) doing = note.value();
        }
        folder.drop(std::move(lock));
        return fail(lock_failure(file, locked.failure(), doing));
    }
    note_doing(folder, lock, doing_files);
    return lock;
}

// Lets go of the lock and a staged file on the folder's terms when the
// command ends, however it ends.
struct HeldInFolder {
    files::SlowFolder& folder;
    SharedLock lock;
    std::shared_ptr<files::StagedFile> staged;
    ~HeldInFolder() {
        // The staged file goes while the lock is still held, and so does the
        // note: a later holder that writes none (an older version) must not
        // be taken for one waiting on the keyring.
        folder.drop(std::move(staged));
        note_doing(folder, lock, "");
        folder.drop(std::move(lock));
    }
};

// Loads and saves of this process take turns here; those of every process
// sharing the folder take turns on the lock file.
std::mutex& settings_turn() {
    static std::mutex turn;
    return turn;
}

void blank_secrets(ProviderSettings& settings) {
    for (const auto& field : provider_secret_fields) (settings.*field.member).clear();
}

struct SaveSteps {
    Keychain& keychain;
    files::SlowFolder& folder;
    const fs::path& path;
    const std::shared_ptr<files::StagedFile>& staged;
    const std::optional<std::optional<files::FileVersion>>& found_file;
    const std::string staged_digest;
    const StoredSecrets wanted;

    Status run() {
        auto read = read_stored_secrets(keychain);
        if (!read.ok()) return fail(std::string(store_prefix) + read.error());
        const StoredSecrets& found = read.value();
        if (found == wanted) return commit_file();

        const fs::path journal_file = journal_path(path);
        const Journal journal{encoding::hex_lower(encoding::random_bytes(16)), found_file, staged_digest,
                              staged->temporary()};
        auto written = folder.step<Unit>([journal_file, text = write_journal(journal)] {
            return files::replace_file_atomically(journal_file, text);
        });
        if (!written.ok()) return fail(std::string(write_prefix) + written.error());
        // Nothing is changed yet; an item this failed call may have left is
        // named for this save alone, and no journal names it once this one is gone.
        if (auto kept = keychain.write(saved_before_account, write_saved_before(journal.save, found, wanted));
            !kept.ok()) {
            static_cast<void>(remove_in(folder, journal_file));
            return fail(std::string(store_prefix) + kept.error());
        }
        std::size_t attempted = 0;
        if (auto stored = store_secrets(keychain, found, wanted, attempted); !stored.ok())
            return fail(undo_secrets(found, attempted, journal_file, std::string(store_prefix) + stored.error()));
        auto committed = commit();
        if (!committed.ok()) {
            const std::string error = std::string(write_prefix) + committed.error();
            // A rename the folder has not answered may still happen: the
            // journal stays, and the next load or save finds which it was.
            if (committed.error_kind() == FailureKind::timed_out) return fail(error);
            return fail(undo_secrets(found, wanted.size(), journal_file, error));
        }
        // Committed: the save stands even if its marks outlive it.
        clear_save_marks(keychain, folder, journal_file);
        return success();
    }

    Status commit() {
        return folder.step<Unit>([staged = staged] { return staged->commit(); });
    }

    Status commit_file() {
        if (auto committed = commit(); !committed.ok()) return fail(std::string(write_prefix) + committed.error());
        return success();
    }

    // Puts back what the save found in the fields it may have changed.
    // Should that fail as well, the journal and the found values stay for
    // the next load.
    std::string undo_secrets(const StoredSecrets& found, std::size_t attempted, const fs::path& journal_file,
                             std::string error) {
        Status restored = success();
        for (std::size_t i = 0; i < attempted && restored.ok(); ++i) {
            if (found[i] != wanted[i]) restored = store_secret(keychain, i, found[i]);
        }
        if (!restored.ok())
            return error + "; the provider secrets in Secret Service could not be put back: " + restored.error();
        clear_save_marks(keychain, folder, journal_file);
        return error;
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
    files::SlowFolder& folder = files::SlowFolder::of(path.parent_path());
    // No folder, no save has begun: there is nothing to wait for.
    auto lock = take_settings_lock(folder, path, true);
    if (!lock.ok()) return fail(std::string(load_read_prefix) + lock.error());
    HeldInFolder held{folder, lock.value(), nullptr};
    ProviderSettings settings = empty_provider_settings();
    auto text = read_if_there(folder, path);
    if (!text.ok()) return fail(std::string(load_read_prefix) + text.error());
    if (text.value()) {
        auto read = read_provider_settings_text(*text.value());
        if (!read.ok()) return fail("failed to parse provider settings: " + read.error());
        settings = std::move(read).value();
    }
    auto target = folder.step<fs::path>([path] { return files::final_link_target(path); });
    if (!target.ok() && target.error_kind() == FailureKind::timed_out)
        return fail(std::string(load_read_prefix) + target.error());
    note_doing(folder, held.lock, doing_keychain);
    ORVANE_TRY_STATUS(keychain.in_one_conversation([&]() -> Status {
        if (target.ok()) {
            if (auto settled = settle_interrupted_save(keychain, folder, path, target.value()); !settled.ok()) {
                const bool folder_silent = settled.error_kind() == FailureKind::timed_out;
                return fail(std::string(folder_silent ? load_read_prefix : read_prefix) + settled.error());
            }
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
    files::SlowFolder& folder = files::SlowFolder::of(path.parent_path());
    auto created = folder.step<Unit>([directory = path.parent_path()] {
        return files::create_private_directories(directory);
    });
    // A folder that does not answer is no fault of making it: the save is what failed.
    if (!created.ok() && created.error_kind() == FailureKind::timed_out)
        return fail(std::string(write_prefix) + created.error());
    if (!created.ok()) return fail("failed to create Hey Orvane config directory: " + created.error());
    ORVANE_TRY_STATUS(apply_hermes_subscription_settings(settings));
    // A settings file that is a link into the user's own folder (dotfiles)
    // stays a link: the file it names is replaced, never the link itself.
    auto target = folder.step<fs::path>([path] { return files::final_link_target(path); });
    if (!target.ok()) return fail(std::string(write_prefix) + target.error());
    auto lock = take_settings_lock(folder, path, false);
    if (!lock.ok()) return fail(std::string(write_prefix) + lock.error());
    HeldInFolder held{folder, lock.value(), nullptr};

    ProviderSettings file_record = settings;
    blank_secrets(file_record);
    std::string text = write_provider_settings_pretty(file_record);
    const std::string staged_digest = files::digest_of(text);
    struct Staging {
        std::shared_ptr<files::StagedFile> staged;
        // The file as the save finds it; unknown when it cannot be read.
        std::optional<std::optional<files::FileVersion>> found;
    };
    auto staging = folder.step<Staging>([target = target.value(), text = std::move(text)]() -> Result<Staging> {
        files::remove_stale_temporaries(target);
        Staging staging;
        if (auto found = files::version_of(target); found.ok()) staging.found = std::move(found).value();
        ORVANE_TRY(staged, files::StagedFile::write(target, text));
        staging.staged = std::make_shared<files::StagedFile>(std::move(staged));
        return staging;
    });
    if (!staging.ok()) return fail(std::string(write_prefix) + staging.error());
    held.staged = staging.value().staged;

    note_doing(folder, held.lock, doing_keychain);
    return keychain.in_one_conversation([&]() -> Status {
        if (auto settled = settle_interrupted_save(keychain, folder, path, target.value()); !settled.ok()) {
            const bool folder_silent = settled.error_kind() == FailureKind::timed_out;
            return fail(std::string(folder_silent ? write_prefix : store_prefix) + settled.error());
        }
        return SaveSteps{keychain,      folder,
                         path,          held.staged,
                         staging.value().found, staged_digest,
                         secrets_of(settings)}
            .run();
    });
}

Status save_provider_settings(ProviderSettings settings) {
    return save_provider_settings(secret_service_keychain(), std::move(settings));
}

}  // namespace orvane::secrets
