#pragma once
// Global shortcuts through the XDG desktop portal (the GlobalShortcuts
// interface on the session bus), the way a Wayland desktop offers them: a
// portal session holds the one binding, the desktop asks the user to
// confirm it in its own dialog, and its Activated and Deactivated signals
// are the presses and releases. Handlers run on the thread that runs the
// default GLib main context.
#include <chrono>
#include <memory>
#include <string>

#include "lib/app.hpp"
#include "shortcuts/key_combination.hpp"

namespace orvane::shortcuts {

class PortalShortcutPlugin : public GlobalShortcutPlugin {
public:
    // How long a binding may wait for the user's answer in the desktop's dialog.
    explicit PortalShortcutPlugin(std::chrono::milliseconds answer_deadline = std::chrono::minutes(2));
    ~PortalShortcutPlugin() override;

    // Whether the session bus has a portal with the GlobalShortcuts interface
    // (starting it on demand, as the bus does for portals).
    bool available();

    // The binding stays with the desktop: a registration of the combination
    // already bound only takes the new handler, so the desktop does not ask
    // again each time the page registers it.
    Status unregister_all() override;
    Status register_shortcut(const std::string& accelerator, Handler handler) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The combination in the desktop portal's trigger notation:
// "CTRL+SHIFT+backslash" (modifiers CTRL, ALT, SHIFT, LOGO, then the key's
// keysym name on a US layout).
std::string portal_trigger(const KeyCombination& combination);

}  // namespace orvane::shortcuts
