#include "shell/window_frame.hpp"

#include <string>

#include "lib/log.hpp"

namespace orvane::shell {

namespace {

// Shows the window as configured and sends the request to the X server now,
// not at the next turn of the main loop.
void show_configured(GtkWidget* window, const WindowConfig& config) {
    gtk_widget_show(window);
    if (!config.visible) gtk_widget_hide(window);
    if (config.focus) gtk_window_present(GTK_WINDOW(window));
    gdk_display_flush(gtk_widget_get_display(window));
}

// The benchmark's start-up mark of the window on screen.
gboolean mark_mapped(GtkWidget*, GdkEvent*, gpointer) {
    log::hop("window mapped");
    return FALSE;
}

GdkPixbuf* icon_pixbuf(const std::string& rgba) {
    auto* copy = static_cast<guchar*>(g_memdup2(rgba.data(), rgba.size()));
    return gdk_pixbuf_new_from_data(
        copy, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

gboolean note_drawn(GtkWidget*, cairo_t*, gpointer done) {
    *static_cast<bool*>(done) = true;
    return FALSE;
}

// Keeps the timer: the waiter removes it either way.
gboolean note_late(gpointer done) {
    *static_cast<bool*>(done) = true;
    return G_SOURCE_CONTINUE;
}

}  // namespace

GtkWidget* show_main_window(const ApplicationContext& context, GtkApplication* application) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return nullptr;
    // Before the window is realized, so that it carries the application's identity.
    if (application) gtk_window_set_application(GTK_WINDOW(window), application);
    apply_window_config(GTK_WINDOW(window), context);
    // A close before the page is there has nothing to ask: it is left to the application once it adopts the window.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
    if (log::hop_trace_enabled()) g_signal_connect(window, "map-event", G_CALLBACK(mark_mapped), nullptr);
    show_configured(window, context.window);
    return window;
}

void apply_window_config(GtkWindow* window, const ApplicationContext& context) {
    const WindowConfig& config = context.window;
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_role(window, config.label.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, TRUE);
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config.visible_on_all_workspaces) gtk_window_stick(window);
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);
    if (!context.window_icon_rgba.empty()) {
        GdkPixbuf* icon = icon_pixbuf(context.window_icon_rgba);
        gtk_window_set_icon(window, icon);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
}

void wait_for_first_draw(GtkWidget* window, int limit_ms) {
    if (!gtk_widget_get_visible(window)) return;
    bool done = false;
    const gulong handler = g_signal_connect_after(window, "draw", G_CALLBACK(note_drawn), &done);
    const guint timer = g_timeout_add(static_cast<guint>(limit_ms), note_late, &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(timer);
    g_signal_handler_disconnect(window, handler);
    gdk_display_flush(gtk_widget_get_display(window));
    log::hop("window drawn");
}

}  // namespace orvane::shell
