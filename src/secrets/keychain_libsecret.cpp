#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// The D-Bus path calls (search, unlock, prompt) let an unlock be asked apart
// from its prompt: the service must answer at once, the user need not.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "secrets/keychain.hpp"
#include "secrets/stall.hpp"

namespace orvane::secrets {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* service_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* item_service = "io.orvane.desktop";
constexpr const char* no_prompt = "/";
constexpr const char* default_alias = "default";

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
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct StrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct TextFree {
    void operator()(gchar* text) const { g_free(text); }
};
struct MainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ResultPtr = std::unique_ptr<GAsyncResult, ObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using Strv = std::unique_ptr<gchar*, StrvFree>;
using TextPtr = std::unique_ptr<gchar, TextFree>;
using ContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;
using Paths = std::vector<std::string>;

// The attribute table borrows `account`, which outlives every call below.
Attributes item_attributes(const std::string& account) {
    Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(item_service));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attributes;
}

Paths paths_of(gchar** strings) {
    Paths paths;
    for (gchar** s = strings; s && *s; ++s) paths.emplace_back(*s);
    return paths;
}

bool contains_all(const Paths& wanted, const Paths& got) {
    for (const auto& path : wanted) {
        if (std::find(got.begin(), got.end(), path) == got.end()) return false;
    }
    return true;
}

std::string message_of(GError* error) {
    if (!error || !error->message) return "the Secret Service gave no reason";
    g_dbus_error_strip_remote_error(error);
    return error->message;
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

// The process the call was talking to went away (it was quit, crashed or
// replaced), or no longer knows the session the call opened with it.
bool means_service_went_away(GError* error) {
    if (means_no_service(error)) return true;
    if (error->domain == G_DBUS_ERROR)
        return error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_DISCONNECTED ||
               error->code == G_DBUS_ERROR_UNKNOWN_OBJECT;
    TextPtr remote(g_dbus_error_get_remote_error(error));
    return remote && std::strcmp(remote.get(), "org.freedesktop.Secret.Error.NoSession") == 0;
}

Failure locked(const std::string& why) { return fail("the keyring is locked: " + why, FailureKind::refused); }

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

// What the calls of one keychain know of the service beyond their own
// exchange.
class ServiceMemory {
public:
    // The service let a call's bound pass and has not answered since.
    ServiceStall stall;

    // Unlock prompts are asked one at a time: a call that waited for another's
    // prompt finds the keyring as the user's answer left it.
    std::mutex& prompt_turn() { return prompt_turn_; }

    std::uint64_t prompts_ended() const {
        std::lock_guard lock(mutex_);
        return prompts_ended_;
    }

    // The refusal of the prompt that ended while the caller waited for its
    // turn (it had seen `seen` prompts end before), or of one that refused
    // the calls just before it, within `window`: those calls were queued
    // behind the prompt, and the user has answered them already.
    std::optional<std::string> shared_refusal(std::uint64_t seen, milliseconds window) {
        std::lock_guard lock(mutex_);
        if (!refusal_) return std::nullopt;
        const auto now = Clock::now();
        if (prompts_ended_ == seen && now - refused_at_ >= window) return std::nullopt;
        refused_at_ = now;
        return refusal_;
    }

    void prompt_ended(const Status& outcome) {
        std::lock_guard lock(mutex_);
        ++prompts_ended_;
        if (outcome.ok()) refusal_.reset();
        else refusal_ = outcome.error();
        refused_at_ = Clock::now();
    }

private:
    std::mutex prompt_turn_;
    mutable std::mutex mutex_;
    std::uint64_t prompts_ended_ = 0;
    std::optional<std::string> refusal_;
    Clock::time_point refused_at_;
};

// A service that let a bound pass is asked, apart from every call, whether it
// is there; any answer, an error included (it was killed, and the bus says
// so), ends the stall. The ask waits for as long as the service takes.
void watch_for_answer(const std::shared_ptr<ServiceMemory>& memory, GDBusConnection* connection,
                      std::string destination) {
    g_object_ref(connection);
    std::thread([memory, connection, destination = std::move(destination)] {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, destination.c_str(), service_path,
                                                      "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, &error);
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        g_object_unref(connection);
        memory->stall.end();
    }).detach();
}

// Waits, on a context of its own, until someone other than `former` (a
// unique bus name, or empty) owns the service's name, asking the bus to
// start the service where it knows how (as a desktop's bus does). False
// when nobody new has taken it within `bound`.
bool wait_for_owner(milliseconds bound, const std::string& former) {
    if (bound <= milliseconds::zero()) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    ContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    struct Watch {
        const std::string& former;
        bool owned = false;
        bool over = false;
    } watch{former};
    const guint id = g_bus_watch_name_on_connection(
        bus, service_name, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
            auto* watch = static_cast<Watch*>(data);
            watch->owned = watch->former != owner;
        },
        nullptr, &watch, nullptr);
    GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            static_cast<Watch*>(data)->over = true;
            return G_SOURCE_REMOVE;
        },
        &watch, nullptr);
    g_source_attach(timer, context.get());
    while (!watch.owned && !watch.over) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_bus_unwatch_name(id);
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
    g_object_unref(bus);
    return watch.owned;
}

// A conversation with the Secret Service on the calling thread: one keychain
// call's, or several calls' that share it. A main context of its own is the thread's default for the
// conversation's life, so every reply and signal is dispatched here and
// never on another thread's loop (the window's included). Each step waits
// within a bound, past which it is cancelled.
class Exchange {
public:
    Exchange(const SecretServiceBounds& bounds, std::shared_ptr<ServiceMemory> memory)
        : bounds_(bounds), memory_(std::move(memory)), context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_.get());
    }
    ~Exchange() {
        close_session();
        service_.reset();
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(context_.get());
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Whether the failure came from a service that was there at the start of
    // the call and is gone now, or from a name that nobody owns: a fresh
    // call reaches the successor.
    bool lost_service() const { return lost_service_; }
    bool found_no_service() const { return found_no_service_; }
    // The objects the call used were gone from the process it talked to.
    bool found_objects_gone() const { return objects_gone_; }
    // The keyring went away while its unlock prompt waited for the user.
    bool lost_under_prompt() const { return lost_under_prompt_; }
    // The unique bus name of the process that answered the open, if any.
    const std::string& owner() const { return owner_; }

    // A new proxy for whoever owns the service's name now, with a session
    // for carrying secrets; once per exchange.
    Status open() {
        if (service_) return success();
        auto done = run(bounds_.call, [](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, ready, data);
        });
        ORVANE_TRY_STATUS(answered(done, bounds_.call));
        GError* error = nullptr;
        service_.reset(secret_service_open_finish(done.result.get(), &error));
        ORVANE_TRY_STATUS(check(error, done, bounds_.call));
        TextPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_.get())));
        if (owner) owner_ = owner.get();
        return success();
    }

    struct Matches {
        Paths unlocked;
        Paths locked;
        bool empty() const { return unlocked.empty() && locked.empty(); }
    };

    // The account's items, unlocked or not. A collection that the keyring
    // loaded locked from its file answers a search that names the schema
    // (libsecret adds "xdg:schema") with nothing at all; the two attributes
    // alone find its items.
    Result<Matches> search(const std::string& account) {
        auto attributes = item_attributes(account);
        auto done = run(bounds_.call, [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_service_search_for_dbus_paths(service_.get(), nullptr, attributes.get(), cancellable, ready,
                                                 data);
        });
        ORVANE_TRY_STATUS(answered(done, bounds_.call));
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        GError* error = nullptr;
        secret_service_search_for_dbus_paths_finish(service_.get(), done.result.get(), &unlocked, &locked, &error);
        Strv unlocked_owner(unlocked), locked_owner(locked);
        ORVANE_TRY_STATUS(check(error, done, bounds_.call));
        return Matches{paths_of(unlocked), paths_of(locked)};
    }

    // The secret of an unlocked item; none when the item is gone meanwhile.
    Result<std::optional<std::string>> secret_of(const std::string& path) {
        auto done = run(bounds_.call, [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_service_get_secret_for_dbus_path(service_.get(), path.c_str(), cancellable, ready, data);
        });
        ORVANE_TRY_STATUS(answered(done, bounds_.call));
        GError* error = nullptr;
        ValuePtr value(secret_service_get_secret_for_dbus_path_finish(service_.get(), done.result.get(), &error));
        ORVANE_TRY_STATUS(check(error, done, bounds_.call));
        if (!value) return std::optional<std::string>{};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::optional<std::string>{std::string(bytes, length)};
    }

    // The default collection's path; none when there is no default collection.
    Result<std::optional<std::string>> default_collection() {
        auto done = run(bounds_.call, [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_service_read_alias_dbus_path(service_.get(), default_alias, cancellable, ready, data);
        });
        ORVANE_TRY_STATUS(answered(done, bounds_.call));
        GError* error = nullptr;
        TextPtr path(secret_service_read_alias_dbus_path_finish(service_.get(), done.result.get(), &error));
        ORVANE_TRY_STATUS(check(error, done, bounds_.call));
        if (!path) return std::optional<std::string>{};
        return std::optional<std::string>{std::string(path.get())};
    }

    // The account's items; where there are none while the default
    // collection is locked, nobody can tell that there are none: the
    // collection is unlocked first and searched again.
    Result<Matches> find(const std::string& account) {
        ORVANE_TRY(matches, search(account));
        if (!matches.empty()) return matches;
        ORVANE_TRY(unlocked, unlock_default_collection_if_locked());
        if (!unlocked) return matches;
        return search(account);
    }

    // Unlocks the objects, through the service's prompt when it wants one.
    Status unlock(const Paths& paths) {
        const std::uint64_t prompts_seen = memory_->prompts_ended();
        std::lock_guard one_prompt_at_a_time(memory_->prompt_turn());
        ORVANE_TRY(request, ask_unlock(paths));
        if (request.prompt == no_prompt) {
            if (contains_all(paths, request.unlocked)) return success();
            return locked("the Secret Service did not unlock it");
        }
        if (auto refusal = memory_->shared_refusal(prompts_seen, bounds_.refusal_shared_for)) {
            dismiss(request.prompt);
            return fail(*refusal, FailureKind::refused);
        }
        Status answered = prompt_for_unlock(request.prompt, paths);
        // The calls behind a prompt whose keyring went away ask its successor,
        // not the user again.
        memory_->prompt_ended(lost_service_ ? success() : answered);
        return answered;
    }

    // Stores the value in the default collection; the path of the item it
    // is in, where the collection was there already. Where there is none the
    // service asks the user to create it, so the wait is the user's.
    Result<std::optional<std::string>> store(const std::string& account, std::string_view value,
                                             const std::optional<std::string>& collection) {
        const std::string label = "Hey Orvane " + account;
        ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
        if (!collection) {
            auto attributes = item_attributes(account);
            auto done = run(bounds_.prompt, [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
                secret_service_store(service_.get(), orvane_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                     label.c_str(), secret.get(), cancellable, ready, data);
            });
            ORVANE_TRY_STATUS(answered(done, bounds_.prompt));
            GError* error = nullptr;
            secret_service_store_finish(service_.get(), done.result.get(), &error);
            ORVANE_TRY_STATUS(check(error, done, bounds_.prompt));
            return std::optional<std::string>{};
        }
        std::unique_ptr<GHashTable, HashTableUnref> properties(
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
        g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(label.c_str())));
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", item_service);
        g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", orvane_schema()->name);
        g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&attributes)));
        auto done = run(bounds_.call, [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_service_create_item_dbus_path(service_.get(), collection->c_str(), properties.get(), secret.get(),
                                                 SECRET_ITEM_CREATE_REPLACE, cancellable, ready, data);
        });
        ORVANE_TRY_STATUS(answered(done, bounds_.call));
        GError* error = nullptr;
        TextPtr path(secret_service_create_item_dbus_path_finish(service_.get(), done.result.get(), &error));
        ORVANE_TRY_STATUS(check(error, done, bounds_.call));
        if (!path) return std::optional<std::string>{};
        return std::optional<std::string>{std::string(path.get())};
    }

    // Of the account's items, the one written last: another tool, or an
    // earlier version, may have left a second. Dates are whole seconds;
    // between equal ones the item the keyring made later (a keyring numbers
    // a collection's items as it makes them) wins.
    Result<std::string> newest(const Paths& paths) {
        if (paths.size() == 1) return paths.front();
        using Order = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
        std::optional<std::pair<Order, std::string>> best;
        for (const auto& path : paths) {
            ORVANE_TRY(modified, item_date(path, "Modified"));
            ORVANE_TRY(created, item_date(path, "Created"));
            const Order order{modified, created, item_number(path)};
            if (!best || order > best->first) best = std::make_pair(order, path);
        }
        return best->second;
    }

    // The number that ends an item's path; 0 where it ends otherwise.
    static std::uint64_t item_number(const std::string& path) {
        const auto slash = path.rfind('/');
        const std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
        if (last.empty() || last.size() > 18 || last.find_first_not_of("0123456789") != std::string::npos) return 0;
        return std::stoull(last);
    }

    Status delete_item(const std::string& path) {
        auto done = run(bounds_.call, [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_service_delete_item_dbus_path(service_.get(), path.c_str(), cancellable, ready, data);
        });
        ORVANE_TRY_STATUS(answered(done, bounds_.call));
        GError* error = nullptr;
        secret_service_delete_item_dbus_path_finish(service_.get(), done.result.get(), &error);
        return check(error, done, bounds_.call);
    }

private:
    // True when the collection was locked and is unlocked now.
    Result<bool> unlock_default_collection_if_locked() {
        ORVANE_TRY(collection, default_collection());
        if (!collection) return false;
        ORVANE_TRY(is_locked, collection_locked(*collection));
        if (!is_locked) return false;
        ORVANE_TRY_STATUS(unlock({*collection}));
        return true;
    }

    // An item's date (seconds since the epoch); 0 where the service keeps none.
    Result<std::uint64_t> item_date(const std::string& path, const char* property) {
        ORVANE_TRY(value, property_of(path, "org.freedesktop.Secret.Item", property));
        if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT64)) return std::uint64_t{0};
        return static_cast<std::uint64_t>(g_variant_get_uint64(value.get()));
    }

    Result<bool> collection_locked(const std::string& path) {
        ORVANE_TRY(value, property_of(path, "org.freedesktop.Secret.Collection", "Locked"));
        return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
    }

    // One property of one of the service's objects, within the call's bound.
    Result<VariantPtr> property_of(const std::string& path, const char* interface, const char* property) {
        GDBusProxy* proxy = G_DBUS_PROXY(service_.get());
        auto done = run(bounds_.call, [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(),
                                   "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, ready, data);
        });
        ORVANE_TRY_STATUS(answered(done, bounds_.call));
        GError* error = nullptr;
        VariantPtr reply(
            g_dbus_connection_call_finish(g_dbus_proxy_get_connection(proxy), done.result.get(), &error));
        ORVANE_TRY_STATUS(check(error, done, bounds_.call));
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        return VariantPtr(boxed);
    }

    struct Completion {
        ResultPtr result;
        bool expired = false;
    };
    using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

    // Where a step's answer lands. The callback holds a share of it, so one
    // that comes after the wait has ended (a library call that let its
    // cancellation pass) writes to memory that is still there.
    struct Landing {
        ResultPtr result;
    };
    using LandingShare = std::shared_ptr<Landing>;

    // Starts one asynchronous step and runs this context until it completes.
    // Past `bound` the step is cancelled; a call that does not complete on
    // its cancellation is let go of, its answer discarded when it comes.
    Completion run(milliseconds bound, const Start& start) {
        std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
        auto landing = std::make_shared<Landing>();
        start(
            cancellable.get(),
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<LandingShare> share(static_cast<LandingShare*>(data));
                (*share)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
            },
            new LandingShare(landing));
        GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                g_cancellable_cancel(G_CANCELLABLE(data));
                return G_SOURCE_REMOVE;
            },
            cancellable.get(), nullptr);
        g_source_attach(timer, context_.get());
        while (!landing->result && !g_cancellable_is_cancelled(cancellable.get()))
            g_main_context_iteration(context_.get(), TRUE);
        // A cancelled bus call completes on this context without waiting for
        // the other side.
        while (!landing->result && g_main_context_iteration(context_.get(), FALSE)) {
        }
        g_source_destroy(timer);
        g_source_unref(timer);
        Completion done;
        done.result = std::move(landing->result);
        done.expired = g_cancellable_is_cancelled(cancellable.get());
        return done;
    }

    // A step that was let go of has no answer to finish.
    Status answered(const Completion& done, milliseconds bound) {
        if (done.result) return success();
        timed_out_ = true;
        if (bound == bounds_.call) remember_stall(bound);
        return fail("the Secret Service did not answer within " + describe_wait(bound), FailureKind::timed_out);
    }

    Status check(GError* raw_error, const Completion& done, milliseconds bound) {
        ErrorPtr error(raw_error);
        if (!error) return success();
        if (done.expired && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            timed_out_ = true;
            if (bound == bounds_.call) remember_stall(bound);
            return fail("the Secret Service did not answer within " + describe_wait(bound), FailureKind::timed_out);
        }
        if (means_service_went_away(error.get())) lost_service_ = true;
        if (left_objects_behind(error.get())) objects_gone_ = true;
        if (means_no_service(error.get())) found_no_service_ = true;
        if (means_no_service(error.get())) return fail("no Secret Service is running: " + message_of(error.get()));
        return fail(message_of(error.get()));
    }

    // A keyring that is handing over takes its objects down while it still
    // owns the name and answers: whether it was that is known once another
    // takes the name.
    bool left_objects_behind(const GError* error) const {
        if (owner_.empty() || error->domain != G_DBUS_ERROR) return false;
        return error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
               error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE;
    }

    // The calls behind this one need not wait for the same silence again.
    void remember_stall(milliseconds bound) {
        if (!memory_->stall.begin(Clock::now() - bound)) return;
        GDBusConnection* connection = nullptr;
        std::string destination = service_name;
        if (service_) {
            GDBusProxy* proxy = G_DBUS_PROXY(service_.get());
            connection = g_dbus_proxy_get_connection(proxy);
            TextPtr owner(g_dbus_proxy_get_name_owner(proxy));
            if (owner) destination = owner.get();
        }
        GDBusConnection* bus = connection ? nullptr : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!connection) connection = bus;
        if (connection) watch_for_answer(memory_, connection, std::move(destination));
        else memory_->stall.end();
        if (bus) g_object_unref(bus);
    }

    struct UnlockRequest {
        Paths unlocked;
        std::string prompt;
    };

    UnlockRequest read_unlock_reply(GVariant* reply) {
        gchar** unlocked = nullptr;
        const gchar* prompt = nullptr;
        g_variant_get(reply, "(^ao&o)", &unlocked, &prompt);
        Strv owner(unlocked);
        return UnlockRequest{paths_of(unlocked), prompt};
    }

    Result<UnlockRequest> ask_unlock(const Paths& paths) {
        std::vector<const gchar*> objects;
        for (const auto& path : paths) objects.push_back(path.c_str());
        GVariant* arguments =
            g_variant_new("(@ao)", g_variant_new_objv(objects.data(), static_cast<gssize>(objects.size())));
        auto done = run(bounds_.call, [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            g_dbus_proxy_call(G_DBUS_PROXY(service_.get()), "Unlock", arguments, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                              cancellable, ready, data);
        });
        ORVANE_TRY_STATUS(answered(done, bounds_.call));
        GError* error = nullptr;
        VariantPtr reply(g_dbus_proxy_call_finish(G_DBUS_PROXY(service_.get()), done.result.get(), &error));
        ORVANE_TRY_STATUS(check(error, done, bounds_.call));
        return read_unlock_reply(reply.get());
    }

    // A prompt that is not shown is let go of without waiting for an answer.
    void dismiss(const std::string& prompt) {
        GDBusProxy* proxy = G_DBUS_PROXY(service_.get());
        g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), prompt.c_str(),
                               "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }

    // What became of one unlock prompt. The bus's callbacks each hold a
    // share, so none writes to memory the wait has left.
    struct PromptWatch {
        bool completed = false;
        bool dismissed = false;
        bool keyring_gone = false;
        bool expired = false;
        std::optional<std::string> not_shown;
        VariantPtr result;
        std::string owner;
    };
    using PromptShare = std::shared_ptr<PromptWatch>;
    static gpointer share_of(const PromptShare& watch) { return new PromptShare(watch); }
    static PromptWatch& watch_of(gpointer data) { return **static_cast<PromptShare*>(data); }
    static void drop_share(gpointer data) { delete static_cast<PromptShare*>(data); }

    static void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
        PromptWatch& watch = watch_of(data);
        if (watch.completed) return;
        watch.completed = true;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
            watch.dismissed = true;
            return;
        }
        gboolean dismissed = FALSE;
        GVariant* result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        watch.dismissed = dismissed;
        watch.result.reset(result);
    }

    // The keyring that showed the prompt no longer owns the service's name:
    // it was killed, crashed or replaced, and its prompt answers nobody.
    static void on_owner_seen(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        PromptWatch& watch = watch_of(data);
        if (watch.owner != owner) watch.keyring_gone = true;
    }
    static void on_owner_lost(GDBusConnection*, const gchar*, gpointer data) { watch_of(data).keyring_gone = true; }

    static void on_prompt_asked(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PromptShare> share(static_cast<PromptShare*>(data));
        GError* raw_error = nullptr;
        VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
        ErrorPtr error(raw_error);
        if (error && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            (*share)->not_shown = message_of(error.get());
    }

    // Shows the service's prompt and waits for the user's answer, within the
    // prompt's bound, for only as long as the keyring that showed it owns
    // the service's name. A prompt left unanswered is dismissed.
    Status prompt_for_unlock(const std::string& prompt, const Paths& paths) {
        GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get()));
        auto watch = std::make_shared<PromptWatch>();
        TextPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_.get())));
        if (!owner) {
            lost_service_ = true;
            return locked("the keyring went away before its unlock prompt could be shown");
        }
        watch->owner = owner.get();
        const guint completed = g_dbus_connection_signal_subscribe(
            connection, watch->owner.c_str(), "org.freedesktop.Secret.Prompt", "Completed", prompt.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, share_of(watch), drop_share);
        const guint owner_watch =
            g_bus_watch_name_on_connection(connection, service_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_owner_seen,
                                           on_owner_lost, share_of(watch), drop_share);
        std::unique_ptr<GCancellable, ObjectUnref> asking(g_cancellable_new());
        g_dbus_connection_call(connection, watch->owner.c_str(), prompt.c_str(), "org.freedesktop.Secret.Prompt",
                               "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               static_cast<gint>(bounds_.call.count()), asking.get(), on_prompt_asked,
                               share_of(watch));
        GSource* timer = g_timeout_source_new(static_cast<guint>(bounds_.prompt.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                watch_of(data).expired = true;
                return G_SOURCE_REMOVE;
            },
            share_of(watch), drop_share);
        g_source_attach(timer, context_.get());
        while (!watch->completed && !watch->keyring_gone && !watch->not_shown && !watch->expired)
            g_main_context_iteration(context_.get(), TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(connection, completed);
        g_bus_unwatch_name(owner_watch);
        g_cancellable_cancel(asking.get());
        if (!watch->completed && !watch->keyring_gone) dismiss(prompt);

        if (watch->keyring_gone && !watch->completed) {
            lost_service_ = true;
            lost_under_prompt_ = true;
            return locked("the keyring went away while its unlock prompt was open");
        }
        if (watch->expired && !watch->completed)
            return locked("nobody answered its unlock prompt within " + describe_wait(bounds_.prompt));
        if (watch->not_shown && !watch->completed)
            return locked("its unlock prompt could not be shown: " + *watch->not_shown);
        Paths unlocked;
        if (!watch->dismissed && watch->result && g_variant_is_of_type(watch->result.get(), G_VARIANT_TYPE("ao"))) {
            Strv strings(g_variant_dup_objv(watch->result.get(), nullptr));
            unlocked = paths_of(strings.get());
        }
        if (!contains_all(paths, unlocked)) return locked("its unlock prompt was dismissed or could not be shown");
        return success();
    }

    // Sessions outlive a proxy until the connection closes, and the bus
    // connection is the process's own: end this call's session without
    // waiting for an answer. A service that did not answer gets no more.
    void close_session() {
        if (!service_ || timed_out_) return;
        const gchar* session = secret_service_get_session_dbus_path(service_.get());
        if (!session) return;
        g_dbus_connection_call(g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())),
                               g_dbus_proxy_get_name(G_DBUS_PROXY(service_.get())), session,
                               "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }

    SecretServiceBounds bounds_;
    std::shared_ptr<ServiceMemory> memory_;
    ContextPtr context_;
    ServicePtr service_;
    // The unique bus name of the process that answered the open.
    std::string owner_;
    bool lost_service_ = false;
    bool found_no_service_ = false;
    bool objects_gone_ = false;
    bool timed_out_ = false;
    bool lost_under_prompt_ = false;
};

class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(SecretServiceBounds bounds)
        : bounds_(bounds), memory_(std::make_shared<ServiceMemory>()) {}

    Result<std::optional<std::string>> read(std::string_view account) override {
        const std::string name(account);
        return with_retries<std::optional<std::string>>([&](Exchange& exchange) { return read_in(exchange, name); });
    }

    Status write(std::string_view account, std::string_view value) override {
        const std::string name(account);
        return with_retries<Unit>([&](Exchange& exchange) { return write_in(exchange, name, value); });
    }

    Status remove(std::string_view account) override {
        const std::string name(account);
        return with_retries<Unit>([&](Exchange& exchange) { return remove_in(exchange, name); });
    }

    Status in_one_conversation(const std::function<Status()>& calls) override {
        Conversation& conversation = conversation_of_this_thread();
        if (conversation.owner) return calls();
        conversation.owner = this;
        Status done = calls();
        conversation.exchange.reset();
        conversation.owner = nullptr;
        return done;
    }

private:
    // The exchange that the calls of one conversation share, on the thread
    // that runs it.
    struct Conversation {
        const SecretServiceKeychain* owner = nullptr;
        std::unique_ptr<Exchange> exchange;
    };
    static Conversation& conversation_of_this_thread() {
        thread_local Conversation conversation;
        return conversation;
    }

    // A service that went away during the call was quit or replaced, and a
    // name without an owner is being handed over or started: the successor
    // is asked in a fresh exchange once it has the name, within the
    // handover's bound.
    template <class T, class Attempt>
    Result<T> with_retries(Attempt&& attempt) {
        ORVANE_TRY_STATUS(require_session_bus());
        if (auto silent = memory_->stall.ongoing())
            return fail("the Secret Service has not answered for " + describe_wait(*silent), FailureKind::timed_out);
        Conversation& conversation = conversation_of_this_thread();
        std::unique_ptr<Exchange> own;
        std::unique_ptr<Exchange>& exchange = conversation.owner == this ? conversation.exchange : own;
        if (!exchange) exchange = std::make_unique<Exchange>(bounds_, memory_);
        Result<T> outcome = attempt(*exchange);
        // The handover is timed from the moment it is seen: an attempt may
        // have waited long for the user before its keyring went away.
        std::optional<Clock::time_point> handover_ends;
        for (int retry = 0; retry < 3 && !outcome.ok(); ++retry) {
            const bool none = exchange->found_no_service();
            const bool left_behind = exchange->found_objects_gone();
            if (!none && !left_behind && !exchange->lost_service()) break;
            if (!handover_ends) handover_ends = Clock::now() + bounds_.handover;
            const std::string former = exchange->owner();
            const bool under_prompt = exchange->lost_under_prompt();
            // The old exchange's context leaves the thread before the new one's comes.
            exchange.reset();
            const auto left = std::chrono::duration_cast<milliseconds>(*handover_ends - Clock::now());
            if (!wait_for_owner(left, former)) {
                if (left_behind) break;
                if (none) break;
                if (under_prompt)
                    return locked("the keyring went away while its unlock prompt was open, and none took its "
                                  "place within " +
                                  describe_wait(bounds_.handover));
                return fail("no Secret Service is running: the one that was running went away and none took its "
                            "place within " +
                            describe_wait(bounds_.handover));
            }
            exchange = std::make_unique<Exchange>(bounds_, memory_);
            outcome = attempt(*exchange);
        }
        return outcome;
    }

    static Result<std::optional<std::string>> read_in(Exchange& exchange, const std::string& account) {
        ORVANE_TRY_STATUS(exchange.open());
        ORVANE_TRY(matches, exchange.find(account));
        if (matches.empty()) return std::optional<std::string>{};
        if (matches.unlocked.empty()) ORVANE_TRY_STATUS(exchange.unlock(matches.locked));
        ORVANE_TRY(item, exchange.newest(matches.unlocked.empty() ? matches.locked : matches.unlocked));
        return exchange.secret_of(item);
    }

    static Status write_in(Exchange& exchange, const std::string& account, std::string_view value) {
        ORVANE_TRY_STATUS(exchange.open());
        ORVANE_TRY(collection, exchange.default_collection());
        if (collection) ORVANE_TRY_STATUS(exchange.unlock({*collection}));
        ORVANE_TRY(written, exchange.store(account, value, collection));
        if (!written) return success();
        // One item per account: copies another tool left beside it go (those
        // of a collection still locked stay out of reach, and out of reads).
        ORVANE_TRY(matches, exchange.search(account));
        for (const auto& path : matches.unlocked)
            if (path != *written) ORVANE_TRY_STATUS(exchange.delete_item(path));
        return success();
    }

    static Status remove_in(Exchange& exchange, const std::string& account) {
        ORVANE_TRY_STATUS(exchange.open());
        ORVANE_TRY(matches, exchange.find(account));
        if (!matches.locked.empty()) ORVANE_TRY_STATUS(exchange.unlock(matches.locked));
        for (const auto* paths : {&matches.unlocked, &matches.locked}) {
            for (const auto& path : *paths) ORVANE_TRY_STATUS(exchange.delete_item(path));
        }
        return success();
    }

    SecretServiceBounds bounds_;
    std::shared_ptr<ServiceMemory> memory_;
};

}  // namespace

namespace {

// The keyring's prompt tests set ORVANE_TEST_PROMPT_BOUND_MS so that a prompt
// nobody can answer (its keyring stopped) ends in moments rather than after
// the real bound.
SecretServiceBounds bounds_of_this_process() {
    SecretServiceBounds bounds;
    const char* text = std::getenv("ORVANE_TEST_PROMPT_BOUND_MS");
    if (!text || !*text) return bounds;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*end == '\0' && value > 0) bounds.prompt = std::min(bounds.prompt, milliseconds(value));
    return bounds;
}

}  // namespace

Keychain& secret_service_keychain() {
    static SecretServiceKeychain keychain{bounds_of_this_process()};
    return keychain;
}

std::unique_ptr<Keychain> make_secret_service_keychain(SecretServiceBounds bounds) {
    return std::make_unique<SecretServiceKeychain>(bounds);
}

}  // namespace orvane::secrets
