#include <iostream>

#include "lib/command.hpp"
#include "lib/json.hpp"
#include "shortcuts/key_combination.hpp"
#include "shortcuts/module.hpp"
#include "shortcuts/portal_shortcuts.hpp"
#include "shortcuts/x11_shortcuts.hpp"

namespace orvane::shortcuts {

namespace {

Result<std::optional<std::string>> read_shortcut_request(const json::Value& value) {
    ORVANE_TRY(record, json::RecordReader::open(value, "ShortcutRequest", {"shortcut"}));
    return record.optional_text("shortcut");
}

// The desktop's own facility: the shortcut portal in a Wayland session that
// offers one, else the X11 grab (through XWayland in a Wayland session,
// with its limit named in the registration).
class DesktopShortcuts final : public GlobalShortcutPlugin {
public:
    explicit DesktopShortcuts(bool x11_enabled) : x11_(make_x11_shortcut_plugin(x11_enabled)) {}

    Status unregister_all() override {
        if (portal_) portal_->unregister_all();
        return x11_->unregister_all();
    }

    Status register_shortcut(const std::string& accelerator, Handler handler) override {
        limitation_.reset();
        if (wayland_session()) {
            if (!portal_) portal_ = std::make_unique<PortalShortcutPlugin>();
            if (portal_->available()) return portal_->register_shortcut(accelerator, std::move(handler));
            limitation_ = xwayland_limitation;
        }
        return x11_->register_shortcut(accelerator, std::move(handler));
    }

    // What the last registration cannot do, when something.
    const std::optional<std::string>& limitation() const { return limitation_; }

private:
    std::unique_ptr<GlobalShortcutPlugin> x11_;
    std::unique_ptr<PortalShortcutPlugin> portal_;
    std::optional<std::string> limitation_;
};

}  // namespace

std::unique_ptr<GlobalShortcutPlugin> make_global_shortcut_plugin(AppHandle&, bool enabled) {
    return std::make_unique<DesktopShortcuts>(enabled);
}

CommandResult register_push_to_talk_shortcut(AppHandle& app, const std::optional<std::string>& shortcut) {
    const std::string text = shortcut.value_or(default_shortcut);
    GlobalShortcutPlugin* plugin = app.plugins().global_shortcut.get();
    if (!plugin) return fail("failed to clear existing shortcuts: the global shortcut plugin is not installed");

    auto cleared = plugin->unregister_all();
    if (!cleared.ok()) return fail("failed to clear existing shortcuts: " + cleared.error());

    auto combination = parse_key_combination(text);
    if (!combination.ok()) return fail("failed to register shortcut: " + combination.error());
    auto handler = [&app, canonical = canonical_text(combination.value())](bool pressed) {
        app.emit("hotkey.push_to_talk", json::Json{{"shortcut", canonical}, {"pressed", pressed}});
    };
    auto registered = plugin->register_shortcut(text, std::move(handler));
    if (!registered.ok()) return fail("failed to register shortcut: " + registered.error());

    json::Json registration{{"shortcut", text}, {"registered", true}};
    const auto* desktop = dynamic_cast<const DesktopShortcuts*>(plugin);
    if (desktop && desktop->limitation()) {
        std::cerr << "shortcuts: push_to_talk shortcut limited: " << *desktop->limitation() << std::endl;
        registration["limitation"] = *desktop->limitation();
    }
    return json::raw(registration);
}

void register_commands(CommandRegistry& registry) {
    registry.add_sync("register_push_to_talk_shortcut", [](const CallArgs& call, AppHandle& app) -> CommandResult {
        ORVANE_TRY(shortcut, required_arg<std::optional<std::string>>(call, "request", read_shortcut_request));
        return register_push_to_talk_shortcut(app, shortcut);
    });
}

}  // namespace orvane::shortcuts
