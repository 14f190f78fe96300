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

// What the X11 grabs cannot do in this desktop session, when something: in a
// Wayland session (XDG_SESSION_TYPE) the grabs go to XWayland, which hands
// them key presses only while one of its own windows has the focus.
std::optional<std::string> x11_shortcut_limitation();

}  // namespace orvane::shortcuts
