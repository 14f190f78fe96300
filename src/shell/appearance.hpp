#pragma once

namespace orvane::shell {

// Keeps GTK's dark preference (and with it the page's prefers-color-scheme)
// on the desktop's colour scheme, as the desktop portal reports it. Without
// a portal the GTK theme's own choice stands.
void follow_desktop_color_scheme();

}  // namespace orvane::shell
