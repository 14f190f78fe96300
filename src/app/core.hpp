#pragma once
// The start-up shared by the window application and the headless harness:
// plugins, the three state objects, the dispatcher and the async runtime.
#include <functional>
#include <memory>

#include "app/plugins.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/runtime.hpp"

namespace orvane::app {

struct Core {
    std::unique_ptr<AsyncRuntime> runtime;
    std::unique_ptr<MainThread> main_thread;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<PluginCommands> plugin_commands;

    ~Core();
};

struct CoreOptions {
    unsigned worker_threads = 4;
    // Whether the global shortcut plugin may talk to the display.
    bool shortcuts_enabled = true;
    // Ends the main loop with an exit status (the process plugin's exit).
    std::function<void(int)> quit;
};

// Steps 2 to 7 of start-up, in their fixed order. `events` must outlive the core.
std::unique_ptr<Core> build_core(EventSink& events, const CoreOptions& options = {});

// Registered by every build: the one command whose body is the shell's own.
void register_bootstrap_status(CommandRegistry& registry);

}  // namespace orvane::app
