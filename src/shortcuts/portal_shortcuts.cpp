#include "shortcuts/portal_shortcuts.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <gio/gio.h>
#include <unistd.h>

namespace orvane::shortcuts {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* session_interface = "org.freedesktop.portal.Session";
// The desktop entry's name: a portal links the binding (and the dialog's
// wording) to the application it belongs to.
constexpr const char* application_id = "io.orvane.desktop";
constexpr const char* shortcut_id = "push-to-talk";
constexpr const char* shortcut_description = "Push to talk";

struct KeysymName {
    std::string_view code;
    std::string_view keysym;
};

// Keys whose keysym name is not simply derived from the code name.
// clang-format off
constexpr std::array keysym_names{
    KeysymName{"Backquote", "grave"},       KeysymName{"Minus", "minus"},
    KeysymName{"Equal", "equal"},           KeysymName{"BracketLeft", "bracketleft"},
    KeysymName{"BracketRight", "bracketright"}, KeysymName{"Backslash", "backslash"},
    KeysymName{"IntlBackslash", "less"},    KeysymName{"Semicolon", "semicolon"},
    KeysymName{"Quote", "apostrophe"},      KeysymName{"Comma", "comma"},
    KeysymName{"Period", "period"},         KeysymName{"Slash", "slash"},
    KeysymName{"Space", "space"},           KeysymName{"Enter", "Return"},
    KeysymName{"Tab", "Tab"},               KeysymName{"Escape", "Escape"},
    KeysymName{"Backspace", "BackSpace"},   KeysymName{"CapsLock", "Caps_Lock"},
    KeysymName{"ArrowUp", "Up"},            KeysymName{"ArrowDown", "Down"},
    KeysymName{"ArrowLeft", "Left"},        KeysymName{"ArrowRight", "Right"},
    KeysymName{"Home", "Home"},             KeysymName{"End", "End"},
    KeysymName{"PageUp", "Page_Up"},        KeysymName{"PageDown", "Page_Down"},
    KeysymName{"Insert", "Insert"},         KeysymName{"Delete", "Delete"},
    KeysymName{"PrintScreen", "Print"},     KeysymName{"ScrollLock", "Scroll_Lock"},
    KeysymName{"Pause", "Pause"},           KeysymName{"ContextMenu", "Menu"},
    KeysymName{"NumLock", "Num_Lock"},      KeysymName{"NumpadAdd", "KP_Add"},
    KeysymName{"NumpadSubtract", "KP_Subtract"}, KeysymName{"NumpadMultiply", "KP_Multiply"},
    KeysymName{"NumpadDivide", "KP_Divide"}, KeysymName{"NumpadDecimal", "KP_Decimal"},
    KeysymName{"NumpadEnter", "KP_Enter"},  KeysymName{"NumpadEqual", "KP_Equal"},
    KeysymName{"AudioVolumeMute", "XF86AudioMute"}, KeysymName{"AudioVolumeDown", "XF86AudioLowerVolume"},
    KeysymName{"AudioVolumeUp", "XF86AudioRaiseVolume"}, KeysymName{"MediaPlayPause", "XF86AudioPlay"},
    KeysymName{"MediaStop", "XF86AudioStop"}, KeysymName{"MediaTrackNext", "XF86AudioNext"},
    KeysymName{"MediaTrackPrevious", "XF86AudioPrev"},
};
// clang-format on

std::string keysym_of(const std::string& code) {
    for (const auto& entry : keysym_names)
        if (entry.code == code) return std::string(entry.keysym);
    if (code.rfind("Key", 0) == 0 && code.size() == 4) return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    if (code.rfind("Digit", 0) == 0) return code.substr(5);
    if (code.rfind("Numpad", 0) == 0) return "KP_" + code.substr(6);
    return code;  // F1 to F24
}

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string message_of(GError* error) {
    std::string text = error && error->message ? error->message : "no reason given";
    if (error) g_error_free(error);
    return text;
}

// One portal request: the object path its Response signal comes on, and
// what that signal said.
struct PendingRequest {
    bool answered = false;
    guint32 response = 2;
    VariantPtr results;
};

}  // namespace

std::string portal_trigger(const KeyCombination& combination) {
    std::string out;
    if (combination.control) out += "CTRL+";
    if (combination.alt) out += "ALT+";
    if (combination.shift) out += "SHIFT+";
    if (combination.super) out += "LOGO+";
    return out + keysym_of(combination.code);
}

struct PortalShortcutPlugin::Impl {
    std::chrono::milliseconds answer_deadline;
    GDBusConnection* connection = nullptr;
    guint activated_subscription = 0;
    guint deactivated_subscription = 0;
    guint closed_filter = 0;
    // Sessions the portal has ended. Noted as the message arrives, on the
    // connection's own thread, so the next registration knows of it even
    // while the signal still waits for the main context. Shared with the
    // filter, which may still run for a moment after it is removed.
    struct ClosedSessions {
        std::mutex mutex;
        std::set<std::string> paths;
    };
    std::shared_ptr<ClosedSessions> closed = std::make_shared<ClosedSessions>();
    std::string session;  // the portal session's object path; empty when none
    std::string trigger;  // what the session's binding was asked for
    Handler handler;
    bool down = false;
    unsigned next_token = 0;

    ~Impl() {
        close_session();
        drop_connection();
    }

    // A connection of its own, so the application id is announced before any
    // other portal call on it, whatever else the process says to the portal.
    Status connect() {
        if (connection && !g_dbus_connection_is_closed(connection)) return success();
        drop_connection();
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) return fail("there is no D-Bus session bus: " + message_of(error));
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection) return fail("cannot connect to the D-Bus session bus: " + message_of(error));
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        // Portals before 1.19 have no registry; the cgroup then names the app.
        GVariant* registered = g_dbus_connection_call_sync(
            connection, portal_name, portal_path, "org.freedesktop.host.portal.Registry", "Register",
            g_variant_new("(s@a{sv})", application_id, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (registered) g_variant_unref(registered);
        subscribe_to_presses();
        return success();
    }

    void drop_connection() {
        if (!connection) return;
        for (guint* id : {&activated_subscription, &deactivated_subscription}) {
            if (*id) g_dbus_connection_signal_unsubscribe(connection, *id);
            *id = 0;
        }
        if (closed_filter) g_dbus_connection_remove_filter(connection, closed_filter);
        closed_filter = 0;
        g_object_unref(connection);
        connection = nullptr;
        session.clear();
        trigger.clear();
        down = false;
    }

    bool probe() {
        if (!connect().ok()) return false;
        GVariant* version =
            g_dbus_connection_call_sync(connection, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", shortcuts_interface, "version"), G_VARIANT_TYPE("(v)"),
                                        G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
        if (!version) return false;
        g_variant_unref(version);
        return true;
    }

    // Subscribed outside any pushed context: the signals are dispatched by
    // the default main context, on the thread that runs it.
    void subscribe_to_presses() {
        activated_subscription =
            g_dbus_connection_signal_subscribe(connection, portal_name, shortcuts_interface, "Activated", portal_path,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_activation, this, nullptr);
        deactivated_subscription =
            g_dbus_connection_signal_subscribe(connection, portal_name, shortcuts_interface, "Deactivated", portal_path,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_activation, this, nullptr);
        closed_filter = g_dbus_connection_add_filter(
            connection, &Impl::note_closed_session, new std::shared_ptr<ClosedSessions>(closed),
            [](gpointer data) { delete static_cast<std::shared_ptr<ClosedSessions>*>(data); });
    }

    static GDBusMessage* note_closed_session(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                             gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
        const char* interface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        const char* path = g_dbus_message_get_path(message);
        if (!interface || !member || !path || std::string_view(interface) != session_interface ||
            std::string_view(member) != "Closed")
            return message;
        auto& sessions = **static_cast<std::shared_ptr<ClosedSessions>*>(data);
        std::lock_guard lock(sessions.mutex);
        sessions.paths.insert(path);
        return message;
    }

    // Whether the session the binding lives in is still open.
    bool session_open() {
        if (session.empty()) return false;
        std::lock_guard lock(closed->mutex);
        return closed->paths.count(session) == 0;
    }

    static void on_activation(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                              GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        if (self->session.empty() || self->session != session || std::string_view(id) != shortcut_id) return;
        const bool pressed = std::string_view(signal) == "Activated";
        if (pressed == self->down) return;  // a repeat, or a release of a press we did not see
        self->down = pressed;
        if (!self->handler) return;
        Handler copy = self->handler;  // the handler may register anew
        copy(pressed);
    }

    std::string new_token() { return "orvane_" + std::to_string(::getpid()) + "_" + std::to_string(++next_token); }

    std::string request_path(const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(connection);
        if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(portal_path) + "/request/" + sender + "/" + token;
    }

    // Calls a portal method that answers through a Request object and waits
    // for that answer on a context of its own, so nothing else of the
    // application runs meanwhile. The subscription comes first: a fast
    // portal may answer before the call itself returns.
    Result<PendingRequest> request(const char* method, GVariant* parameters, const std::string& token) {
        g_variant_ref_sink(parameters);
        VariantPtr owned(parameters);
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        PendingRequest pending;
        auto on_response = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* answer, gpointer data) {
            auto* slot = static_cast<PendingRequest*>(data);
            if (slot->answered || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(ua{sv})"))) return;
            GVariant* results = nullptr;
            g_variant_get(answer, "(u@a{sv})", &slot->response, &results);
            slot->results.reset(results);
            slot->answered = true;
        };
        std::string path = request_path(token);
        guint subscription =
            g_dbus_connection_signal_subscribe(connection, portal_name, request_interface, "Response", path.c_str(),
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &pending, nullptr);
        GError* error = nullptr;
        GVariant* handle =
            g_dbus_connection_call_sync(connection, portal_name, portal_path, shortcuts_interface, method, owned.get(),
                                        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
        std::optional<std::string> failure;
        if (!handle) {
            failure = "the desktop portal refused " + std::string(method) + ": " + message_of(error);
        } else {
            const gchar* returned = nullptr;
            g_variant_get(handle, "(&o)", &returned);
            // Portals older than the handle_token convention pick their own path.
            if (path != returned) {
                g_dbus_connection_signal_unsubscribe(connection, subscription);
                path = returned;
                subscription = g_dbus_connection_signal_subscribe(
                    connection, portal_name, request_interface, "Response", path.c_str(), nullptr,
                    G_DBUS_SIGNAL_FLAGS_NONE, on_response, &pending, nullptr);
            }
            g_variant_unref(handle);
            bool expired = false;
            GSource* deadline = g_timeout_source_new(static_cast<guint>(answer_deadline.count()));
            g_source_set_callback(
                deadline,
                [](gpointer flag) -> gboolean {
                    *static_cast<bool*>(flag) = true;
                    return G_SOURCE_REMOVE;
                },
                &expired, nullptr);
            g_source_attach(deadline, context);
            while (!pending.answered && !expired && !g_dbus_connection_is_closed(connection))
                g_main_context_iteration(context, TRUE);
            g_source_destroy(deadline);
            g_source_unref(deadline);
            if (!pending.answered) {
                call_and_forget(path, request_interface, "Close");
                failure = g_dbus_connection_is_closed(connection)
                              ? "the D-Bus session bus closed before the desktop answered"
                              : "the desktop did not answer the shortcut request within " +
                                    std::to_string(answer_deadline.count() / 1000) + " s";
            }
        }
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        g_main_context_pop_thread_default(context);
        // Whatever the unsubscribed handler still had queued goes with it.
        while (g_main_context_iteration(context, FALSE)) {}
        g_main_context_unref(context);
        if (failure) return fail(*failure);
        return pending;
    }

    void call_and_forget(const std::string& path, const char* interface, const char* method) {
        GVariant* result =
            g_dbus_connection_call_sync(connection, portal_name, path.c_str(), interface, method, nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (result) g_variant_unref(result);
    }

    void close_session() {
        if (connection && session_open()) call_and_forget(session, session_interface, "Close");
        {
            std::lock_guard lock(closed->mutex);
            closed->paths.erase(session);
        }
        session.clear();
        trigger.clear();
        down = false;
    }

    static std::string refusal(guint32 response) {
        return response == 1 ? "the shortcut was declined in the desktop's dialog"
                             : "the desktop portal ended the shortcut request without binding it";
    }

    Status create_session() {
        const std::string token = new_token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(new_token().c_str()));
        ORVANE_TRY(answer, request("CreateSession", g_variant_new("(a{sv})", &options), token));
        if (answer.response != 0) return fail(refusal(answer.response));
        // The portal documents a string here; some portals send an object path.
        GVariant* handle = g_variant_lookup_value(answer.results.get(), "session_handle", nullptr);
        if (!handle || !(g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))) {
            if (handle) g_variant_unref(handle);
            return fail("the desktop portal answered CreateSession without a session");
        }
        session = g_variant_get_string(handle, nullptr);
        g_variant_unref(handle);
        return success();
    }

    Status bind(const std::string& wanted) {
        const std::string token = new_token();
        GVariantBuilder shortcut;
        g_variant_builder_init(&shortcut, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(shortcut_description));
        g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(wanted.c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_id, &shortcut);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        ORVANE_TRY(answer,
                   request("BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options), token));
        if (answer.response != 0) return fail(refusal(answer.response));
        GVariant* bound = g_variant_lookup_value(answer.results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        bool found = false;
        if (bound) {
            GVariantIter iter;
            g_variant_iter_init(&iter, bound);
            const gchar* id = nullptr;
            GVariant* properties = nullptr;
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
                found = found || std::string_view(id) == shortcut_id;
                g_variant_unref(properties);
            }
            g_variant_unref(bound);
        }
        if (!found) return fail("the desktop portal bound no push-to-talk shortcut");
        return success();
    }
};

PortalShortcutPlugin::PortalShortcutPlugin(std::chrono::milliseconds answer_deadline)
    : impl_(std::make_unique<Impl>()) {
    impl_->answer_deadline = answer_deadline;
}

PortalShortcutPlugin::~PortalShortcutPlugin() = default;

bool PortalShortcutPlugin::available() { return impl_->probe(); }

Status PortalShortcutPlugin::unregister_all() {
    impl_->handler = nullptr;
    return success();
}

Status PortalShortcutPlugin::register_shortcut(const std::string& accelerator, Handler handler) {
    ORVANE_TRY(combination, parse_key_combination(accelerator));
    ORVANE_TRY_STATUS(impl_->connect());
    const std::string wanted = portal_trigger(combination);
    if (!impl_->session_open() || impl_->trigger != wanted) {
        impl_->close_session();
        ORVANE_TRY_STATUS(impl_->create_session());
        if (auto bound = impl_->bind(wanted); !bound.ok()) {
            impl_->close_session();
            return bound;
        }
        impl_->trigger = wanted;
    }
    impl_->handler = std::move(handler);
    return success();
}

}  // namespace orvane::shortcuts
