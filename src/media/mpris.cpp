#include "media/mpris.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "lib/result.hpp"
#include "lib/stalled_service.hpp"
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
        : bound_(bound),
          started_(std::chrono::steady_clock::now()),
          context_(g_main_context_new()),
          cancellable_(g_cancellable_new()) {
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
    std::chrono::steady_clock::time_point started() const { return started_; }
    // Whether `error` is the deadline's own ending of a call.
    bool ran_out(const GError* error) const {
        return expired_ && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    }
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
    std::chrono::steady_clock::time_point started_;
    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* deadline_ = nullptr;
    bool expired_ = false;
};

// The cause of a failed call: a cancelled one is one the deadline ended.
std::string failure_text(GError* error, const Run& run, const std::string& who) {
    std::string cause = "unknown error";
    if (error) {
        if (run.ran_out(error)) {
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

// How long a player that let a pause's bound pass is waited for apart.
constexpr std::chrono::seconds kSilentPatience{60};

// Asks `player` for its status on a connection of its own and returns once
// it answers, or the patience or the connection ends.
Result<bool> wait_for_answer(const std::string& address, const std::string& player) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, player.c_str(), player_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", player_interface, "PlaybackStatus"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<gint>(std::chrono::milliseconds(kSilentPatience).count()), nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return true;
}

// The players that let a pause's bound pass. Each is asked again apart, and
// until it answers the pauses that follow do not wait on it: they name it at
// once, with how long it has been silent, and pause the others.
class SilentPlayers {
public:
    // The text for `player` while it is silent.
    std::optional<std::string> silent(const std::string& player) {
        std::lock_guard lock(mutex_);
        auto found = players_.find(player);
        if (found == players_.end()) return std::nullopt;
        if (!found->second.watch->stalled()) {
            players_.erase(found);
            return std::nullopt;
        }
        const auto silent_for = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - found->second.since);
        return StalledService::silent_text("the player", silent_for, found->second.cause);
    }

    void note(const std::string& address, const std::string& player, std::chrono::steady_clock::time_point since,
              const std::string& cause) {
        auto watch = std::make_shared<StalledService>("the player");
        std::function<Result<bool>()> asked = [address, player] { return wait_for_answer(address, player); };
        // Not waited for: it only marks the player silent until it answers.
        (void)watch->call<bool>(std::chrono::milliseconds(0), std::move(asked), fail(cause));
        std::lock_guard lock(mutex_);
        players_.insert_or_assign(player, Silent{since, cause, std::move(watch)});
    }

private:
    struct Silent {
        std::chrono::steady_clock::time_point since;
        std::string cause;
        std::shared_ptr<StalledService> watch;
    };
    std::mutex mutex_;
    std::map<std::string, Silent> players_;
};

SilentPlayers& silent_players() {
    static SilentPlayers players;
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
std::optional<std::string> pause_all(GDBusConnection* bus, const std::string& address, Run& run,
                                     const std::vector<std::string>& listed) {
    std::optional<std::string> first_failure;
    std::vector<std::string> players;
    for (const std::string& player : listed) {
        if (auto silent = silent_players().silent(player)) {
            if (!first_failure) first_failure = player + ": " + *silent;
        } else {
            players.push_back(player);
        }
    }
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

    for (std::size_t i = 0; i < players.size(); ++i) {
        for (Call* call : {statuses[i].get(), pauses[i].get()}) {
            if (!call || call->reply) continue;
            const bool ran_out = run.ran_out(call->error);
            std::string cause = failure_text(std::exchange(call->error, nullptr), run, "the player");
            if (ran_out) silent_players().note(address, players[i], run.started(), cause);
            if (!first_failure) first_failure = players[i] + ": " + cause;
        }
    }
    return first_failure;
}

MediaActionResult pause_failed(const std::string& cause) { return {true, "MPRIS pause failed: " + cause}; }

}  // namespace

MediaActionResult pause_playing_mpris_players(std::chrono::milliseconds bound) {
    Run run(bound);
    auto address = session_bus_address();
    auto bus = open_session_bus(run);
    if (!bus.ok()) return {false, "session bus unavailable: " + bus.error()};
    GDBusConnection* connection = bus.value().get();

    std::optional<std::string> first_failure;
    auto players = list_players(connection, run);
    if (!players.ok()) first_failure = players.error();
    // One player that fails or hangs does not keep the others playing.
    else first_failure = pause_all(connection, address.value(), run, players.value());
    // Closing only ends our side of the socket: it does not wait on the bus.
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    if (first_failure) return pause_failed(*first_failure);
    return {true, "sent pause to running MPRIS media players without media-key fallback"};
}

}  // namespace orvane::media
