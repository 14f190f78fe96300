#pragma once
#include <memory>
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace orvane::shortcuts {

// Global shortcuts as passive key grabs on the X root window, on a display
// connection of their own that the default GLib main context watches.
// Handlers run on the thread that runs that context.
std::unique_ptr<GlobalShortcutPlugin> make_x11_shortcut_plugin(bool enabled);

// Whether the desktop session is a Wayland one (XDG_SESSION_TYPE).
bool wayland_session();

// What the X11 grabs cannot do in a Wayland session whose desktop offers no
// shortcut portal: the grabs go to XWayland, which hands them key presses
// only while one of its own windows has the focus.
extern const char* const xwayland_limitation;

// Why a registration in a Wayland session fails when neither a portal nor
// an X display is there (a portal restarting, or none on this desktop): the
// combination waits for the next portal, which binds it as soon as it comes.
extern const char* const portal_awaited_text;

}  // namespace orvane::shortcuts
