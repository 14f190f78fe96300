#pragma once
// Global shortcuts through the XDG desktop portal (the GlobalShortcuts
// interface on the session bus), the way a Wayland desktop offers them: a
// portal session holds the one binding, the desktop asks the user to
// confirm it in its own dialog, and its Activated and Deactivated signals
// are the presses and releases.
//
// The portal is a process of its own that may hang, quit or be replaced.
// Every call to it has a bound, so a registration never waits longer than
// those bounds whichever thread makes it; the portal's signals are read on a
// thread of the plugin's own, and a binding lost with its portal (a new
// owner of the portal's name, or a session the portal closed) is made again
// as soon as a portal is there.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/app.hpp"
#include "shortcuts/key_combination.hpp"

namespace orvane::shortcuts {

struct PortalSettings {
    // How long the portal may take over a call, or over the answer to a
    // request that shows no dialog. A healthy portal answers in
    // milliseconds; the bound leaves room for the bus starting it on demand.
    std::chrono::milliseconds call_bound = std::chrono::seconds(5);
    // How long a binding may wait for the user's answer in the desktop's dialog.
    std::chrono::milliseconds answer_bound = std::chrono::minutes(2);
    // Where the handlers run (the application's main thread); without it,
    // on the plugin's signal thread.
    std::function<void(std::function<void()>)> run_handler;
    // Told when a registration waits for the desktop's answer to an earlier
    // one of the same combination instead of asking again.
    std::function<void()> joined;
};

class PortalShortcutPlugin : public GlobalShortcutPlugin {
public:
    explicit PortalShortcutPlugin(PortalSettings settings = {});
    ~PortalShortcutPlugin() override;

    // Whether the session bus has a portal with the GlobalShortcuts interface
    // (starting it on demand, as the bus does for portals). Fails when a
    // portal owns the name but does not answer within the call bound.
    Result<bool> available();

    // The binding stays with the desktop: a registration of the combination
    // still bound only takes the new handler, so the desktop does not ask
    // again each time the page registers it. A registration made while the
    // desktop's dialog for the same combination is open shares its answer.
    Status unregister_all() override;
    Status register_shortcut(const std::string& accelerator, Handler handler) override;
    // A registration made while no portal owns its name (one restarting):
    // the combination is kept as the one wanted, and the next portal to take
    // the name is asked for it, as after a restart.
    void keep_for_next_portal(const std::string& accelerator, Handler handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The combination in the desktop portal's trigger notation:
// "CTRL+SHIFT+backslash" (modifiers CTRL, ALT, SHIFT, LOGO, then the key's
// keysym name on a US layout).
std::string portal_trigger(const KeyCombination& combination);

}  // namespace orvane::shortcuts
