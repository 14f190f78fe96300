#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>

#include <glib.h>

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

using MainPoster = std::function<void(std::function<void()>)>;

// How long a registration made off the main thread waits for it to take
// the X11 grab: the main thread only paints and dispatches meanwhile.
constexpr std::chrono::seconds main_thread_patience{10};

// Runs `work` on the thread that runs the default main context and waits
// for its status; at once when that is this thread. Work the wait gave up
// on never runs.
Status on_main_thread(const MainPoster& post, std::function<Status()> work) {
    if (!post || g_main_context_is_owner(g_main_context_default())) return work();
    struct Hop {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Status> status;
        bool abandoned = false;
    };
    auto hop = std::make_shared<Hop>();
    post([hop, work = std::move(work)] {
        std::lock_guard lock(hop->mutex);
        if (hop->abandoned) return;
        hop->status = work();
        hop->done.notify_all();
    });
    std::unique_lock lock(hop->mutex);
    if (!hop->done.wait_for(lock, main_thread_patience, [&] { return hop->status.has_value(); })) {
        hop->abandoned = true;
        return fail("the main thread did not take the X11 grab within " + std::to_string(main_thread_patience.count()) +
                    " s");
    }
    return *hop->status;
}

// The desktop's own facility: the shortcut portal in a Wayland session that
// offers one, else the X11 grab (through XWayland in a Wayland session,
// with its limit named in the registration). The X11 grabs share their
// display connection with the main context that dispatches its key events,
// so they are taken on the main thread whichever thread registers.
class DesktopShortcuts final : public GlobalShortcutPlugin {
public:
    DesktopShortcuts(bool x11_enabled, PortalSettings portal_settings, MainPoster to_main)
        : x11_(make_x11_shortcut_plugin(x11_enabled)),
          portal_settings_(std::move(portal_settings)),
          to_main_(std::move(to_main)) {}

    Status unregister_all() override {
        if (PortalShortcutPlugin* portal = existing_portal()) ORVANE_TRY_STATUS(portal->unregister_all());
        return on_main_thread(to_main_, [this] { return x11_->unregister_all(); });
    }

    Status register_shortcut(const std::string& accelerator, Handler handler) override {
        ORVANE_TRY_STATUS(register_with_limitation(accelerator, std::move(handler)));
        return success();
    }

    // The registration, and what it cannot do when something. A portal
    // that is there but does not answer is named, not passed over for the
    // X11 grab.
    Result<std::optional<std::string>> register_with_limitation(const std::string& accelerator, Handler handler) {
        std::optional<std::string> limitation;
        if (wayland_session()) {
            PortalShortcutPlugin& portal = portal_plugin();
            ORVANE_TRY(offered, portal.available());
            if (offered) {
                ORVANE_TRY_STATUS(portal.register_shortcut(accelerator, std::move(handler)));
                return limitation;
            }
            portal.keep_for_next_portal(accelerator, handler);
            limitation = xwayland_limitation;
        }
        auto grabbed = on_main_thread(to_main_, [&] { return x11_->register_shortcut(accelerator, handler); });
        // No X display either: what stands is the binding kept for the next
        // portal, which is what the answer tells.
        if (!grabbed.ok() && limitation && grabbed.error_kind() == FailureKind::not_found)
            return fail(portal_awaited_text);
        ORVANE_TRY_STATUS(grabbed);
        return limitation;
    }

private:
    PortalShortcutPlugin& portal_plugin() {
        std::lock_guard lock(mutex_);
        if (!portal_) portal_ = std::make_unique<PortalShortcutPlugin>(portal_settings_);
        return *portal_;
    }
    PortalShortcutPlugin* existing_portal() {
        std::lock_guard lock(mutex_);
        return portal_.get();
    }

    std::unique_ptr<GlobalShortcutPlugin> x11_;
    PortalSettings portal_settings_;
    MainPoster to_main_;
    std::mutex mutex_;  // registrations may come from more than one thread
    std::unique_ptr<PortalShortcutPlugin> portal_;
};

// The registration, and what it cannot do when the desktop's facility says so.
Result<std::optional<std::string>> register_with(GlobalShortcutPlugin& plugin, const std::string& text,
                                                 GlobalShortcutPlugin::Handler handler) {
    if (auto* desktop = dynamic_cast<DesktopShortcuts*>(&plugin))
        return desktop->register_with_limitation(text, std::move(handler));
    ORVANE_TRY_STATUS(plugin.register_shortcut(text, std::move(handler)));
    return std::optional<std::string>{};
}

}  // namespace

std::unique_ptr<GlobalShortcutPlugin> make_global_shortcut_plugin(AppHandle& app, bool enabled) {
    return make_global_shortcut_plugin(app, enabled, PortalSettings{});
}

std::unique_ptr<GlobalShortcutPlugin> make_global_shortcut_plugin(AppHandle& app, bool enabled, PortalSettings portal) {
    MainPoster to_main = [&app](std::function<void()> work) { app.post_to_main(std::move(work)); };
    if (!portal.run_handler) portal.run_handler = to_main;
    return std::make_unique<DesktopShortcuts>(enabled, std::move(portal), std::move(to_main));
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
    auto registered = register_with(*plugin, text, std::move(handler));
    if (!registered.ok()) return fail("failed to register shortcut: " + registered.error());

    json::Json registration{{"shortcut", text}, {"registered", true}};
    if (const auto& limitation = registered.value()) {
        std::cerr << "shortcuts: push_to_talk shortcut limited: " << *limitation << std::endl;
        registration["limitation"] = *limitation;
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
