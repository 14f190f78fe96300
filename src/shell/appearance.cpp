/*
 * Mirrors the desktop portal's colour scheme into GTK's dark preference through a chain of
 * asynchronous D-Bus calls. Once the proxy exists, one read fetches the current value and a signal
 * handler takes later changes; both paths end in the same setter. A failed step ends its path
 * quietly and leaves GTK's preference untouched.
 */
#include "shell/appearance.hpp"

#include <cstring>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace orvane::shell {

namespace {

constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";

// 1 is "prefer dark", 2 "prefer light", 0 no preference.
void apply_color_scheme(GVariant* value) {
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) value = g_variant_get_variant(value);
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
    // Only 1 turns the preference on: 2 and 0 both give false, so a switch from dark to no
    // preference clears it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", g_variant_get_uint32(value) == 1,
                 nullptr);
}

void on_setting_changed(GDBusProxy*, const char*, const char* signal, GVariant* parameters, gpointer) {
    // The proxy hands over its other signals here too, so the name is checked before the
    // parameters are unpacked as (ssv).
    if (std::strcmp(signal, "SettingChanged") != 0) return;
    const char* space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The two strings are borrowed from `parameters` and must not be freed; `value` is a new
    // reference, released below.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (std::strcmp(space, appearance_namespace) == 0 && std::strcmp(key, color_scheme_key) == 0)
        apply_color_scheme(value);
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
    if (!reply) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply_color_scheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_proxy(GObject*, GAsyncResult* result, gpointer) {
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
    if (!proxy) return;
    // The proxy lives as long as the application, to keep the signal.
    g_signal_connect(proxy, "g-signal", G_CALLBACK(on_setting_changed), nullptr);
    // Sent after the signal is connected, so a change made while the read is pending is not
    // missed.
    g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", appearance_namespace, color_scheme_key),
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_read, nullptr);
}

}  // namespace

void follow_desktop_color_scheme() {
    g_dbus_proxy_new_for_bus(
        G_BUS_TYPE_SESSION,
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START), nullptr,
        "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", nullptr,
        on_proxy, nullptr);
}

}  // namespace orvane::shell
