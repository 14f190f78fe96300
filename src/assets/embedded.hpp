#pragma once
// Tables generated at build time by orvane-asset-pack. `embedded` is the
// page build; tests generate their own tables under other namespaces.
#include <span>

#include "assets/assets.hpp"

namespace orvane::assets::embedded {
const AssetTable& table();
std::span<const ScriptHash> script_hashes();
}  // namespace orvane::assets::embedded
