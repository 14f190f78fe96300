/*
 * Answers page requests for one URI scheme from the embedded asset table. register_asset_scheme
 * hands the table's address to WebKit, which passes it back to serve_embedded_asset with each
 * request; a path that does not resolve ends in a not-found error.
 */
#include "shell/scheme.hpp"

#include <string>

#include "lib/log.hpp"
#include "shell/bridge.hpp"

namespace orvane::shell {

namespace {

void serve_embedded_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& table = *static_cast<const assets::AssetTable*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (log::hop_trace_enabled()) log::hop(std::string("page request ") + (path ? path : ""));
    auto asset = assets::resolve(table, path ? path : "");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Type and size are taken before the bytes are moved out of the asset below.
    const std::string type(assets::content_type(asset->path, asset->bytes));
    const gsize size = asset->bytes.size();
    // GBytes uses this heap string without copying it, and its free function deletes the string
    // with the last reference, which may go after this handler has returned.
    auto* owned = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const assets::AssetTable& table) {
    const std::string scheme(scheme_name);
    // The final null is the destroy callback: WebKit does not free the table. The handler reads it
    // back as const, so the cast allows no writes.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_embedded_asset,
                                           const_cast<assets::AssetTable*>(&table), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace orvane::shell
