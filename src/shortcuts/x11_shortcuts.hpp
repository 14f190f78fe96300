#pragma once
#include <memory>

#include "lib/app.hpp"

namespace orvane::shortcuts {

// Global shortcuts as passive key grabs on the X root window, on a display
// connection of their own that the default GLib main context watches.
// Handlers run on the thread that runs that context.
std::unique_ptr<GlobalShortcutPlugin> make_x11_shortcut_plugin(bool enabled);

}  // namespace orvane::shortcuts
