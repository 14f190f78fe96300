#include "app/core.hpp"

#include <csignal>

#include "app/lanes.hpp"
#include "app/modules.hpp"
#include "app/plugins.hpp"
#include "update/updater.hpp"

namespace orvane::app {

Core::~Core() {
    // The lanes first: a command waiting on a hung service is let go of at
    // once rather than holding the end. Its body still uses the app handle and
    // its states, so those are kept for the rest of the process.
    if (dispatcher && !dispatcher->shut_down()) static_cast<void>(app.release());
    if (runtime) {
        // Blocking work first, while the workers still take its results: its
        // children are ended, and no thread of its own outlives the runtime.
        end_module_work(runtime->io());
        // Workers next, so no task touches the handle while it goes away.
        runtime->stop();
    }
    dispatcher.reset();
    plugin_commands.reset();
    app.reset();
}

void register_bootstrap_status(CommandRegistry& registry) {
    registry.add_sync("bootstrap_status", [](const CallArgs&, AppHandle&) -> CommandResult {
        return json::raw(json::Json{
            {"app", "Hey Orvane"},
            {"phase", "Pre-M1 skeleton"},
            {"transport", "Hermes webhook over loopback"},
            {"message", "The Hey Orvane native core is reachable from the web view."},
        });
    });
}

std::unique_ptr<Core> build_core(EventSink& events, const CoreOptions& options) {
    // Past a file-size limit (ulimit -f) a write fails with EFBIG and the
    // command that made it says so; the signal's default would end the
    // process mid-command with no answer.
    std::signal(SIGXFSZ, SIG_IGN);
    auto core = std::make_unique<Core>();
    core->runtime = std::make_unique<AsyncRuntime>(options.worker_threads);
    core->main_thread = std::make_unique<GlibMainThread>();
    core->app = std::make_unique<AppHandle>(events, *core->main_thread, core->runtime->io());
    AppHandle& app = *core->app;

    // Recorded before anything can replace the file.
    const std::filesystem::path executable = current_executable_path();
    install_global_shortcut_plugin(app, options.shortcuts_enabled);
    app.plugins().opener = make_url_opener();
    // A restart replaces this image at once: the children of blocking work
    // are ended first, as at an exit.
    boost::asio::io_context& io = core->runtime->io();
    RestartHooks restart{[&io] { end_module_work(io); }, [&io] { resume_module_work(io); }};
    app.plugins().process = make_process_control(
        options.quit ? options.quit : [](int code) { std::exit(code); }, executable, std::move(restart));
    app.plugins().updater = std::make_unique<update::Updater>(update::built_in_updater_config(executable));

    manage_module_states(app.states());

    CommandRegistry registry;
    register_bootstrap_status(registry);
    register_module_commands(registry);
    core->dispatcher = std::make_unique<Dispatcher>(std::move(registry), app, command_lanes());
    core->plugin_commands = std::make_unique<PluginCommands>(app);
    return core;
}

}  // namespace orvane::app
