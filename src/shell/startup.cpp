#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/log.hpp"
#include "shell/appearance.hpp"

namespace orvane::shell {

namespace {

constexpr int startup_failure_status = 101;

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

}  // namespace

int run_application(const StartupHooks& hooks) {
    int exit_status = 0;
    bool quitting = false;
    auto quit = [&](int code) {
        exit_status = code;
        if (!quitting && gtk_main_level() > 0) gtk_main_quit();
        quitting = true;
    };

    // The window is on screen before the core is built: the dynamic loader
    // and the toolkit already take most of the time to it, and nothing of the
    // core is needed to show it. The context comes first, as it describes the
    // window.
    ContextOutcome built = build_context_on_own_thread(embedded_sources());
    if (built.kind != ContextOutcome::Kind::built) {
        log::line(built.message);
        return startup_failure_status;
    }
    const ApplicationContext& context = built.context;

    g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return shell_failure(display_failure());
    follow_desktop_color_scheme();
    GtkWidget* shown = MainWindow::show_window(context);
    if (!shown) return shell_failure("the window main could not be created");

    WindowEventSink events;
    app::CoreOptions options;
    options.quit = quit;
    auto core = app::build_core(events, options);
    events.attach(*core->main_thread);

    MainWindow window(context, *core, quit);
    if (auto opened = window.open(shown); !opened.ok()) return shell_failure(opened.error());
    events.set_window(&window);
    if (hooks.on_page_loaded) window.on_first_load([&] { hooks.on_page_loaded(window, *core, quit); });

    if (!quitting) gtk_main();
    events.set_window(nullptr);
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
