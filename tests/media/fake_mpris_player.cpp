// A media player for the tests: owns org.mpris.MediaPlayer2.<name> on the
// session bus with the given playback status, writes "ready" once the name
// is its own and then the name of every Player method called, and ends when
// its standard input ends. With "refuse" its Pause answers with an error.
// With "hang" a read of its playback status writes "Get" and then holds the
// player, answering nothing to anyone, until a line comes on its input.
#include <cstdio>
#include <iostream>
#include <string>

#include <gio/gio.h>
#include <glib-unix.h>

namespace {

constexpr const char* introspection = R"(
<node>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Play"/>
    <method name="Stop"/>
    <property name="PlaybackStatus" type="s" access="read"/>
  </interface>
</node>)";

struct Player {
    std::string status;
    bool refuse_pause = false;
    bool hang = false;
    GMainLoop* loop = nullptr;
};

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* player = static_cast<Player*>(data);
    std::cout << method << std::endl;
    const std::string name = method;
    if (name == "Pause" && player->refuse_pause) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.mpris.MediaPlayer2.Error", "cannot pause now");
        return;
    }
    if (name == "Pause") player->status = "Paused";
    if (name == "Play") player->status = "Playing";
    if (name == "Stop") player->status = "Stopped";
    if (name == "PlayPause") player->status = player->status == "Playing" ? "Paused" : "Playing";
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer data) {
    auto* player = static_cast<Player*>(data);
    if (player->hang) {
        std::cout << "Get" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }
    return g_variant_new_string(player->status.c_str());
}

gboolean on_stdin(gint fd, GIOCondition, gpointer data) {
    char buffer[256];
    if (read(fd, buffer, sizeof buffer) > 0) return G_SOURCE_CONTINUE;
    g_main_loop_quit(static_cast<Player*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fake_mpris_player <name> <status> [refuse|hang]\n");
        return 2;
    }
    const std::string mode = argc > 3 ? argv[3] : "";
    Player player{argv[2], mode == "refuse", mode == "hang", g_main_loop_new(nullptr, FALSE)};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/mpris/MediaPlayer2", node->interfaces[0], &vtable, &player, nullptr,
                                      nullptr);
    const std::string bus_name = std::string("org.mpris.MediaPlayer2.") + argv[1];
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    if (result != 1 /* primary owner */) {
        std::fprintf(stderr, "cannot own %s\n", bus_name.c_str());
        return 1;
    }
    g_variant_unref(reply);
    std::cout << "ready" << std::endl;
    g_unix_fd_add(0, G_IO_IN, on_stdin, &player);
    g_main_loop_run(player.loop);
    return 0;
}
