#pragma once
#include <webkit2/webkit2.h>

#include "assets/assets.hpp"

namespace orvane::shell {

// Serves the embedded page under the application's own scheme, which is
// registered as secure and CORS-enabled. `table` must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const assets::AssetTable& table);

}  // namespace orvane::shell
