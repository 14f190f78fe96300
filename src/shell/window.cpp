/*
 * Puts a WebKitGTK web view into the GTK main window, picks its rendering policy and starts
 * loading the page. open_page_window constructs a MainWindow and calls open, which adopts or
 * creates the GTK window, builds the web context, settings, bridge and signal handlers, and only
 * then requests the page. From there control comes back through the GTK and WebKit signals, on the
 * main loop. The handlers that need the object get it as a raw pointer, so a MainWindow has to
 * stay at one address while its GTK window exists; its destructor destroys that window.
 */
#include "shell/window.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

#include "lib/log.hpp"
#include "shell/scheme.hpp"
#include "shell/window_frame.hpp"

namespace orvane::shell {

namespace {

std::string app_directory(const gchar* base, const std::string& identifier) {
    gchar* path = g_build_filename(base, identifier.c_str(), nullptr);
    std::string out = path;
    g_free(path);
    return out;
}

// The benchmark's marks of the page's load.
void mark_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // The order follows the numeric values of WebKitLoadEvent, from WEBKIT_LOAD_STARTED as 0 to
    // WEBKIT_LOAD_FINISHED as 3, so the event serves directly as the index once it is in range.
    static constexpr const char* names[] = {"load started", "load redirected", "load committed", "load finished"};
    if (event >= 0 && event < 4) log::hop(names[event]);
}

void trace_load(WebKitWebView* view) {
    if (log::hop_trace_enabled()) g_signal_connect(view, "load-changed", G_CALLBACK(mark_load), nullptr);
}

// An unset variable and an empty one look the same to the caller. The null test is needed because
// a string_view cannot be built from a null pointer. The view points into the environment itself,
// so it holds only while that variable is left unchanged.
std::string_view env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The renderer an EGL context gets on this machine, asked through libEGL
// loaded at run time (a machine without it still starts, and is taken as
// giving no name). Mesa's surfaceless platform needs no connection to the
// display; elsewhere the default display serves.
std::string egl_gl_renderer() {
    using Display = void*;
    using Proc = void (*)();
    void* library = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!library) return {};
    // Only this entry point is looked up in the library; the other EGL and GL functions are asked
    // of it by name, so the program needs no link to either.
    auto get_proc = reinterpret_cast<Proc (*)(const char*)>(dlsym(library, "eglGetProcAddress"));
    if (!get_proc) return {};
    auto fn = [&](const char* name) { return get_proc(name); };
    auto query_string = reinterpret_cast<const char* (*)(Display, std::int32_t)>(fn("eglQueryString"));
    auto get_display = reinterpret_cast<Display (*)(void*)>(fn("eglGetDisplay"));
    auto get_platform_display =
        reinterpret_cast<Display (*)(std::uint32_t, void*, const std::int32_t*)>(fn("eglGetPlatformDisplayEXT"));
    auto initialize = reinterpret_cast<unsigned (*)(Display, std::int32_t*, std::int32_t*)>(fn("eglInitialize"));
    auto terminate = reinterpret_cast<unsigned (*)(Display)>(fn("eglTerminate"));
    auto bind_api = reinterpret_cast<unsigned (*)(std::uint32_t)>(fn("eglBindAPI"));
    auto choose_config = reinterpret_cast<unsigned (*)(Display, const std::int32_t*, void**, std::int32_t,
                                                       std::int32_t*)>(fn("eglChooseConfig"));
    auto create_context =
        reinterpret_cast<void* (*)(Display, void*, void*, const std::int32_t*)>(fn("eglCreateContext"));
    auto destroy_context = reinterpret_cast<unsigned (*)(Display, void*)>(fn("eglDestroyContext"));
    auto make_current = reinterpret_cast<unsigned (*)(Display, void*, void*, void*)>(fn("eglMakeCurrent"));
    auto gl_get_string = reinterpret_cast<const unsigned char* (*)(std::uint32_t)>(fn("glGetString"));
    // eglGetPlatformDisplayEXT is left out of this test because it is an extension: without it the
    // default display is used. With any other function missing, the answer is an empty name.
    if (!query_string || !get_display || !initialize || !terminate || !bind_api || !choose_config ||
        !create_context || !destroy_context || !make_current || !gl_get_string)
        return {};

    constexpr std::int32_t egl_extensions = 0x3055, egl_none = 0x3038;
    constexpr std::uint32_t platform_surfaceless = 0x31DD, opengl_es_api = 0x30A0, gl_renderer = 0x1F01;
    // Asking with a null display gives the client extensions, which exist before any display is
    // opened. An EGL without them returns null, hence the test of client before it is searched.
    const char* client = query_string(nullptr, egl_extensions);
    const bool surfaceless = client && get_platform_display &&
                             std::string_view(client).find("EGL_MESA_platform_surfaceless") != std::string_view::npos;
    Display display = surfaceless ? get_platform_display(platform_surfaceless, nullptr, nullptr) : get_display(nullptr);
    if (!display || !initialize(display, nullptr, nullptr)) return {};
    std::string renderer;
    // Both lists are name and value pairs closed by egl_none. The surface type is set to 0 because
    // EGL otherwise asks for configurations that can draw to windows, and the context here is used
    // without a surface.
    const std::int32_t config_attributes[] = {0x3040 /* EGL_RENDERABLE_TYPE */, 0x0004 /* ES2 */,
                                              0x3033 /* EGL_SURFACE_TYPE */, 0, egl_none};
    const std::int32_t context_attributes[] = {0x3098 /* EGL_CONTEXT_CLIENT_VERSION */, 2, egl_none};
    void* config = nullptr;
    std::int32_t configs = 0;
    // eglChooseConfig can succeed and still match nothing, so the count is tested as well as the
    // result.
    if (bind_api(opengl_es_api) && choose_config(display, config_attributes, &config, 1, &configs) && configs > 0) {
        if (void* context = create_context(display, config, nullptr, context_attributes)) {
            // Without a surface: every EGL that can make a context current this way names its renderer.
            if (make_current(display, nullptr, nullptr, context)) {
                // The string belongs to the GL and is copied while the context is current and the
                // display still open.
                if (const unsigned char* name = gl_get_string(gl_renderer)) renderer = reinterpret_cast<const char*>(name);
                // The context is released first, since EGL puts off destroying one that is still
                // current.
                make_current(display, nullptr, nullptr, nullptr);
            }
            destroy_context(display, context);
        }
    }
    terminate(display);
    return renderer;
}

RenderingChoice rendering_for_this_machine() {
    RenderingInputs inputs{env_text("ORVANE_HARDWARE_ACCELERATION"), env_text("LIBGL_ALWAYS_SOFTWARE"),
                           env_text("GALLIUM_DRIVER"), {}};
    // A forced choice or forced software GL needs no query of the driver.
    const bool needs_query = choose_rendering(inputs).acceleration == HardwareAcceleration::webkit_default;
    // The first choice was made with an empty renderer name. If the query finds none either, the
    // second call gets the same inputs as the first.
    if (needs_query) inputs.gl_renderer = egl_gl_renderer();
    return choose_rendering(inputs);
}

WebKitHardwareAccelerationPolicy webkit_policy(HardwareAcceleration acceleration) {
    switch (acceleration) {
        case HardwareAcceleration::always: return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
        case HardwareAcceleration::never: return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
        default: return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    }
}

// When the choice is webkit_default, the policy is not touched and the settings keep WebKit's own
// value. The logged time covers the whole choice, including any EGL query, and is cut to whole
// milliseconds: 12.9 is logged as 12.
void apply_rendering(WebKitSettings* settings) {
    const auto started = std::chrono::steady_clock::now();
    const RenderingChoice choice = rendering_for_this_machine();
    if (choice.acceleration != HardwareAcceleration::webkit_default)
        webkit_settings_set_hardware_acceleration_policy(settings, webkit_policy(choice.acceleration));
    const auto spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    log::line("Hey Orvane web view: hardware acceleration " + std::string(acceleration_name(choice.acceleration)) +
              " (" + choice.reason + "; chosen in " +
              std::to_string(static_cast<int>(spent.count())) + " ms)");
}

}  // namespace

// The context is kept as a reference and must outlive this object. quit is copied into quit_
// rather than moved, because the bridge is built from it afterwards.
MainWindow::MainWindow(const ApplicationContext& context, app::Core& core, std::function<void(int)> quit)
    : context_(context), quit_(quit), bridge_(context, core, quit) {}

// Also destroys a window that open adopted, and with it the web view it contains. This runs before
// the members are destroyed, so bridge_ still exists while the widgets go. window_ is null if open
// was not called or got no window.
MainWindow::~MainWindow() {
    if (window_) gtk_widget_destroy(window_);
}

WebKitWebContext* MainWindow::make_web_context() {
    // Local storage lives under the user's data home, named by the identifier,
    // so it survives restarts.
    WebKitWebsiteDataManager* data =
        context_.window.incognito
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new(
                  "base-data-directory", app_directory(g_get_user_data_dir(), context_.identifier).c_str(),
                  "base-cache-directory", app_directory(g_get_user_cache_dir(), context_.identifier).c_str(), nullptr);
    // The web context keeps its own reference to the data manager, so the local one is dropped.
    // The asset scheme is registered on the context before any view is made from it.
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_asset_scheme(web, *context_.assets);
    return web;
}

GtkWidget* MainWindow::show_window(const ApplicationContext& context, GtkApplication* application) {
    return show_main_window(context, application);
}

// Takes over the window passed in, even on failure: window_ is set first, so the destructor cleans
// up whatever was reached. Success means that the load was requested, not that the page has
// arrived.
Status MainWindow::open(GtkWidget* shown) {
    // Creating the web view and starting its load launch WebKit's processes,
    // most of a second on a busy machine: the window is put on screen first.
    window_ = shown ? shown : show_window(context_);
    if (!window_) return fail("the window main could not be created");
    // Removes the placeholder that show_main_window connected, matched by both function and null
    // data. It returns TRUE, which ends the handling of delete-event, so on_delete would not be
    // reached if it stayed connected.
    g_signal_handlers_disconnect_by_func(window_, reinterpret_cast<gpointer>(gtk_true), nullptr);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

    log::hop("web view creation");
    WebKitWebContext* web = make_web_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Replies play as soon as they arrive, without a gesture in the page.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The context and content manager can only be given at construction. The view holds its own
    // references, so the three local ones are released right after, whether or not it was created.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    g_object_unref(web);
    if (!view_) return fail("the web view could not be created");
    log::hop("web view created");
    trace_load(view_);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, !context_.window.javascript_disabled);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    apply_rendering(settings);

    // The bridge and the handlers are in place before load_uri, so the first navigation already
    // passes through on_decide_policy.
    bridge_.install(webkit_web_view_get_user_content_manager(view_), view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

    // A new widget has a floating reference, which the container takes over; view_ is therefore a
    // plain pointer, valid as long as the window keeps the view.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    log::hop("load_uri called");
    webkit_web_view_load_uri(view_, std::string(start_url).c_str());
    log::hop("load_uri returned");
    return success();
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves other kinds, such as
// responses, to its default handling. A navigation without an address is refused.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Links that belong outside reach the desktop's handler through the
            // click rule; everything else off the page stays refused.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && may_navigate_to(uri)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
        default: return FALSE;
    }
}

// Null means that no new view is provided, so a page's request for another window opens nothing.
GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !self->first_load_) return;
    // The hook is moved out and cleared before it runs, so later loads do not repeat it. WebKit
    // also reports WEBKIT_LOAD_FINISHED after a failed load, so the hook does not prove that the
    // page loaded.
    auto hook = std::move(self->first_load_);
    self->first_load_ = nullptr;
    hook();
}

// Closing asks the application to quit with status 0. TRUE keeps GTK from destroying the window
// itself, which is left to the destructor.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<MainWindow*>(data)->quit_(0);
    return TRUE;
}

Result<std::unique_ptr<PageWindow>> open_page_window(const PageOpening& opening,
                                                    std::function<void(MainWindow&)> on_loaded) {
    auto window = std::make_unique<MainWindow>(*opening.context, *opening.core, opening.quit);
    if (auto opened = window->open(opening.shown); !opened.ok()) return fail(opened.error());
    // Setting the hook after open is early enough, because the end of the load is reported from a
    // later turn of the main loop. The raw pointer stays valid when the unique_ptr is moved below,
    // and the hook is stored in the very object it points to.
    if (on_loaded) window->on_first_load([on_loaded, shown = window.get()] { on_loaded(*shown); });
    return std::unique_ptr<PageWindow>(std::move(window));
}

}  // namespace orvane::shell
