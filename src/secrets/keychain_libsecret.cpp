#include <cstring>
#include <memory>

#include <libsecret/secret.h>

#include "secrets/keychain.hpp"

namespace orvane::secrets {

namespace {

constexpr const char* item_service = "io.orvane.desktop";

const SecretSchema* orvane_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "io.orvane.desktop";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The attribute table borrows `account`, which outlives every call below.
Attributes item_attributes(const std::string& account) {
    Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(item_service));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attributes;
}

std::string message_of(const GError* error) {
    return error && error->message ? error->message : "the Secret Service gave no reason";
}

// The bus answered, but nobody owns the Secret Service's name and it could
// not be started.
bool means_no_service(const GError* error) {
    if (!error || error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID: return true;
        default: return false;
    }
}

Failure service_failure(const GError* error) {
    if (means_no_service(error)) return fail("no Secret Service is running: " + message_of(error));
    return fail(message_of(error));
}

// libsecret would report a missing session bus in the bus library's words
// only ("Could not connect: ..."); say what it means for the secrets.
Status require_session_bus() {
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!bus) return fail("no Secret Service is reachable without a D-Bus session bus: " + message_of(error.get()));
    g_object_unref(bus);
    return success();
}

class SecretServiceKeychain final : public Keychain {
public:
    Result<std::optional<std::string>> read(std::string_view account) override {
        ORVANE_TRY_STATUS(require_session_bus());
        const std::string name(account);
        auto attributes = item_attributes(name);
        GError* raw_error = nullptr;
        ValuePtr value(secret_password_lookupv_binary_sync(orvane_schema(), attributes.get(), nullptr, &raw_error));
        ErrorPtr error(raw_error);
        if (error) return service_failure(error.get());
        if (!value) return std::optional<std::string>{};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::optional<std::string>{std::string(bytes, length)};
    }

    Status write(std::string_view account, std::string_view value) override {
        ORVANE_TRY_STATUS(require_session_bus());
        const std::string name(account);
        const std::string label = "Hey Orvane " + name;
        auto attributes = item_attributes(name);
        ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
        GError* raw_error = nullptr;
        secret_password_storev_binary_sync(orvane_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.get(), nullptr, &raw_error);
        ErrorPtr error(raw_error);
        if (error) return service_failure(error.get());
        return success();
    }

    Status remove(std::string_view account) override {
        ORVANE_TRY_STATUS(require_session_bus());
        const std::string name(account);
        auto attributes = item_attributes(name);
        GError* raw_error = nullptr;
        secret_password_clearv_sync(orvane_schema(), attributes.get(), nullptr, &raw_error);
        ErrorPtr error(raw_error);
        if (error) return service_failure(error.get());
        return success();
    }
};

}  // namespace

Keychain& secret_service_keychain() {
    static SecretServiceKeychain keychain;
    return keychain;
}

}  // namespace orvane::secrets
