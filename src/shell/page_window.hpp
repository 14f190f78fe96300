#pragma once
// The window's page as the start-up sees it, wherever the web view's code
// lives: in this program (the tests' probes) or in the page module the
// application loads once its window is on screen (page_module.hpp).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app/core.hpp"
#include "lib/result.hpp"
#include "shell/context.hpp"

namespace orvane::shell {

class PageWindow {
public:
    virtual ~PageWindow() = default;
    // Delivers an event to the page's listeners (main thread only).
    virtual void deliver(std::string_view name, const std::string& payload_json) = 0;
};

// Events from any thread are queued to the main thread and handed to the
// window's page; before the window exists (or after) they are dropped.
class WindowEventSink : public EventSink {
public:
    void attach(MainThread& main) { main_.store(&main); }
    void set_window(PageWindow* window) { window_ = window; }  // main thread
    void emit(std::string_view name, std::string payload_json) override;

private:
    std::atomic<MainThread*> main_{nullptr};
    PageWindow* window_ = nullptr;
};

// What the web view's code is given to make the page in the window
// `show_main_window` put on screen.
struct PageOpening {
    const ApplicationContext* context;
    app::Core* core;
    std::function<void(int)> quit;
    GtkWidget* shown;
};

// Where the page comes from: `prepare` runs as soon as the window is shown
// (the page module starts loading then), `open` once the core is built.
struct PageSource {
    std::function<void()> prepare;
    std::function<Result<std::unique_ptr<PageWindow>>(const PageOpening&)> open;
};

}  // namespace orvane::shell
