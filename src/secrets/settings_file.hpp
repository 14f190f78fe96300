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

// Applies the agent's secrets, writes the new file beside the old one,
// writes every secret field to the keychain (an empty one removes its item)
// and then puts the new file in the old one's place, secret fields blanked.
// Any failure leaves the file as it was. A keychain failure keeps the items
// written before it; a file that cannot take its place has the keychain put
// back as the save found it. Loads and saves of this process take turns.
Status save_provider_settings(Keychain& keychain, ProviderSettings settings);
Status save_provider_settings(ProviderSettings settings);

}  // namespace orvane::secrets
