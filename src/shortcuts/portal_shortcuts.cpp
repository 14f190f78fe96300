#include "shortcuts/portal_shortcuts.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <gio/gio.h>
#include <unistd.h>

#include "lib/stalled_service.hpp"

namespace orvane::shortcuts {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* session_interface = "org.freedesktop.portal.Session";
constexpr const char* bus_name = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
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

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

std::string message_of(GError* error) {
    std::string text = error && error->message ? error->message : "no reason given";
    if (error) g_error_free(error);
    return text;
}

std::string duration_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

// `what` is the call or request left unanswered; empty for the first call
// made to the portal, which only shows whether it answers at all.
Failure unanswered(const std::string& what, std::chrono::milliseconds bound) {
    return fail(std::string("the desktop portal ") + portal_name + " did not answer " +
                    (what.empty() ? "" : what + " ") + "within " + duration_text(bound),
                FailureKind::timed_out);
}

// The caller's own time-out, or the bus's.
bool is_no_answer(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

Failure gone_before_answering(const std::string& what) {
    return fail("the desktop portal went away before it answered" + (what.empty() ? "" : " " + what));
}

guint timeout_of(std::chrono::milliseconds bound) {
    return static_cast<guint>(std::max<std::int64_t>(1, bound.count()));
}

// A thread that runs a GLib main context of its own: what is subscribed or
// watched from inside `run` is dispatched there, whichever thread asked.
class ContextThread {
public:
    ContextThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~ContextThread() {
        run([this] { g_main_loop_quit(loop_); });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    ContextThread(const ContextThread&) = delete;
    ContextThread& operator=(const ContextThread&) = delete;

    // Runs `work` on the thread and returns once it ran.
    void run(std::function<void()> work) {
        if (g_main_context_is_owner(context_)) {
            work();
            return;
        }
        struct Call {
            std::function<void()> work;
            std::promise<void> done;
        };
        auto* call = new Call{std::move(work), {}};
        auto done = call->done.get_future();
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->work();
                call->done.set_value();
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<Call*>(data); });
        done.wait();
    }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

// A portal method's answer and the unique name of the portal that gave it.
struct Reply {
    VariantPtr body;
    std::string sender;
};

// One portal request: what its Response signal said, and whether the
// portal that took the request went away first.
// Its signals are dispatched on the signal thread, and its fields are
// guarded by the plugin's mutex.
struct PendingRequest {
    std::mutex* guard = nullptr;
    std::condition_variable* changed = nullptr;
    std::string portal;  // unique name of the portal that took it
    std::set<std::string> gone;  // portals that left the name meanwhile
    bool answered = false;
    bool abandoned = false;  // the caller stopped waiting: a late answer changes nothing
    guint32 response = 2;
    VariantPtr results;
    std::string responder;
    // Run on the signal thread, with the guard held, as the answer comes:
    // what it changes is in place before any later signal is dispatched.
    std::function<void(PendingRequest&)> on_answer;
};
using PendingPtr = std::shared_ptr<PendingRequest>;

// Whether a BindShortcuts answer lists the push-to-talk shortcut.
bool names_push_to_talk(const PendingRequest& answer) {
    if (answer.response != 0 || !answer.results) return false;
    GVariant* bound = g_variant_lookup_value(answer.results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!bound) return false;
    bool found = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, bound);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        found = found || std::string_view(id) == shortcut_id;
        g_variant_unref(properties);
    }
    g_variant_unref(bound);
    return found;
}

// The binding the desktop holds for this process.
struct Binding {
    std::string session;  // the portal session's object path; empty when none
    std::string owner;  // the unique name of the portal that made it
    std::string trigger;  // what it was asked for
    bool after_close = false;  // made on its own after the portal closed the one before
};

// A binding to make: asked for by the page, or made again on the plugin's
// own after the portal came back. Registrations of the same combination
// made while it waits share its outcome.
struct Job {
    std::string trigger;
    bool from_page = false;
    bool after_close = false;
    GlobalShortcutPlugin::Handler handler;
    std::promise<Status> promise;
    std::shared_future<Status> outcome = promise.get_future().share();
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
    explicit Impl(PortalSettings given) : settings(std::move(given)) {
        binder = std::thread([this] { run_jobs(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            ending = true;
            handler = nullptr;  // nothing is told of the key as the plugin goes
            pressed_with = nullptr;
            for (auto& job : jobs) job->promise.set_value(fail("the desktop portal's shortcuts were shut down"));
            jobs.clear();
        }
        jobs_changed.notify_all();
        answer_changed.notify_all();
        g_cancellable_cancel(stopping);
        binder.join();
        std::lock_guard lock(connection_mutex);
        if (connection) {
            close_session(connection);
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        }
        drop_connection();
        g_object_unref(stopping);
    }

    PortalSettings settings;
    GCancellable* stopping = g_cancellable_new();
    StalledService portal_service{std::string("the desktop portal ") + portal_name};
    ContextThread signals;

    std::mutex connection_mutex;  // the connection and what is subscribed on it
    std::mutex announce_mutex;  // one announcement at a time
    GDBusConnection* connection = nullptr;
    guint activated_subscription = 0;
    guint deactivated_subscription = 0;
    guint closed_subscription = 0;
    guint owner_watch = 0;
    guint closed_filter = 0;

    // Sessions the portal has ended. Noted as the message arrives, on the
    // connection's own thread, so a registration knows of it even before the
    // signal thread has seen it. Shared with the filter, which may still run
    // for a moment after it is removed.
    struct ClosedSessions {
        std::mutex mutex;
        std::set<std::string> paths;
    };
    std::shared_ptr<ClosedSessions> closed = std::make_shared<ClosedSessions>();

    std::mutex mutex;  // everything below
    std::condition_variable jobs_changed;
    std::condition_variable answer_changed;
    std::deque<std::shared_ptr<Job>> jobs;
    std::shared_ptr<Job> running;
    std::atomic<bool> ending = false;
    Binding binding;
    std::string wanted;  // the trigger the page's last registration bound
    std::string announced_to;  // the portal process the application was named to
    Handler handler;
    bool down = false;
    // The handler told of the press that is down: the release goes to it,
    // even when the page registered anew in between (as it does at Speak).
    Handler pressed_with;
    std::atomic<unsigned> next_token = 0;

    std::thread binder;  // started last, as it uses all of the above

    // --- the connection --------------------------------------------------

    // A connection of its own, so the application id is announced before any
    // other portal call on it, whatever else the process says to the portal.
    Result<ConnectionPtr> connect() {
        std::lock_guard lock(connection_mutex);
        if (connection && !g_dbus_connection_is_closed(connection))
            return ConnectionPtr(G_DBUS_CONNECTION(g_object_ref(connection)));
        drop_connection();
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) return fail("there is no D-Bus session bus: " + message_of(error));
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, stopping, &error);
        g_free(address);
        if (!connection) return fail("cannot connect to the D-Bus session bus: " + message_of(error));
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        watch_portal();
        return ConnectionPtr(G_DBUS_CONNECTION(g_object_ref(connection)));
    }

    // Names the application to the portal process that owns the name now
    // (`owner`, empty when the bus is to start one), once per process: a
    // portal that replaced the one before knows nothing of this connection.
    // A portal that does not take it in time fails the attempt; one without
    // a registry (before 1.19) goes by the cgroup instead.
    Status announce(GDBusConnection* bus, const std::string& owner) {
        std::lock_guard announcing(announce_mutex);
        {
            std::lock_guard lock(mutex);
            if (!owner.empty() && owner == announced_to) return success();
        }
        auto registered = call_portal(
            bus, portal_path, "org.freedesktop.host.portal.Registry", "Register",
            g_variant_new("(s@a{sv})", application_id, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, "");
        if (!registered.ok() && registered.error_kind() == FailureKind::timed_out) return registered.failure();
        std::lock_guard lock(mutex);
        announced_to = registered.ok() ? registered->sender : owner;
        return success();
    }

    // Presses, closed sessions and the portal's name are dispatched on the
    // signal thread; closed sessions are also noted as they arrive.
    void watch_portal() {
        signals.run([this] {
            activated_subscription = subscribe_to_presses("Activated");
            deactivated_subscription = subscribe_to_presses("Deactivated");
            closed_subscription =
                g_dbus_connection_signal_subscribe(connection, portal_name, session_interface, "Closed", nullptr,
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_closed, this, nullptr);
            owner_watch =
                g_bus_watch_name_on_connection(connection, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::on_portal_appeared, &Impl::on_portal_vanished, this, nullptr);
        });
        closed_filter = g_dbus_connection_add_filter(
            connection, &Impl::note_closed_session, new std::shared_ptr<ClosedSessions>(closed),
            [](gpointer data) { delete static_cast<std::shared_ptr<ClosedSessions>*>(data); });
    }

    guint subscribe_to_presses(const char* signal) {
        return g_dbus_connection_signal_subscribe(connection, portal_name, shortcuts_interface, signal, portal_path,
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_activation, this,
                                                  nullptr);
    }

    // With connection_mutex held.
    void drop_connection() {
        if (!connection) return;
        signals.run([this] {
            for (guint* id : {&activated_subscription, &deactivated_subscription, &closed_subscription}) {
                if (*id) g_dbus_connection_signal_unsubscribe(connection, *id);
                *id = 0;
            }
            if (owner_watch) g_bus_unwatch_name(owner_watch);
            owner_watch = 0;
        });
        if (closed_filter) g_dbus_connection_remove_filter(connection, closed_filter);
        closed_filter = 0;
        g_object_unref(connection);
        connection = nullptr;
        forget_binding();
        std::lock_guard lock(mutex);
        announced_to.clear();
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

    // --- calls -----------------------------------------------------------

    // A method call to the portal, bounded by the call bound. `parameters`
    // may be floating; `what` names the call in the text of a time-out. A
    // call that outlives its bound goes on apart: until the portal answers
    // it, the calls behind it fail at once (see lib/stalled_service.hpp).
    Result<Reply> call_portal(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                              GVariant* parameters, const GVariantType* reply_type, const std::string& what) {
        GDBusMessage* message = g_dbus_message_new_method_call(portal_name, path, interface, method);
        if (parameters) g_dbus_message_set_body(message, parameters);
        auto owned = [](gpointer object) { return std::shared_ptr<void>(object, g_object_unref); };
        std::shared_ptr<void> held_bus = owned(g_object_ref(bus));
        std::shared_ptr<void> held_message = owned(message);
        std::shared_ptr<void> held_stopping = owned(g_object_ref(stopping));
        const std::chrono::milliseconds patience = std::max<std::chrono::milliseconds>(
            kStalledPatience, 2 * settings.call_bound);
        const std::string expected =
            reply_type ? std::string(g_variant_type_peek_string(reply_type), g_variant_type_get_string_length(reply_type))
                       : std::string();
        std::function<Result<Reply>()> work = [held_bus, held_message, held_stopping, patience, expected, what,
                                               method = std::string(method)]() -> Result<Reply> {
            return exchange(static_cast<GDBusConnection*>(held_bus.get()),
                            static_cast<GDBusMessage*>(held_message.get()),
                            static_cast<GCancellable*>(held_stopping.get()), patience, method, expected, what);
        };
        return portal_service.call<Reply>(settings.call_bound, std::move(work), unanswered(what, settings.call_bound));
    }

    // How long a call left behind by its caller may wait for the portal.
    static constexpr std::chrono::milliseconds kStalledPatience{std::chrono::seconds(60)};

    // Sends `message` and reads the portal's answer; `reply_type` is empty
    // when any answer will do.
    static Result<Reply> exchange(GDBusConnection* bus, GDBusMessage* message, GCancellable* stopping,
                                  std::chrono::milliseconds patience, const std::string& method,
                                  const std::string& reply_type, const std::string& what) {
        GError* error = nullptr;
        GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
            bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<gint>(timeout_of(patience)), nullptr, stopping,
            &error);
        if (reply && g_dbus_message_to_gerror(reply, &error)) {
            g_object_unref(reply);
            reply = nullptr;
        }
        if (!reply) {
            if (is_no_answer(error)) {
                g_error_free(error);
                return unanswered(what, patience);
            }
            // The bus's word for a portal that left with the call unanswered.
            if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
                g_error_free(error);
                return gone_before_answering(what);
            }
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            return fail("the desktop portal refused " + method + ": " + message_of(error),
                        cancelled ? FailureKind::cancelled : FailureKind::refused);
        }
        GVariant* body = g_dbus_message_get_body(reply);
        if (!reply_type.empty() &&
            (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE(reply_type.c_str())))) {
            g_object_unref(reply);
            return fail("the desktop portal answered " + method + " with something unexpected");
        }
        const char* sender = g_dbus_message_get_sender(reply);
        Reply out{VariantPtr(body ? g_variant_ref(body) : nullptr), sender ? sender : ""};
        g_object_unref(reply);
        return out;
    }

    // The portal's message goes out; its answer is of no use.
    static void send_and_forget(GDBusConnection* bus, const std::string& path, const char* interface,
                                const char* method) {
        GDBusMessage* message = g_dbus_message_new_method_call(portal_name, path.c_str(), interface, method);
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(message);
    }

    // The unique name that owns the portal's name now; empty when none does
    // (a call then starts one on demand) or the bus does not say.
    std::string current_owner(GDBusConnection* bus) {
        GVariant* owner = g_dbus_connection_call_sync(
            bus, bus_name, bus_path, bus_name, "GetNameOwner", g_variant_new("(s)", portal_name), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout_of(settings.call_bound)), stopping, nullptr);
        if (!owner) return {};
        const gchar* name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        std::string out = name;
        g_variant_unref(owner);
        return out;
    }

    // --- requests --------------------------------------------------------

    std::string new_token() { return "orvane_" + std::to_string(::getpid()) + "_" + std::to_string(++next_token); }

    static std::string request_path(GDBusConnection* bus, const std::string& token) {
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(portal_path) + "/request/" + sender + "/" + token;
    }

    static PendingRequest& pending_of(gpointer data) { return **static_cast<PendingPtr*>(data); }

    static void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                            GVariant* answer, gpointer data) {
        PendingRequest& pending = pending_of(data);
        std::lock_guard lock(*pending.guard);
        if (pending.answered || pending.abandoned || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(ua{sv})"))) return;
        GVariant* results = nullptr;
        g_variant_get(answer, "(u@a{sv})", &pending.response, &results);
        pending.results.reset(results);
        pending.responder = sender ? sender : "";
        pending.answered = true;
        if (pending.on_answer) pending.on_answer(pending);
        pending.changed->notify_all();
    }

    static void on_request_owner_change(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                        GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
        PendingRequest& pending = pending_of(data);
        const gchar* old_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, nullptr);
        if (!*old_owner) return;  // a portal started on demand
        std::lock_guard lock(*pending.guard);
        pending.gone.insert(old_owner);
        pending.changed->notify_all();
    }

    // Subscribed on the signal thread; the subscription holds the request.
    static guint subscribe_to_request(GDBusConnection* bus, const char* sender, const char* interface,
                                      const char* member, const char* path, const char* arg0,
                                      GDBusSignalCallback callback, const PendingPtr& pending) {
        return g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  callback, new PendingPtr(pending),
                                                  [](gpointer data) { delete static_cast<PendingPtr*>(data); });
    }

    guint subscribe_to_response(GDBusConnection* bus, const std::string& path, const PendingPtr& pending) {
        guint id = 0;
        signals.run([&] {
            id = subscribe_to_request(bus, portal_name, request_interface, "Response", path.c_str(), nullptr,
                                      &Impl::on_response, pending);
        });
        return id;
    }

    void unsubscribe(GDBusConnection* bus, std::initializer_list<guint> ids) {
        signals.run([&] {
            for (guint id : ids)
                if (id) g_dbus_connection_signal_unsubscribe(bus, id);
        });
    }

    // Calls a portal method that answers through a Request object and waits
    // up to `bound` for that answer. The subscriptions come first: a fast
    // portal may answer before the call itself returns.
    Result<PendingPtr> request(GDBusConnection* bus, const char* method, GVariant* parameters, const std::string& token,
                               std::chrono::milliseconds bound,
                               std::function<void(PendingRequest&)> on_answer = nullptr) {
        auto pending = std::make_shared<PendingRequest>();
        pending->guard = &mutex;
        pending->changed = &answer_changed;
        pending->on_answer = std::move(on_answer);
        std::string path = request_path(bus, token);
        guint response_subscription = subscribe_to_response(bus, path, pending);
        guint owner_subscription = 0;
        signals.run([&] {
            owner_subscription = subscribe_to_request(bus, bus_name, bus_name, "NameOwnerChanged", bus_path,
                                                      portal_name, &Impl::on_request_owner_change, pending);
        });
        auto handle =
            call_portal(bus, portal_path, shortcuts_interface, method, parameters, G_VARIANT_TYPE("(o)"), method);
        std::optional<Failure> failure;
        if (!handle.ok()) {
            failure = handle.failure();
        } else {
            const gchar* returned = nullptr;
            g_variant_get(handle->body.get(), "(&o)", &returned);
            // Portals older than the handle_token convention pick their own path.
            if (path != returned) {
                unsubscribe(bus, {response_subscription});
                path = returned;
                response_subscription = subscribe_to_response(bus, path, pending);
            }
            failure = wait_for_response(*pending, handle->sender, method, bound);
            if (failure) send_and_forget(bus, path, request_interface, "Close");
        }
        unsubscribe(bus, {response_subscription, owner_subscription});
        if (failure) return *failure;
        return pending;
    }

    std::optional<Failure> wait_for_response(PendingRequest& pending, const std::string& portal, const char* method,
                                             std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        pending.portal = portal;
        answer_changed.wait_for(lock, bound,
                                [&] { return pending.answered || pending.gone.count(pending.portal) > 0 || ending; });
        if (pending.answered) return std::nullopt;
        pending.abandoned = true;
        if (ending) return fail("the desktop portal's shortcuts were shut down", FailureKind::cancelled);
        if (pending.gone.count(pending.portal)) return gone_before_answering(method);
        return unanswered(method, bound);
    }

    static std::string refusal(guint32 response) {
        return response == 1 ? "the shortcut was declined in the desktop's dialog"
                             : "the desktop portal ended the shortcut request without binding it";
    }

    // The session's object path and the portal that holds it.
    Result<Binding> create_session(GDBusConnection* bus) {
        const std::string token = new_token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(new_token().c_str()));
        ORVANE_TRY(answer,
                   request(bus, "CreateSession", g_variant_new("(a{sv})", &options), token, settings.call_bound));
        std::lock_guard lock(mutex);
        if (answer->response != 0) return fail(refusal(answer->response));
        // The portal documents a string here; some portals send an object path.
        GVariant* handle = g_variant_lookup_value(answer->results.get(), "session_handle", nullptr);
        if (!handle || !(g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))) {
            if (handle) g_variant_unref(handle);
            return fail("the desktop portal answered CreateSession without a session");
        }
        Binding made;
        made.session = g_variant_get_string(handle, nullptr);
        made.owner = answer->responder;
        g_variant_unref(handle);
        return made;
    }

    // The Response may wait for the user's answer in the desktop's dialog.
    // A binding the desktop made is in place as its answer is dispatched, so
    // a press that follows at once finds it.
    Status bind(GDBusConnection* bus, const Binding& made, const Job& job) {
        const std::string token = new_token();
        GVariantBuilder shortcut;
        g_variant_builder_init(&shortcut, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(shortcut_description));
        g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(job.trigger.c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_id, &shortcut);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        auto take_binding = [this, &made, &job](PendingRequest& answer) {
            if (!names_push_to_talk(answer)) return;
            binding = made;
            if (job.from_page) adopt(job);
        };
        ORVANE_TRY(answer, request(bus, "BindShortcuts",
                                   g_variant_new("(oa(sa{sv})sa{sv})", made.session.c_str(), &shortcuts, "", &options),
                                   token, settings.answer_bound, take_binding));
        std::lock_guard lock(mutex);
        if (answer->response != 0) return fail(refusal(answer->response));
        if (!names_push_to_talk(*answer)) return fail("the desktop portal bound no push-to-talk shortcut");
        return success();
    }

    // --- the binding -----------------------------------------------------

    bool session_closed(const std::string& session) {
        std::lock_guard lock(closed->mutex);
        return closed->paths.count(session) > 0;
    }

    // Whether the desktop holds a binding of `trigger` made by the portal
    // that owns the name now. With `mutex` held.
    bool holds(const std::string& trigger, const std::string& owner) {
        return !binding.session.empty() && binding.trigger == trigger && binding.owner == owner &&
               !session_closed(binding.session);
    }

    // Drops the binding; a key held down meanwhile is let go of, as its
    // release can no longer come. Returns the session to close, if open.
    std::string forget_binding() {
        std::string open_session;
        Handler release;
        {
            std::lock_guard lock(mutex);
            if (!binding.session.empty() && !session_closed(binding.session)) open_session = binding.session;
            {
                std::lock_guard closed_lock(closed->mutex);
                closed->paths.erase(binding.session);
            }
            binding = {};
            release = let_go();
        }
        deliver(release, false);
        return open_session;
    }

    void close_session(GDBusConnection* bus) {
        const std::string session = forget_binding();
        if (!session.empty()) send_and_forget(bus, session, session_interface, "Close");
    }

    // Who is to be told of the release of a key held down; with `mutex` held.
    Handler let_go() {
        if (!down) return nullptr;
        down = false;
        return std::exchange(pressed_with, nullptr);
    }

    void release_held_key() {
        Handler release;
        {
            std::lock_guard lock(mutex);
            release = let_go();
        }
        deliver(release, false);
    }

    void deliver(const Handler& target, bool pressed) {
        if (!target) return;
        if (settings.run_handler) settings.run_handler([target, pressed] { target(pressed); });
        else target(pressed);
    }

    Status make_binding(const Job& job) {
        {
            // The page asked for another combination, or none, meanwhile.
            std::lock_guard lock(mutex);
            if (!job.from_page && job.trigger != wanted) return success();
        }
        ORVANE_TRY(bus, connect());
        const std::string owner = current_owner(bus.get());
        {
            std::lock_guard lock(mutex);
            if (holds(job.trigger, owner)) {
                // The page asked for it: a later close is made good again.
                if (job.from_page) binding.after_close = false;
                return success();
            }
        }
        ORVANE_TRY_STATUS(announce(bus.get(), owner));
        close_session(bus.get());
        ORVANE_TRY(made, create_session(bus.get()));
        made.trigger = job.trigger;
        made.after_close = job.after_close;
        auto bound = bind(bus.get(), made, job);
        if (!bound.ok()) send_and_forget(bus.get(), made.session, session_interface, "Close");
        return bound;
    }

    // --- jobs --------------------------------------------------------------

    // The job that will bind `trigger` next: the last one asked for when it
    // is for the same trigger (no second dialog), else a new one. With
    // `mutex` held; `joined` says which.
    std::shared_ptr<Job> job_for(const std::string& trigger, bool after_close, bool& joined) {
        std::shared_ptr<Job> last = jobs.empty() ? running : jobs.back();
        joined = last && last->trigger == trigger;
        if (joined) return last;
        auto job = std::make_shared<Job>();
        job->trigger = trigger;
        job->after_close = after_close;
        jobs.push_back(job);
        jobs_changed.notify_one();
        return job;
    }

    // The binding of the page's last registration, made again on the
    // plugin's own. With `mutex` held.
    void bind_again(bool after_close) {
        if (wanted.empty() || ending) return;
        bool joined = false;
        job_for(wanted, after_close, joined);
    }

    void run_jobs() {
        std::unique_lock lock(mutex);
        while (true) {
            jobs_changed.wait(lock, [this] { return ending || !jobs.empty(); });
            if (ending) return;
            running = jobs.front();
            jobs.pop_front();
            const std::shared_ptr<Job> job = running;
            lock.unlock();
            Status outcome = make_binding(*job);
            lock.lock();
            settle(*job, outcome);
            running.reset();
            job->promise.set_value(std::move(outcome));
        }
    }

    // The page's registration is the one kept bound. With `mutex` held.
    void adopt(const Job& job) {
        wanted = job.trigger;
        handler = job.handler;
    }

    // With `mutex` held.
    void settle(const Job& job, const Status& outcome) {
        if (outcome.ok()) {
            if (job.from_page) adopt(job);
        } else if (job.from_page) {
            wanted.clear();
        } else if (!ending) {
            std::cerr << "shortcuts: push_to_talk shortcut not bound again: " << outcome.error() << std::endl;
        }
    }

    Status register_trigger(const std::string& trigger, Handler new_handler) {
        std::shared_future<Status> outcome;
        bool joined = false;
        {
            std::lock_guard lock(mutex);
            if (ending) return fail("the desktop portal's shortcuts were shut down");
            auto job = job_for(trigger, false, joined);
            job->from_page = true;
            job->handler = std::move(new_handler);
            outcome = job->outcome;
        }
        if (joined && settings.joined) settings.joined();
        return outcome.get();
    }

    // --- signals, on the signal thread -----------------------------------

    static void on_activation(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                              GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        const bool pressed = std::string_view(signal) == "Activated";
        Handler target;
        {
            std::lock_guard lock(self->mutex);
            const Binding& held = self->binding;
            if (held.session.empty() || held.session != session || held.owner != (sender ? sender : "") ||
                std::string_view(id) != shortcut_id)
                return;
            if (pressed == self->down) return;  // a repeat, or a release of a press we did not see
            if (pressed) {
                self->down = true;
                target = self->pressed_with = self->handler;
            } else {
                target = self->let_go();
            }
        }
        self->deliver(target, pressed);
    }

    // The portal ended the session (its backend went away, say): it is made
    // again once. A session made that way and closed again stays closed
    // until the page registers anew, so a portal that closes every session
    // is not asked in a loop.
    static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                          gpointer data) {
        auto* self = static_cast<Impl*>(data);
        {
            std::lock_guard lock(self->mutex);
            if (self->binding.session != path) return;
            if (!self->binding.after_close) self->bind_again(true);
            else std::cerr << "shortcuts: push_to_talk shortcut ended by the desktop portal" << std::endl;
        }
        self->release_held_key();
    }

    // A portal took the name: a binding made with another one is gone with it.
    static void on_portal_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard lock(self->mutex);
        if (!self->holds(self->wanted, owner)) self->bind_again(false);
    }

    static void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->release_held_key();
    }
};

PortalShortcutPlugin::PortalShortcutPlugin(PortalSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

PortalShortcutPlugin::~PortalShortcutPlugin() = default;

Result<bool> PortalShortcutPlugin::available() {
    auto bus = impl_->connect();
    if (!bus.ok()) return false;
    ORVANE_TRY_STATUS(impl_->announce(bus->get(), impl_->current_owner(bus->get())));
    auto version = impl_->call_portal(bus->get(), portal_path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", shortcuts_interface, "version"), G_VARIANT_TYPE("(v)"), "");
    if (version.ok()) return true;
    if (version.error_kind() == FailureKind::timed_out) return version.failure();
    return false;
}

Status PortalShortcutPlugin::unregister_all() {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = nullptr;
    impl_->wanted.clear();
    return success();
}

void PortalShortcutPlugin::keep_for_next_portal(const std::string& accelerator, Handler handler) {
    auto combination = parse_key_combination(accelerator);
    if (!combination.ok()) return;
    auto bus = impl_->connect();
    if (!bus.ok()) return;
    // A portal there now that offers no shortcuts is not one coming back.
    if (!impl_->current_owner(bus->get()).empty()) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->wanted = portal_trigger(combination.value());
        impl_->handler = std::move(handler);
    }
    // One that took the name meanwhile was seen before the wish was kept.
    const std::string owner = impl_->current_owner(bus->get());
    std::lock_guard lock(impl_->mutex);
    if (!owner.empty() && !impl_->holds(impl_->wanted, owner)) impl_->bind_again(false);
}

Status PortalShortcutPlugin::register_shortcut(const std::string& accelerator, Handler handler) {
    ORVANE_TRY(combination, parse_key_combination(accelerator));
    return impl_->register_trigger(portal_trigger(combination), std::move(handler));
}

}  // namespace orvane::shortcuts
