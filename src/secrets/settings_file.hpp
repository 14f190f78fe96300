#pragma once
// The settings record across runs: its ordinary fields in
// `~/.config/orvane/dev-secrets.json`, its six secret fields in the keychain
// (the file keeps them as empty strings), and the agent's two webhook
// secrets taken from its subscription file on every load and save.
#include <filesystem>

#include "lib/result.hpp"
#include "secrets/keychain.hpp"
#include "secrets/provider_settings.hpp"

namespace orvane::secrets {

// HOME/.config/orvane/dev-secrets.json, or "HOME is not set".
Result<std::filesystem::path> provider_settings_path();

// Reads the file (the empty record when there is none), fills each empty
// secret field from the keychain and applies the agent's secrets. A secret
// still found in the file is kept and moves to the keychain at the next save.
Result<ProviderSettings> load_provider_settings(Keychain& keychain);
Result<ProviderSettings> load_provider_settings();

// Applies the agent's secrets, writes every secret field to the keychain
// (an empty one removes its item) and then replaces the file whole with the
// secret fields blanked. A failure before the final step leaves the file as
// it was.
Status save_provider_settings(Keychain& keychain, ProviderSettings settings);
Status save_provider_settings(ProviderSettings settings);

}  // namespace orvane::secrets
