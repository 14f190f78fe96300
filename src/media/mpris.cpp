#include "media/mpris.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "lib/result.hpp"

namespace orvane::media {

namespace {

constexpr std::string_view player_prefix = "org.mpris.MediaPlayer2.";
constexpr const char* player_path = "/org/mpris/MediaPlayer2";
constexpr const char* player_interface = "org.mpris.MediaPlayer2.Player";
// A player that does not answer must not hold the main thread for long.
constexpr int call_timeout_ms = 3000;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string take_message(GError* error) {
    if (!error) return "unknown error";
    g_dbus_error_strip_remote_error(error);
    std::string message = error->message;
    g_error_free(error);
    return message;
}

// Only a bus that is already running is used: no bus daemon is launched.
Result<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return fail("DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no bus socket");
}

Result<Connection> open_session_bus() {
    ORVANE_TRY(address, session_bus_address());
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) return fail(take_message(error));
    return Connection(connection);
}

Result<Variant> call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                     const char* method, GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &error);
    if (!reply) return fail(take_message(error));
    return Variant(reply);
}

Result<std::vector<std::string>> list_players(GDBusConnection* bus) {
    ORVANE_TRY(reply, call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)"));
    std::vector<std::string> players;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name))
        if (std::string_view(name).starts_with(player_prefix)) players.emplace_back(name);
    g_variant_iter_free(names);
    return players;
}

Result<bool> is_playing(GDBusConnection* bus, const std::string& player) {
    ORVANE_TRY(reply, call(bus, player.c_str(), player_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", player_interface, "PlaybackStatus"), "(v)"));
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    Variant status(boxed);
    return g_variant_is_of_type(status.get(), G_VARIANT_TYPE_STRING) &&
           std::string_view(g_variant_get_string(status.get(), nullptr)) == "Playing";
}

Status pause_if_playing(GDBusConnection* bus, const std::string& player) {
    ORVANE_TRY(playing, is_playing(bus, player));
    if (!playing) return success();
    ORVANE_TRY(reply, call(bus, player.c_str(), player_path, player_interface, "Pause", nullptr, nullptr));
    return success();
}

MediaActionResult pause_failed(const std::string& cause) { return {true, "MPRIS pause failed: " + cause}; }

}  // namespace

MediaActionResult pause_playing_mpris_players() {
    auto bus = open_session_bus();
    if (!bus.ok()) return {false, "session bus unavailable: " + bus.error()};
    GDBusConnection* connection = bus.value().get();

    std::optional<std::string> first_failure;
    auto players = list_players(connection);
    if (!players.ok()) {
        first_failure = players.error();
    } else {
        // One player that fails does not keep the others playing.
        for (const std::string& player : players.value()) {
            auto paused = pause_if_playing(connection, player);
            if (!paused.ok() && !first_failure) first_failure = player + ": " + paused.error();
        }
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    if (first_failure) return pause_failed(*first_failure);
    return {true, "sent pause to running MPRIS media players without media-key fallback"};
}

}  // namespace orvane::media
