#include "shell/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <unistd.h>

#include "lib/log.hpp"
#include "lib/result.hpp"
#include "shell/appearance.hpp"
#include "shell/window_frame.hpp"

namespace orvane::shell {

namespace {

constexpr int startup_failure_status = 101;
// How long the start-up serves a shown window for its first draw at most.
constexpr int first_draw_limit_ms = 500;

// How long the app waits at its end for WebKit's processes to end.
constexpr std::chrono::seconds web_processes_end_within{5};

// Whether a process is this one's child, named by WebKit, and not yet ended
// (a zombie has ended: only its exit status waits to be collected).
bool is_running_web_process(const std::filesystem::path& proc_entry, const std::string& parent) {
    std::ifstream stat(proc_entry / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    // After the name: a space, the state, a space, then the parent's id.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) return false;
    const std::string name = text.substr(open + 1, close - open - 1);
    const char state = text[close + 2];
    const std::string rest = text.substr(close + 4);
    const std::string parent_field = rest.substr(0, rest.find(' '));
    return name.rfind("WebKit", 0) == 0 && state != 'Z' && parent_field == parent;
}

bool web_processes_running() {
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && is_running_web_process(entry.path(), self))
            return true;
    }
    return false;
}

// WebKit's network process writes what the page put in its local storage
// when the window lets it go, and then ends. A launch that starts before it
// ends reads the older values, and a session that ends meanwhile loses them:
// the app ends after it, within a bound, while the main loop collects it.
void wait_for_web_processes() {
    const auto give_up = std::chrono::steady_clock::now() + web_processes_end_within;
    while (web_processes_running()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            log::line("WebKit's processes did not end within " + std::to_string(web_processes_end_within.count()) +
                      " s of the window; Hey Orvane ends without them");
            return;
        }
        const guint look_again = g_timeout_add(
            10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (g_main_context_find_source_by_id(nullptr, look_again)) g_source_remove(look_again);
    }
}

int shell_failure(const std::string& cause) {
    log::line("error while running the Hey Orvane application: " + cause);
    return startup_failure_status;
}

// GDK names only a display given as --display; the usual one comes from
// the environment, and a user fixing the failure needs to see which it was.
std::string display_failure() {
    auto named = [](const char* name) { return name && *name; };
    const char* name = gdk_get_display_arg_name();
    if (!named(name)) name = g_getenv("DISPLAY");
    if (!named(name)) name = g_getenv("WAYLAND_DISPLAY");
    if (!named(name)) return "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return std::string("cannot open display ") + name;
}

// A second launch in the same desktop session would fight the first for the
// push-to-talk key, the callback port and the settings folder. The
// application's identifier names it on the session bus: a launch that finds
// it taken hands over to the running one (its window comes to the front) and
// ends. Without a session bus the application runs on its own, as before.
class SingleInstance {
public:
    explicit SingleInstance(const std::string& identifier)
        : app_(gtk_application_new(g_application_id_is_valid(identifier.c_str()) ? identifier.c_str() : nullptr,
                                   G_APPLICATION_DEFAULT_FLAGS)) {
        g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    }
    ~SingleInstance() {
        if (bus_) {
            g_signal_handler_disconnect(bus_, closed_handler_);
            g_object_unref(bus_);
        }
        // GLib takes the application off the bus only at the end of its run;
        // a start-up that failed before it ends the process right after.
        if (ran_ || !g_application_get_is_registered(G_APPLICATION(app_))) g_object_unref(app_);
    }
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    GtkApplication* application() { return app_; }

    // Registers on the session bus; true when another instance already runs.
    Result<bool> register_on_bus() {
        // One connection for the question and the registration: the bus's
        // shared connection closes when its last reference goes, and a second
        // would connect and authenticate again.
        GDBusConnection* bus = g_application_get_application_id(G_APPLICATION(app_))
                                   ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                                   : nullptr;
        Status answered = running_instance_answers(bus);
        GError* error = nullptr;
        const bool registered = answered.ok() && g_application_register(G_APPLICATION(app_), nullptr, &error);
        if (bus) g_object_unref(bus);
        ORVANE_TRY_STATUS(answered);
        if (!registered) {
            std::string cause = error ? error->message : "unknown error";
            g_clear_error(&error);
            const char* id = g_application_get_application_id(G_APPLICATION(app_));
            return fail("could not register " + std::string(id ? id : "the application") +
                        " on the session bus: " + cause);
        }
        return g_application_get_is_remote(G_APPLICATION(app_)) != FALSE;
    }

    // In the running instance: the event loop until `quit`. In a second
    // launch: asks the running instance to bring its window forward, with
    // this launch's startup notification, whose time lets the window manager
    // give that window the focus; then returns at once.
    int run() {
        ran_ = true;
        return g_application_run(G_APPLICATION(app_), 0, nullptr);
    }
    void quit() { g_application_quit(G_APPLICATION(app_)); }

    // GDBus ends the process silently when the session bus goes away (the
    // desktop session ended, the bus crashed); the user is told why instead,
    // and the application quits as it does on a close.
    void quit_with_the_session_bus(std::function<void(int)>& quit) {
        GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
        if (!bus) return;
        // Held beyond the run, which lets go of the application's own hold on it.
        bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        closed_handler_ = g_signal_connect(bus_, "closed", G_CALLBACK(on_bus_closed), &quit);
    }

private:
    // How long a running instance may take to answer a second launch. Its
    // main loop answers at once unless it is hung or stopped, and GLib's own
    // registration would wait 25 s and then speak only of a timeout.
    static constexpr int instance_answer_ms = 3000;

    static std::string object_path_of(const char* id) {
        std::string path = "/";
        for (const char* c = id; *c; ++c) path += *c == '.' ? '/' : *c == '-' ? '_' : *c;
        return path;
    }

    static GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, instance_answer_ms, nullptr,
                                           nullptr);
    }

    // The instance that owns the name is asked what the registration will
    // ask it (its actions, served by its main loop), within a short bound.
    // No bus, no owner, or an answer: the registration goes on as usual.
    Status running_instance_answers(GDBusConnection* bus) {
        const char* id = g_application_get_application_id(G_APPLICATION(app_));
        if (!id || !bus) return success();
        Status answered = success();
        if (GVariant* owner = call_bus(bus, "GetNameOwner", g_variant_new("(s)", id))) {
            g_variant_unref(owner);
            GError* error = nullptr;
            GVariant* actions = g_dbus_connection_call_sync(
                bus, id, object_path_of(id).c_str(), "org.gtk.Actions", "DescribeAll", nullptr, nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, instance_answer_ms, nullptr, &error);
            if (actions) g_variant_unref(actions);
            if (!actions && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
                answered = fail(not_answering_text(bus, id));
            g_clear_error(&error);
        }
        return answered;
    }

    static std::string not_answering_text(GDBusConnection* bus, const char* id) {
        std::string process;
        if (GVariant* pid = call_bus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", id))) {
            guint32 number = 0;
            g_variant_get(pid, "(u)", &number);
            g_variant_unref(pid);
            process = " (process " + std::to_string(number) + ")";
        }
        return "another Hey Orvane is running" + process + " and not answering: it did not answer within " +
               std::to_string(instance_answer_ms / 1000) + " s; end it and start Hey Orvane again";
    }

    static void on_activate(GtkApplication* app, gpointer data) {
        auto* self = static_cast<SingleInstance*>(data);
        // The run's own activation: the window is already on screen as configured.
        if (!self->launched_) {
            self->launched_ = true;
            return;
        }
        if (GList* windows = gtk_application_get_windows(app)) gtk_window_present(GTK_WINDOW(windows->data));
    }
    static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer quit) {
        log::line("Hey Orvane ends: the session bus closed");
        (*static_cast<std::function<void(int)>*>(quit))(0);
    }

    GtkApplication* app_;
    GDBusConnection* bus_ = nullptr;
    gulong closed_handler_ = 0;
    bool launched_ = false;
    bool ran_ = false;
};

}  // namespace

int run_startup(const PageSource& page) {
    int exit_status = 0;
    bool quitting = false;
    SingleInstance* running = nullptr;
    std::function<void(int)> quit = [&](int code) {
        exit_status = code;
        if (!quitting && running) running->quit();
        quitting = true;
    };

    // The window is on screen before the core is built and before the web
    // view's code is loaded: nothing of either is needed to show it. The
    // context comes first, as it describes the window.
    ContextOutcome built = build_context_on_own_thread(embedded_sources());
    if (built.kind != ContextOutcome::Kind::built) {
        log::line(built.message);
        return startup_failure_status;
    }
    const ApplicationContext& context = built.context;
    log::hop("context built");

    g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return shell_failure(display_failure());
    log::hop("display opened");
    SingleInstance instance(context.identifier);
    Result<bool> already_running = instance.register_on_bus();
    if (!already_running.ok()) return shell_failure(already_running.error());
    if (already_running.value()) return instance.run();
    instance.quit_with_the_session_bus(quit);
    log::hop("registered on the bus");
    follow_desktop_color_scheme();
    GtkWidget* shown = show_main_window(context, instance.application());
    if (!shown) return shell_failure("the window main could not be created");
    log::hop("window shown");
    // The window shows its face before the web view's code loads.
    if (page.prepare) {
        wait_for_first_draw(shown, first_draw_limit_ms);
        page.prepare();
    }

    WindowEventSink events;
    app::CoreOptions options;
    options.quit = quit;
    auto core = app::build_core(events, options);
    events.attach(*core->main_thread);
    log::hop("core built");

    auto opened = page.open(PageOpening{&context, core.get(), quit, shown});
    if (!opened.ok()) return shell_failure(opened.error());
    std::unique_ptr<PageWindow> window = std::move(opened).value();
    events.set_window(window.get());

    if (!quitting) {
        running = &instance;
        instance.run();
        running = nullptr;
    }
    events.set_window(nullptr);
    window.reset();
    wait_for_web_processes();
    // A command let go of on its lane (a keyring or sound server that hangs)
    // may still use the core's states and this event sink, which the normal
    // end would destroy under it: such a process ends without its clean-up.
    if (!core->dispatcher->shut_down()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit_status);
    }
    return exit_status;
}

}  // namespace orvane::shell
