#pragma once
// The push-to-talk shortcut: one system-wide key combination whose presses
// and releases reach the page as "hotkey.push_to_talk" events.
#include <memory>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/command.hpp"
#include "shortcuts/portal_shortcuts.hpp"

namespace orvane::shortcuts {

inline constexpr const char* default_shortcut = "CommandOrControl+Shift+Backslash";

void register_commands(orvane::CommandRegistry& registry);

// The X11 global shortcut facility. Without `enabled` (no display to talk
// to) it holds no shortcut and refuses every registration.
std::unique_ptr<orvane::GlobalShortcutPlugin> make_global_shortcut_plugin(orvane::AppHandle& app, bool enabled);
// The same with the desktop portal's bounds given; its handlers run on the
// application's main thread unless `portal` says where.
std::unique_ptr<orvane::GlobalShortcutPlugin> make_global_shortcut_plugin(orvane::AppHandle& app, bool enabled,
                                                                          PortalSettings portal);

// Replaces every shortcut of the application with `shortcut` (the default
// when absent); the answer is the registration record.
CommandResult register_push_to_talk_shortcut(AppHandle& app, const std::optional<std::string>& shortcut);

}  // namespace orvane::shortcuts
