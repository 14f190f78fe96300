// The start-up with the web view's code in this program: the tests' probes.
#include "shell/startup.hpp"
#include "shell/window.hpp"

namespace orvane::shell {

int run_application(const StartupHooks& hooks) {
    PageSource page;
    page.open = [&hooks](const PageOpening& opening) {
        std::function<void(MainWindow&)> loaded;
        if (hooks.on_page_loaded)
            loaded = [&hooks, core = opening.core, quit = opening.quit](MainWindow& window) {
                hooks.on_page_loaded(window, *core, quit);
            };
        return open_page_window(opening, std::move(loaded));
    };
    return run_startup(page);
}

}  // namespace orvane::shell
