#pragma once
// The start-up of the desktop application: plugins, state objects and the
// dispatcher (the shared core), the application context on its own thread,
// then the window `main` and the event loop until the application quits.
#include <functional>

#include "app/core.hpp"
#include "shell/page_window.hpp"

namespace orvane::shell {

class MainWindow;

// Returns the exit status: 0 (also when another instance already runs in
// the desktop session and has been asked to bring its window forward), the
// process plugin's code, or 101 when the context or the shell cannot be built.
// The page comes from `page` (page_from_module in the application).
int run_startup(const PageSource& page);

// Test and benchmark executables are built from the same start-up, with the
// web view's code linked in; a hook runs once the page's first load has finished.
struct StartupHooks {
    std::function<void(MainWindow&, app::Core&, std::function<void(int)> quit)> on_page_loaded;
};

// The start-up with the page made in this program (orvane_shell).
int run_application(const StartupHooks& hooks = {});

}  // namespace orvane::shell
