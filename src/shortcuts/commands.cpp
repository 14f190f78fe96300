#include <iostream>

#include "lib/command.hpp"
#include "lib/json.hpp"
#include "shortcuts/key_combination.hpp"
#include "shortcuts/module.hpp"
#include "shortcuts/x11_shortcuts.hpp"

namespace orvane::shortcuts {

namespace {

Result<std::optional<std::string>> read_shortcut_request(const json::Value& value) {
    ORVANE_TRY(record, json::RecordReader::open(value, "ShortcutRequest", {"shortcut"}));
    return record.optional_text("shortcut");
}

}  // namespace

std::unique_ptr<GlobalShortcutPlugin> make_global_shortcut_plugin(AppHandle&, bool enabled) {
    return make_x11_shortcut_plugin(enabled);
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
    if (auto limitation = x11_shortcut_limitation()) {
        std::cerr << "audio: push_to_talk shortcut limited: " << *limitation << std::endl;
        registration["limitation"] = std::move(*limitation);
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
