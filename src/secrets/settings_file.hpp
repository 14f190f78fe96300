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
// A save that was cut short (its process killed) is settled first: its
// values stand when its file took its place, else the values it found are
// put back; when that cannot be done the load fails saying so.
Result<ProviderSettings> load_provider_settings(Keychain& keychain);
Result<ProviderSettings> load_provider_settings();

// Applies the agent's secrets, writes the new file beside the old one,
// reads the six stored secrets, writes each one that changes (an empty one
// removes its item) and then puts the new file in the old one's place,
// secret fields blanked. Any failure leaves the file as it was and puts the
// keychain back as the save found it; a secret it could not read fails it
// before anything is written. Loads and saves of every process sharing the
// folder take turns on a lock file there, each waiting at most 10 s.
Status save_provider_settings(Keychain& keychain, ProviderSettings settings);
Status save_provider_settings(ProviderSettings settings);

}  // namespace orvane::secrets
