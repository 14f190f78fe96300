#include "media/mpris.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "lib/result.hpp"
#include "lib/text.hpp"

namespace orvane::media {

namespace {

constexpr std::string_view player_prefix = "org.mpris.MediaPlayer2.";
constexpr const char* player_path = "/org/mpris/MediaPlayer2";
constexpr const char* player_interface = "org.mpris.MediaPlayer2.Player";

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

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

// One pause run: a main context of its own (so it works from any thread
// and never runs the window's sources), one deadline for everything asked
// on it, and one cancellable that ends whatever is still out when it passes.
class Run {
public:
    explicit Run(std::chrono::milliseconds bound)
        : bound_(bound), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        deadline_ = g_timeout_source_new(static_cast<guint>(bound.count()));
        g_source_set_callback(deadline_, &Run::on_deadline, this, nullptr);
        g_source_attach(deadline_, context_);
    }
    ~Run() {
        g_source_destroy(deadline_);
        g_source_unref(deadline_);
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return expired_; }
    std::string silent_text(const std::string& who) const {
        return who + " did not answer within " + text::seconds_text(bound_) + " s";
    }
    // Runs the context until `done` holds; past the deadline everything out
    // is cancelled, and its callbacks still run, so nothing is left behind.
    template <class Done>
    void until(Done done) {
        while (!done()) g_main_context_iteration(context_, TRUE);
    }

private:
    static gboolean on_deadline(gpointer data) {
        auto* run = static_cast<Run*>(data);
        run->expired_ = true;
        g_cancellable_cancel(run->cancellable_);
        return G_SOURCE_REMOVE;
    }

    std::chrono::milliseconds bound_;
    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* deadline_ = nullptr;
    bool expired_ = false;
};

// The cause of a failed call: a cancelled one is one the deadline ended.
std::string failure_text(GError* error, const Run& run, const std::string& who) {
    std::string cause = "unknown error";
    if (error) {
        if (run.expired() && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            cause = run.silent_text(who);
        } else {
            g_dbus_error_strip_remote_error(error);
            cause = error->message;
        }
        g_error_free(error);
    }
    return cause;
}

Result<Connection> open_session_bus(Run& run) {
    ORVANE_TRY(address, session_bus_address());
    struct Opening {
        bool done = false;
        GDBusConnection* connection = nullptr;
        GError* error = nullptr;
    } opening;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, run.cancellable(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto& opening = *static_cast<Opening*>(data);
            opening.connection = g_dbus_connection_new_for_address_finish(result, &opening.error);
            opening.done = true;
        },
        &opening);
    run.until([&] { return opening.done; });
    if (!opening.connection) return fail(failure_text(opening.error, run, "the session bus"));
    return Connection(opening.connection);
}

// One method call in flight; its outcome once `done`.
struct Call {
    std::string who;  // the destination, as the failure names it
    bool done = false;
    Variant reply;
    GError* error = nullptr;
};

void start_call(GDBusConnection* bus, Run& run, Call& call, const char* path, const char* interface,
                const char* method, GVariant* parameters, const char* reply_type) {
    g_dbus_connection_call(
        bus, call.who.c_str(), path, interface, method, parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, run.cancellable(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& call = *static_cast<Call*>(data);
            call.reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call.error));
            call.done = true;
        },
        &call);
}

Result<std::vector<std::string>> list_players(GDBusConnection* bus, Run& run) {
    Call call{"org.freedesktop.DBus"};
    start_call(bus, run, call, "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
    run.until([&] { return call.done; });
    if (!call.reply) return fail(failure_text(call.error, run, "the session bus"));
    std::vector<std::string> players;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(call.reply.get(), "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name))
        if (std::string_view(name).starts_with(player_prefix)) players.emplace_back(name);
    g_variant_iter_free(names);
    return players;
}

bool reports_playing(const Call& status) {
    GVariant* boxed = nullptr;
    g_variant_get(status.reply.get(), "(v)", &boxed);
    Variant value(boxed);
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
           std::string_view(g_variant_get_string(value.get(), nullptr)) == "Playing";
}

// Every player is asked for its status at once, and each one that plays is
// told to pause as soon as it answers, all within the run's one bound. Of
// the failures, the first in the bus's order of the players is reported.
std::optional<std::string> pause_all(GDBusConnection* bus, Run& run, const std::vector<std::string>& players) {
    std::vector<std::unique_ptr<Call>> statuses;
    std::vector<std::unique_ptr<Call>> pauses(players.size());
    for (const std::string& player : players) {
        statuses.push_back(std::make_unique<Call>(Call{player}));
        start_call(bus, run, *statuses.back(), player_path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", player_interface, "PlaybackStatus"), "(v)");
    }
    // Sends the pauses that are due; true once every call has come back.
    auto settled = [&] {
        bool all_back = true;
        for (std::size_t i = 0; i < players.size(); ++i) {
            const Call& status = *statuses[i];
            if (!status.done) {
                all_back = false;
                continue;
            }
            if (status.reply && !pauses[i] && reports_playing(status)) {
                pauses[i] = std::make_unique<Call>(Call{players[i]});
                start_call(bus, run, *pauses[i], player_path, player_interface, "Pause", nullptr, nullptr);
            }
            if (pauses[i] && !pauses[i]->done) all_back = false;
        }
        return all_back;
    };
    run.until(settled);

    std::optional<std::string> first_failure;
    for (std::size_t i = 0; i < players.size(); ++i) {
        for (Call* call : {statuses[i].get(), pauses[i].get()}) {
            if (!call || call->reply) continue;
            std::string cause = failure_text(std::exchange(call->error, nullptr), run, "the player");
            if (!first_failure) first_failure = players[i] + ": " + cause;
        }
    }
    return first_failure;
}

MediaActionResult pause_failed(const std::string& cause) { return {true, "MPRIS pause failed: " + cause}; }

}  // namespace

MediaActionResult pause_playing_mpris_players(std::chrono::milliseconds bound) {
    Run run(bound);
    auto bus = open_session_bus(run);
    if (!bus.ok()) return {false, "session bus unavailable: " + bus.error()};
    GDBusConnection* connection = bus.value().get();

    std::optional<std::string> first_failure;
    auto players = list_players(connection, run);
    if (!players.ok()) first_failure = players.error();
    // One player that fails or hangs does not keep the others playing.
    else first_failure = pause_all(connection, run, players.value());
    // Closing only ends our side of the socket: it does not wait on the bus.
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    if (first_failure) return pause_failed(*first_failure);
    return {true, "sent pause to running MPRIS media players without media-key fallback"};
}

}  // namespace orvane::media
