#pragma once
// The audio module: the microphone commands, the device lists and the system
// input volume, and the services through which other modules read the
// capture (16 kHz, mono, signed 16-bit samples).
#include <string>

#include "audio/broadcast.hpp"
#include "audio/capture.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/result.hpp"

namespace orvane::audio {

void manage_state(ManagedStates& states);
void register_commands(CommandRegistry& registry);

// --- Services (any thread; each takes the state lock for its own duration) ---

// The capture buffer as little-endian 16-bit PCM bytes, oldest first (empty
// when nothing is captured). Errors: "audio runtime state lock poisoned",
// "audio capture lock poisoned".
Result<std::string> captured_pcm_le_bytes(AudioRuntimeState& state);

// A new receiver of the chunks broadcast while capture is on, from this call
// on. It keeps up to 256 unread chunks; beyond that it loses the oldest and
// reports how many (ChunkMessage::Kind::lagged). Use try_receive() to poll
// or co_await async_receive() on the Asio executor of a coroutine.
Result<Subscription> subscribe_capture_chunks(AudioRuntimeState& state);

// Whether capture is on.
Result<bool> capture_is_enabled(AudioRuntimeState& state);

// The capture so far and a subscription taken in one step the device
// callback cannot fall between: every sample captured is either in
// `pcm_le_bytes` or in a later chunk of `subscription`, exactly once. Live
// transcriptions should use this instead of subscribing and reading apart.
struct CaptureSnapshot {
    std::string pcm_le_bytes;
    Subscription subscription;
};
Result<CaptureSnapshot> snapshot_and_subscribe(AudioRuntimeState& state);

}  // namespace orvane::audio
