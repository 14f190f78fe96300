// A desktop portal for the tests: owns org.freedesktop.portal.Desktop on the
// session bus with the GlobalShortcuts interface (and the host registry),
// writes "ready" once the name is its own and then one line per method call
// (its name and its arguments as GVariant text), and answers each request
// through a Response signal on the request's object path as a portal does.
//
// It takes the name over from a portal that has it, as a restarted portal
// does, and leaves it to the next one.
//
// Argument: the response code BindShortcuts answers with (0 bound, 1 the
// user declined, 2 ended otherwise), default 0; or "hold": BindShortcuts
// waits, as for a user who has not answered the dialog yet.
// Standard input, one command a line: "press" and "release" signal
// Activated and Deactivated on the last bound session; "close" ends that
// session from the portal's side; "answer N" answers a held BindShortcuts
// with code N. End of input ends the portal.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <gio/gio.h>
#include <glib-unix.h>

namespace {

// GDBus checks calls against this description and answers those that do not fit by itself, so
// on_method sees only these three methods with these argument types. The main function registers
// the two interfaces by their index.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* session_introspection = R"(
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

constexpr const char* portal_path = "/org/freedesktop/portal/desktop";

// One instance lives in main and is handed to each callback as user data. The callbacks run on the
// thread of the main loop, so the fields need no lock.
struct Portal {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* session_node = nullptr;
    guint32 bind_response = 0;
    GMainLoop* loop = nullptr;
    std::string client;  // unique name of the last caller
    std::string bound_session;  // the session of the last successful binding
    guint session_object = 0;
    std::string input;
    bool hold = false;
    // A BindShortcuts held for its answer: its request, session and shortcuts.
    std::string held_request;
    std::string held_session;
    // Non-null while a binding waits for its answer; run_command uses it as that flag.
    GVariant* held_shortcuts = nullptr;
};

// The unique name ":1.42" becomes "1_42", since an object path element may hold neither a colon
// nor a dot.
std::string escaped(std::string sender) {
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return sender;
}

// "&s" borrows the text from `options`, and the return copies it. An absent key, or a value that
// is not a string, gives "missing", which still makes a valid path element.
std::string option_text(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    if (!g_variant_lookup(options, key, "&s", &value)) return "missing";
    return value;
}

// The "@" hands `results` over as a ready-made value, and its floating reference is taken by the
// new tuple. The signal goes to portal->client alone and is not broadcast.
void respond(Portal* portal, const std::string& request, guint32 code, GVariant* results) {
    g_dbus_connection_emit_signal(portal->bus, portal->client.c_str(), request.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
}

void emit_on_session(Portal* portal, const char* interface, const char* path, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(portal->bus, portal->client.c_str(), path, interface, signal, args, nullptr);
}

// Every shortcut bound as asked when `code` is 0. Takes `shortcuts`.
void answer_binding(Portal* portal, const std::string& request, const std::string& session, GVariant* shortcuts,
                    guint32 code) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // Any other code sends an empty dictionary and leaves bound_session as it was, so after a
    // refused first binding "press" is answered with "no session for press".
    if (code == 0) {
        portal->bound_session = session;
        g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts);
    } else {
        g_variant_unref(shortcuts);
    }
    respond(portal, request, code, g_variant_builder_end(&results));
}

void on_session_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data) {
    auto* portal = static_cast<Portal*>(data);
    // std::endl flushes, which matters because standard output may be a pipe: a test waiting for
    // this line would otherwise not see it until the buffer filled.
    std::cout << "Session." << method << " " << path << std::endl;
    // Closing some other session leaves the bound one in place.
    if (portal->bound_session == path) portal->bound_session.clear();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Logs the call, remembers the caller, and then answers. Register gets an empty reply and is
// finished. The other two get a request path as their reply, and the outcome follows as a Response
// signal on that path.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* portal = static_cast<Portal*>(data);
    gchar* printed = g_variant_print(parameters, FALSE);
    std::cout << method << " " << printed << std::endl;
    g_free(printed);
    // Later signals are addressed to this name, so a call from a second client moves them all to
    // that client.
    portal->client = sender;
    const std::string name = method;
    if (name == "Register") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // The options are the last argument of both remaining methods: index 0 of 1 for CreateSession,
    // index 3 of 4 for BindShortcuts.
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    // Sender ":1.42" with handle_token "t7" gives /org/freedesktop/portal/desktop/request/1_42/t7.
    // The client knows both parts, so it can subscribe to the Response before it makes the call.
    const std::string request =
        std::string(portal_path) + "/request/" + escaped(sender) + "/" + option_text(options, "handle_token");
    // The reply is sent before any Response, and messages on one connection keep their order. A
    // held binding delays only the Response, so the method call itself returns at once.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (name == "CreateSession") {
        const std::string session = std::string(portal_path) + "/session/" + escaped(sender) + "/" +
                                    option_text(options, "session_handle_token");
        static const GDBusInterfaceVTable vtable = {on_session_method, nullptr, nullptr, {}};
        // The session object exists before the Response names it, so a Close sent right after that
        // finds it.
        g_dbus_connection_register_object(portal->bus, session.c_str(), portal->session_node->interfaces[0], &vtable,
                                          portal, nullptr, nullptr);
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        respond(portal, request, 0, g_variant_builder_end(&results));
    } else {  // BindShortcuts
        // answer_binding builds its own dictionary, so the one begun above is released unused.
        g_variant_builder_clear(&results);
        const gchar* session = nullptr;
        g_variant_get_child(parameters, 0, "&o", &session);
        GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
        if (portal->hold) {
            // Kept as strings because `session` points into this call's parameters, while the
            // answer comes in a later callback.
            portal->held_request = request;
            portal->held_session = session;
            portal->held_shortcuts = shortcuts;
        } else {
            answer_binding(portal, request, session, shortcuts, portal->bind_response);
        }
    }
    g_variant_unref(options);
}

// Only one property is declared, so its name needs no check: the version is reported as 1.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_uint32(1);
}

// Each command that completes prints exactly one line, either "done" or "no session for" with the
// command, so a test can write a command and wait for that line.
void run_command(Portal* portal, const std::string& command) {
    // "answer 1" leaves "1" after the seven characters of the prefix. With nothing held, the
    // command falls through to the session check below.
    if (command.rfind("answer ", 0) == 0 && portal->held_shortcuts) {
        answer_binding(portal, portal->held_request, portal->held_session, portal->held_shortcuts,
                       static_cast<guint32>(std::stoul(command.substr(7))));
        portal->held_shortcuts = nullptr;
        // Flushing first means the Response has been written to the bus connection by the time the
        // test reads "done".
        g_dbus_connection_flush_sync(portal->bus, nullptr, nullptr);
        std::cout << "done " << command << std::endl;
        return;
    }
    if (portal->bound_session.empty()) {
        std::cout << "no session for " << command << std::endl;
        return;
    }
    // Points into bound_session, so it must not be used after the clear that follows "close".
    const char* session = portal->bound_session.c_str();
    // Makes a fresh value for each signal, because emitting consumes it. The shortcut id and the
    // timestamp 1000 are fixed, whatever the client bound.
    const auto args = [&] {
        return g_variant_new("(ost@a{sv})", session, "push-to-talk", static_cast<guint64>(1000),
                             g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    };
    if (command == "press") {
        emit_on_session(portal, "org.freedesktop.portal.GlobalShortcuts", portal_path, "Activated", args());
    } else if (command == "release") {
        emit_on_session(portal, "org.freedesktop.portal.GlobalShortcuts", portal_path, "Deactivated", args());
    } else if (command == "close") {
        // Closed is emitted on the session's own path, while Activated and Deactivated come from
        // the portal's path and carry the session as an argument.
        emit_on_session(portal, "org.freedesktop.portal.Session", session, "Closed",
                        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        portal->bound_session.clear();
    }
    g_dbus_connection_flush_sync(portal->bus, nullptr, nullptr);
    std::cout << "done " << command << std::endl;
}

gboolean on_stdin(gint fd, GIOCondition, gpointer data) {
    auto* portal = static_cast<Portal*>(data);
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // End of input and a read error both stop the main loop, and returning G_SOURCE_REMOVE drops
    // this watch.
    if (got <= 0) {
        g_main_loop_quit(portal->loop);
        return G_SOURCE_REMOVE;
    }
    portal->input.append(buffer, static_cast<std::size_t>(got));
    // A read can end in the middle of a command: "pre" waits in `input` until "ss" and a line
    // break arrive. Several commands in one read run in order.
    for (auto end = portal->input.find('\n'); end != std::string::npos; end = portal->input.find('\n')) {
        const std::string line = portal->input.substr(0, end);
        portal->input.erase(0, end + 1);
        run_command(portal, line);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    Portal portal;
    const std::string mode = argc > 1 ? argv[1] : "0";
    portal.hold = mode == "hold";
    portal.bind_response = portal.hold ? 0 : static_cast<guint32>(std::stoul(mode));
    portal.loop = g_main_loop_new(nullptr, FALSE);
    GError* error = nullptr;
    portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!portal.bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    portal.session_node = g_dbus_node_info_new_for_xml(session_introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    // Both interfaces sit on the same path and share one handler table. They are registered before
    // the name is requested, so a client that sees the new owner can call it at once.
    for (int i = 0; i < 2; ++i)
        g_dbus_connection_register_object(portal.bus, portal_path, node->interfaces[i], &vtable, &portal, nullptr,
                                          nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        portal.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop",
                      1u | 2u | 4u /* allow replacement, replace, do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the call fails. The value 1 means this connection is now the primary owner; a
    // current owner that does not allow replacement leads to another value and to exit status 1.
    guint32 outcome = 0;
    if (reply) g_variant_get(reply, "(u)", &outcome);
    if (!reply || outcome != 1) {
        std::fprintf(stderr, "could not own the portal's name\n");
        return 1;
    }
    g_variant_unref(reply);
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, &portal);
    // Printed once the name, the objects and the input watch are in place, so whoever reads it may
    // send calls and commands straight away.
    std::cout << "ready" << std::endl;
    g_main_loop_run(portal.loop);
    return 0;
}
