#pragma once
// Where each synchronous command runs: the commands that wait on an outside
// service run on a serial lane of that service, the rest on the main thread.
#include "lib/command.hpp"

namespace orvane::app {

// `shortcut_portal_session`: whether the push-to-talk shortcut goes through
// the desktop portal (a Wayland session) rather than the X11 grab.
CommandLanes command_lanes(bool shortcut_portal_session);
// For this session.
CommandLanes command_lanes();

}  // namespace orvane::app
