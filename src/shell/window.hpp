#pragma once
// The one window `main`: a GTK window holding the web view that shows the
// embedded page, with the bridge installed and navigation kept on the page.
#include <functional>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/core.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/page_window.hpp"

namespace orvane::shell {

class MainWindow : public PageWindow {
public:
    MainWindow(const ApplicationContext& context, app::Core& core, std::function<void(int)> quit);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Puts a window configured as `main` on screen, before anything else is
    // built (the application then adopts it with `open`); null when it cannot
    // be made (show_main_window).
    static GtkWidget* show_window(const ApplicationContext& context, GtkApplication* application = nullptr);
    // Builds the window, or adopts one `show_window` made, and starts loading the page.
    Status open(GtkWidget* shown = nullptr);

    WebKitWebView* view() { return view_; }
    GtkWindow* window() { return GTK_WINDOW(window_); }
    Bridge& bridge() { return bridge_; }
    void deliver(std::string_view name, const std::string& payload_json) override { bridge_.deliver(name, payload_json); }
    // Called once, when the page's first load has finished.
    void on_first_load(std::function<void()> hook) { first_load_ = std::move(hook); }

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    WebKitWebContext* make_web_context();

    const ApplicationContext& context_;
    std::function<void(int)> quit_;
    Bridge bridge_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::function<void()> first_load_;
};

// The page in the shown window, in this program; `on_loaded` runs once its first load has finished.
Result<std::unique_ptr<PageWindow>> open_page_window(const PageOpening& opening,
                                                    std::function<void(MainWindow&)> on_loaded = {});

}  // namespace orvane::shell
