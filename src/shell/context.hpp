#pragma once
// What the shell runs with, built once at start-up before the window exists:
// identity, the window `main`, the updater section, the page's permission
// grant, the embedded files and their script hashes, and the window icon.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.hpp"
#include "lib/result.hpp"

namespace orvane::shell {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool javascript_disabled = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct PermissionSet {
    std::string set;
    std::vector<std::string> commands;
    std::vector<std::string> urls;  // "scheme:*" patterns
};

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
};

struct ApplicationContext {
    std::string product_name;
    std::string version;
    SemanticVersion parsed_version;
    std::string identifier;
    WindowConfig window;
    UpdaterConfig updater;
    std::string permission_window;
    std::vector<PermissionSet> permissions;
    const assets::AssetTable* assets = nullptr;
    std::vector<assets::ScriptHash> script_hashes;
    // The default window icon: 32 x 32 RGBA, row by row.
    std::string window_icon_rgba;

    // Whether the page may call this shell command.
    bool grants(std::string_view command) const;
    // Whether the opener may open this URL for the page.
    bool opener_allows(std::string_view url) const;
};

struct ContextSources {
    std::string_view app_config;  // JSON text
    std::string_view permissions;  // JSON text
    const assets::AssetTable* assets;
    std::span<const assets::ScriptHash> script_hashes;
};

// How the web view renders. Where OpenGL is a software renderer (llvmpipe
// and its kin, as on a machine without a GPU driver, in a VM or over a remote
// desktop) compositing the page's layers through it spends whole cores, so
// hardware acceleration is off there. The 2D canvas stays on WebKit's own
// path: drawn on the CPU it cost more, not less (bench/app/window_cost.sh).
enum class HardwareAcceleration { webkit_default, always, never, on_demand };

struct RenderingInputs {
    // ORVANE_HARDWARE_ACCELERATION: "always", "never" or "on-demand" forces that
    // policy; anything else (or nothing) leaves the choice to the renderer.
    std::string_view requested;
    std::string_view libgl_always_software;  // LIBGL_ALWAYS_SOFTWARE
    std::string_view gallium_driver;         // GALLIUM_DRIVER
    // GL_RENDERER of the display's default EGL context; empty when no query
    // was made or it failed.
    std::string gl_renderer;
};

struct RenderingChoice {
    HardwareAcceleration acceleration = HardwareAcceleration::webkit_default;
    std::string reason;  // for the start-up log line
};

// Whether Mesa is told to render in software, which needs no GL query.
bool software_gl_forced(const RenderingInputs& inputs);
bool is_software_renderer(std::string_view gl_renderer);
RenderingChoice choose_rendering(const RenderingInputs& inputs);
std::string_view acceleration_name(HardwareAcceleration acceleration);

// The configuration compiled in from config/ and the embedded page build.
ContextSources embedded_sources();

Result<SemanticVersion> parse_version(std::string_view text);
Result<ApplicationContext> build_context(const ContextSources& sources);

// Builds on a thread of its own with an 8 MiB stack and waits for it.
struct ContextOutcome {
    enum class Kind { built, thread_failed, build_failed } kind;
    std::string message;  // the line for standard error when not built
    ApplicationContext context;
};
ContextOutcome build_context_on_own_thread(const ContextSources& sources);

}  // namespace orvane::shell
