/*
 * Turns embedded JSON texts, page files and script hashes into one ApplicationContext, and
 * separately decides whether the web view uses hardware acceleration. build_context fills the
 * context in a fixed order: the configuration, then the permission grant, which is compared with
 * the window label just read, then the asset checks, which store the table, then the icon, which
 * is looked up in that table. The first failure ends the build with its message.
 * build_context_on_own_thread runs these steps on a separate thread and joins it. The rendering
 * choice uses only the inputs handed to it.
 */
#include "shell/context.hpp"

#include <cctype>
#include <charconv>
#include <pthread.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "assets/embedded.hpp"
#include "lib/json.hpp"
#include "lib/process.hpp"
#include "lib/record.hpp"
#include "shell/embedded_text.hpp"

namespace orvane::shell {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
// In pixels; at 4 bytes a pixel the finished icon is 32 * 32 * 4 = 4096 bytes.
constexpr int icon_side = 32;

// A trailing star makes the pattern a prefix, otherwise the whole URL has to be equal: `mailto:*`
// accepts `mailto:a`, while `mailto:` accepts only itself. A lone `*` leaves an empty prefix,
// which accepts every URL. The comparison is case-sensitive.
bool matches_pattern(std::string_view pattern, std::string_view url) {
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        return url.substr(0, pattern.size()) == pattern;
    }
    return url == pattern;
}

// The false passed to parse turns a syntax error into a discarded value rather than an exception,
// so it ends in the same message as valid JSON of another kind, such as `[]`.
Result<json::Value> parse_json(std::string_view text, std::string_view what) {
    json::Value value = json::Value::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return fail(std::string(what) + " is not a JSON object");
    return value;
}

Result<std::vector<std::string>> read_text_list(const json::Value& value) {
    return json::read_list<std::string>(value, json::read_text);
}

// An absent list is empty; a null one is refused like any other non-list.
Result<std::vector<std::string>> text_list(const json::RecordReader& reader, std::string_view field) {
    const json::Value* value = reader.find(field);
    if (!value) return std::vector<std::string>{};
    return read_text_list(*value);
}

Result<WindowConfig> read_window(const json::Value& value) {
    using W = WindowConfig;
    constexpr auto read_side = json::read_integer<std::uint16_t>;
    // A switch left out, or null, keeps the window's default.
    return json::read_record<W>(value, "WindowConfig",
                                {
                                    json::field("label", &W::label),
                                    json::field("url", &W::url),
                                    json::field("title", &W::title),
                                    json::field("width", &W::width, read_side),
                                    json::field("height", &W::height, read_side),
                                    json::field("minWidth", &W::min_width, read_side),
                                    json::field("minHeight", &W::min_height, read_side),
                                    json::field_or_default("center", &W::center),
                                    json::field_or_default("resizable", &W::resizable),
                                    json::field_or_default("maximizable", &W::maximizable),
                                    json::field_or_default("minimizable", &W::minimizable),
                                    json::field_or_default("closable", &W::closable),
                                    json::field_or_default("focus", &W::focus),
                                    json::field_or_default("visible", &W::visible),
                                    json::field_or_default("decorations", &W::decorations),
                                    json::field_or_default("fullscreen", &W::fullscreen),
                                    json::field_or_default("maximized", &W::maximized),
                                    json::field_or_default("alwaysOnTop", &W::always_on_top),
                                    json::field_or_default("alwaysOnBottom", &W::always_on_bottom),
                                    json::field_or_default("visibleOnAllWorkspaces", &W::visible_on_all_workspaces),
                                    json::field_or_default("skipTaskbar", &W::skip_taskbar),
                                    json::field_or_default("zoomHotkeysEnabled", &W::zoom_hotkeys_enabled),
                                    json::field_or_default("incognito", &W::incognito),
                                    json::field_or_default("javascriptDisabled", &W::javascript_disabled),
                                });
}

Result<UpdaterConfig> read_updater(const json::Value& value) {
    using U = UpdaterConfig;
    return json::read_record<U>(value, "UpdaterConfig",
                                {
                                    json::field_or_default_if_absent("endpoints", &U::endpoints, read_text_list),
                                    json::field("pubkey", &U::pubkey),
                                });
}

// Has to run before read_permissions, which relies on context.window. The updater section is
// optional: with `plugins` absent, not an object or without `updater`, context.updater keeps its
// empty defaults.
Status read_app_config(std::string_view text, ApplicationContext& context) {
    ORVANE_TRY(root, parse_json(text, "the application configuration"));
    ORVANE_TRY(reader, json::RecordReader::open(root, "AppConfig",
                                                {"productName", "version", "identifier", "windows", "plugins"}));
    ORVANE_TRY(name, reader.text("productName"));
    ORVANE_TRY(version, reader.text("version"));
    ORVANE_TRY(identifier, reader.text("identifier"));
    ORVANE_TRY(parsed, parse_version(version));
    context.product_name = name;
    context.version = version;
    context.parsed_version = parsed;
    context.identifier = identifier;

    const json::Value* windows = reader.find("windows");
    if (!windows) return fail("missing field `windows`");
    ORVANE_TRY(window_list, json::read_list<WindowConfig>(*windows, read_window));
    if (window_list.size() != 1 || window_list.front().label != "main")
        return fail("the configuration must define exactly one window, main");
    context.window = window_list.front();

    const json::Value* plugins = reader.find("plugins");
    if (plugins && plugins->is_object() && plugins->contains("updater")) {
        ORVANE_TRY(updater, read_updater(plugins->at("updater")));
        context.updater = std::move(updater);
    }
    return success();
}

Result<PermissionSet> read_permission_set(const json::Value& value) {
    using P = PermissionSet;
    return json::read_record<P>(value, "PermissionSet",
                                {
                                    json::field("set", &P::set),
                                    json::field_or_default_if_absent("commands", &P::commands, read_text_list),
                                    json::field_or_default_if_absent("urls", &P::urls, read_text_list),
                                });
}

Status read_permissions(std::string_view text, ApplicationContext& context) {
    ORVANE_TRY(root, parse_json(text, "the permission grant"));
    ORVANE_TRY(reader, json::RecordReader::open(root, "Capability", {"windows", "permissions"}));
    ORVANE_TRY(windows, text_list(reader, "windows"));
    // The grant's list has to equal the one-element list holding the configured label, so an
    // absent list, a second window or a repeated `main` is refused.
    if (windows != std::vector<std::string>{context.window.label})
        return fail("the permission grant must name the window main only");
    context.permission_window = windows.front();
    const json::Value* sets = reader.find("permissions");
    if (!sets) return fail("missing field `permissions`");
    ORVANE_TRY(permissions, json::read_list<PermissionSet>(*sets, read_permission_set));
    context.permissions = std::move(permissions);
    return success();
}

// Checks the hash table against the embedded files in two ways: it needs as many entries as there
// are scripts under /_app/, and each entry has to name an embedded file. With 12 scripts and 11
// hashes the build fails before any hash path is looked up.
Status check_assets(const ContextSources& sources, ApplicationContext& context) {
    if (!sources.assets || sources.assets->size() == 0) return fail("the embedded page has no files");
    if (!sources.assets->lookup("/index.html")) return fail("the embedded page has no readable /index.html");
    std::size_t scripts = 0;
    for (std::string_view path : sources.assets->paths())
        if (path.rfind("/_app/", 0) == 0 && path.size() > 3 && path.substr(path.size() - 3) == ".js") ++scripts;
    if (scripts != sources.script_hashes.size())
        return fail("the script hash table does not match the embedded scripts");
    for (const auto& hash : sources.script_hashes)
        if (!sources.assets->find(hash.path) || hash.hash.rfind("'sha256-", 0) != 0)
            return fail("the script hash table names a file that is not embedded: " + std::string(hash.path));
    // Only the pointer is kept, so the table has to outlive the context.
    context.assets = sources.assets;
    context.script_hashes.assign(sources.script_hashes.begin(), sources.script_hashes.end());
    return success();
}

// The first PNG icon, decoded and scaled to the window icon's size.
Status decode_window_icon(ApplicationContext& context) {
    auto png = context.assets->lookup("/favicon.png");
    if (!png) return fail("the embedded page has no /favicon.png for the window icon");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    // The chain stops at the first failure, so `error` is set at most once and stays null when
    // there is no loader. Closing is part of the test, since an incomplete image may be reported
    // only then.
    const bool written =
        loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    if (!written) {
        std::string cause = error ? error->message : "no PNG loader";
        if (error) g_error_free(error);
        if (loader) g_object_unref(loader);
        return fail("the window icon does not decode: " + cause);
    }
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    // FALSE means no colour is turned transparent; the call guarantees the four channels that the
    // row copy below counts on. The loader owns `image`, so only the two pixbufs made from it are
    // released separately.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(with_alpha, icon_side, icon_side, GDK_INTERP_HYPER);
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
    context.window_icon_rgba.clear();
    // Rows may be padded to a stride longer than 32 * 4 = 128 bytes, so each is copied by itself
    // and the padding is left out.
    for (int row = 0; row < icon_side; ++row)
        context.window_icon_rgba.append(reinterpret_cast<const char*>(pixels + row * stride), icon_side * 4);
    g_object_unref(scaled);
    g_object_unref(with_alpha);
    g_object_unref(loader);
    return success();
}

struct ThreadJob {
    const ContextSources* sources;
    Result<ApplicationContext> result = fail("not built");
};

// An exception that left a pthread start routine would end the process, so one derived from
// std::exception becomes a failed result with its text. The outcome travels in the job, not in the
// return value.
void* build_on_thread(void* data) {
    auto* job = static_cast<ThreadJob*>(data);
    try {
        job->result = build_context(*job->sources);
    } catch (const std::exception& error) {
        job->result = fail(error.what());
    }
    return nullptr;
}

}  // namespace

namespace {

// Case-sensitive, and anything but empty, `0` and `false` counts as set, so `no` and `False` do
// too.
bool is_true(std::string_view value) { return !value.empty() && value != "0" && value != "false"; }

std::string lowered(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, which a plain char may hold
    // for bytes above 127, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<HardwareAcceleration> requested_acceleration(std::string_view requested) {
    if (requested == "always") return HardwareAcceleration::always;
    if (requested == "never") return HardwareAcceleration::never;
    if (requested == "on-demand") return HardwareAcceleration::on_demand;
    return std::nullopt;
}

RenderingChoice unaccelerated(std::string reason) { return {HardwareAcceleration::never, std::move(reason)}; }

}  // namespace

// Applies the same two environment tests as choose_rendering but ignores `requested`, so a forced
// policy does not change the answer here.
bool software_gl_forced(const RenderingInputs& inputs) {
    return is_true(inputs.libgl_always_software) || is_software_renderer(inputs.gallium_driver);
}

// Looks for a substring of the lower-cased name, since drivers add details: `llvmpipe (LLVM 15.0,
// 256 bits)` matches `llvmpipe`. Entries in the list have to be lower case. An empty name matches
// nothing, so an unset variable does not count as software.
bool is_software_renderer(std::string_view gl_renderer) {
    const std::string name = lowered(gl_renderer);
    for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader",
                                      "lavapipe", "microsoft basic render"})
        if (name.find(software) != std::string::npos) return true;
    return false;
}

// The order sets the precedence: an explicit request, then the two environment variables, then the
// renderer's name. `on-demand` with an llvmpipe renderer therefore gives on_demand, and
// LIBGL_ALWAYS_SOFTWARE=1 without a request gives never even with a hardware renderer. The reason
// names the input that decided.
RenderingChoice choose_rendering(const RenderingInputs& inputs) {
    if (auto forced = requested_acceleration(inputs.requested))
        return {*forced, "ORVANE_HARDWARE_ACCELERATION=" + std::string(inputs.requested)};
    if (is_true(inputs.libgl_always_software)) return unaccelerated("LIBGL_ALWAYS_SOFTWARE is set");
    if (is_software_renderer(inputs.gallium_driver))
        return unaccelerated("GALLIUM_DRIVER=" + std::string(inputs.gallium_driver));
    if (is_software_renderer(inputs.gl_renderer)) return unaccelerated("software renderer " + inputs.gl_renderer);
    return {HardwareAcceleration::webkit_default,
            inputs.gl_renderer.empty() ? "no GL renderer named" : "renderer " + inputs.gl_renderer};
}

std::string_view acceleration_name(HardwareAcceleration acceleration) {
    switch (acceleration) {
        case HardwareAcceleration::always: return "always";
        case HardwareAcceleration::never: return "never";
        case HardwareAcceleration::on_demand: return "on-demand";
        case HardwareAcceleration::webkit_default: break;
    }
    return "WebKit's default";
}

bool ApplicationContext::grants(std::string_view command) const {
    for (const auto& set : permissions)
        for (const auto& granted : set.commands)
            if (granted == command) return true;
    return false;
}

bool ApplicationContext::opener_allows(std::string_view url) const {
    for (const auto& set : permissions)
        for (const auto& pattern : set.urls)
            if (matches_pattern(pattern, url)) return true;
    return false;
}

ContextSources embedded_sources() {
    return {embedded_text::app_config, embedded_text::permissions, &assets::embedded::table(),
            assets::embedded::script_hashes()};
}

Result<SemanticVersion> parse_version(std::string_view text) {
    SemanticVersion version;
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return fail("invalid version `" + std::string(text) + "`");
            ++at;
        }
        auto [next, error] = std::from_chars(at, end, *parts[i]);
        // from_chars takes no sign or leading space for an unsigned number and reports one too
        // large for it as an error. After a success `at` still points at the first digit, so it
        // can be read: `0` passes with one digit, `01` fails with two.
        if (error != std::errc() || (*at == '0' && next - at > 1))
            return fail("invalid version `" + std::string(text) + "`");
        at = next;
    }
    // Pre-release and build suffixes are allowed and not interpreted.
    if (at != end && *at != '-' && *at != '+') return fail("invalid version `" + std::string(text) + "`");
    return version;
}

Result<ApplicationContext> build_context(const ContextSources& sources) {
    ApplicationContext context;
    ORVANE_TRY_STATUS(read_app_config(sources.app_config, context));
    ORVANE_TRY_STATUS(read_permissions(sources.permissions, context));
    ORVANE_TRY_STATUS(check_assets(sources, context));
    ORVANE_TRY_STATUS(decode_window_icon(context));
    return context;
}

ContextOutcome build_context_on_own_thread(const ContextSources& sources) {
    ThreadJob job{&sources};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The pthread calls return their error number instead of setting errno, so `status` holds it
    // for the message; a refused stack size skips the creation and is reported the same way.
    int status = pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    if (status == 0) status = pthread_create(&thread, &attributes, build_on_thread, &job);
    pthread_attr_destroy(&attributes);
    if (status != 0)
        return {ContextOutcome::Kind::thread_failed,
                "unable to create thread with 8MiB stack: " + process::os_error_text(status),
                {}};
    // The job and the sources it points to are used by the thread until it ends, so this wait has
    // to come before any return. After it, job.result can be read without a lock.
    pthread_join(thread, nullptr);
    if (!job.result.ok())
        return {ContextOutcome::Kind::build_failed,
                "generated application context failed during creation: " + job.result.error(),
                {}};
    return {ContextOutcome::Kind::built, {}, std::move(job.result).value()};
}

}  // namespace orvane::shell
