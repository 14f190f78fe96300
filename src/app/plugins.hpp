#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "lib/command.hpp"

namespace orvane::app {

// Only these schemes ever leave the application for the desktop's handler.
bool is_openable_url(std::string_view url);

// Opens through GIO's default handler, the URL passed as one argument.
std::unique_ptr<UrlOpener> make_url_opener();

// The running program's file, read once at start-up: after an update has
// replaced it, /proc/self/exe names the old, deleted file.
std::filesystem::path current_executable_path();

// What a restart ends before it replaces this image, and takes up again
// when the new image could not be started.
struct RestartHooks {
    std::function<void()> before;
    std::function<void()> failed;
};

// Exit and restart; `quit` ends the main loop with the given status, and a
// restart executes `executable`.
std::unique_ptr<ProcessControl> make_process_control(std::function<void(int)> quit,
                                                     std::filesystem::path executable = current_executable_path(),
                                                     RestartHooks hooks = {});

// The plugin commands ("plugin:<plugin>|<operation>") that the core answers:
// the updater's check, download_and_install (download and install alone are
// refused), closing an update handle (resources|close), the process's exit
// and restart, and the opener's open_url. The caller checks any permission.
class PluginCommands {
public:
    explicit PluginCommands(AppHandle& app) : app_(app) {}
    ~PluginCommands() { life_->end(); }

    static bool is_plugin_command(std::string_view name) { return name.rfind("plugin:", 0) == 0; }
    // Called on the main thread; `reply` is called exactly once, on the main
    // thread, before this returns or later for the updater's network steps.
    void dispatch(CallArgs call, Reply reply);
    int in_flight() const { return in_flight_; }

private:
    void dispatch_updater(CallArgs call, Reply reply);

    AppHandle& app_;
    int in_flight_ = 0;
    std::shared_ptr<DispatcherLife> life_ = std::make_shared<DispatcherLife>();
};

}  // namespace orvane::app
