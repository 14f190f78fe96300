#pragma once
// The window `main` itself, without its page: configured, shown, and sent
// to the X server at once. Needs only GTK, so it is on screen before the web
// view's libraries are even loaded.
#include <gtk/gtk.h>

#include "shell/context.hpp"

namespace orvane::shell {

// Puts a window configured as `main` on screen; null when it cannot be made.
// A window of `application` is the one a second launch brings forward.
GtkWidget* show_main_window(const ApplicationContext& context, GtkApplication* application = nullptr);

// Serves the window until it has been drawn once (at most `limit_ms`), so it
// shows its face, not an empty frame, while the page's code loads.
void wait_for_first_draw(GtkWidget* window, int limit_ms);

void apply_window_config(GtkWindow* window, const ApplicationContext& context);

}  // namespace orvane::shell
