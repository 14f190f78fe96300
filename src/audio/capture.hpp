#pragma once
// The capture pipeline: the input stream, the pre-roll and capture buffers,
// the chunk broadcast and the latest level, and the operations of the
// microphone commands and of the services other modules use.
//
// Locks, outermost first: the state lock; then at most one of the capture,
// pre-roll and level locks; the broadcast's own mutex is innermost (taken
// inside the capture lock by the callback and by snapshot_and_subscribe, so a
// chunk is either in a snapshot or delivered to the subscription, never both
// and never neither). The device callback never takes the state lock. The
// PortAudio lock of the backend comes after the state lock, and nothing
// holding it takes the state lock. No stream is ever closed under the state
// lock: closing waits on the sound server, so every stream let go of is
// closed on a thread of its own, and a stop waits for it only up to the
// sound server's bound, holding nothing the capture commands take.
//
// A stream the page started is watched, on a thread of the state's own,
// until the page stops it: a stream that ends by itself (its sound server
// went away) is dropped, and the default input is opened anew once there is
// one again; until then, and while a stream hands over nothing, the status
// says `listening` false and the level reads silence.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend.hpp"
#include "audio/broadcast.hpp"
#include "audio/sample_ring.hpp"
#include "lib/app.hpp"
#include "lib/guarded.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::audio {

inline constexpr std::size_t kCaptureLimit = 1'920'000;  // 120 s
inline constexpr std::size_t kPreRollLimit = 8'000;  // 0.5 s

using SharedRing = std::shared_ptr<Guarded<SampleRing>>;

// What a stream tells of itself through its callbacks, without a lock.
struct StreamHealth {
    explicit StreamHealth(Clock::time_point created) : last_buffer(created.time_since_epoch().count()) {}
    std::atomic<bool> ended{false};  // it stopped without being asked to
    std::atomic<Clock::rep> last_buffer;  // when the latest buffer came (or the stream was made)
    std::optional<std::uint32_t> server;  // the sound server instance it was opened on, set before it is shared
};

struct AudioRuntimeInner {
    std::unique_ptr<InputStream> stream;
    std::shared_ptr<StreamHealth> health;  // the stream's, while there is one
    SharedRing captured;
    SharedRing pre_roll;
    std::shared_ptr<std::atomic<bool>> capture_enabled;
    std::shared_ptr<ChunkBroadcast> chunk_tx;
    std::shared_ptr<Guarded<float>> recent_rms;
    // From a start_listening that succeeded to stop_listening: an input
    // stream is meant to run, and the watcher keeps one open.
    bool keep_listening = false;
    bool push_to_talk_down = false;
    // Counts the starts and stops, so a stream the watcher opened meanwhile
    // is not stored over the page's own.
    std::uint64_t generation = 0;
    AppHandle* app = nullptr;  // the handle of the last start, for the watcher's streams
};

// How the stream watcher looks at the stream and retries.
struct StreamWatchTimings {
    // A microphone hands over a buffer every 20 ms or so, and a sound
    // server's generated source in bursts up to 2 s apart; an input that has
    // handed none this long delivers nothing.
    std::chrono::milliseconds stall_bound{3000};
    std::chrono::milliseconds check_interval{250};
    // Reopening is tried after check_interval, then after twice as long each
    // time, up to this.
    std::chrono::milliseconds retry_limit{8000};
    // How long a stop waits for a stream that delivered to close: closing
    // waits on the sound server, which a stopped one never answers.
    std::chrono::milliseconds close_bound{kSoundServerDeadline};
};

class AudioRuntimeState {
public:
    explicit AudioRuntimeState(std::shared_ptr<InputBackend> backend = system_backend(),
                               StreamWatchTimings timings = {});
    // Ends the watcher, stops the stream, then ends the broadcast for every
    // subscription.
    ~AudioRuntimeState();
    AudioRuntimeState(const AudioRuntimeState&) = delete;
    AudioRuntimeState& operator=(const AudioRuntimeState&) = delete;

    Guarded<AudioRuntimeInner>& inner() { return inner_; }
    InputBackend& backend() { return *backend_; }
    const StreamWatchTimings& timings() const { return timings_; }

private:
    void watch(std::stop_token stop);
    void watch_once();
    bool lost_its_server(const StreamHealth& stalled);
    void reopen(std::uint64_t generation, AppHandle& app);

    std::shared_ptr<InputBackend> backend_;
    StreamWatchTimings timings_;
    std::shared_ptr<ChunkBroadcast> chunks_;  // closed when the state goes
    Guarded<AudioRuntimeInner> inner_;
    // The watcher's own: touched only by its thread.
    bool loss_reported_ = false;
    Clock::time_point next_attempt_{};
    std::chrono::milliseconds retry_wait_{};
    std::string last_failure_;
    std::jthread watcher_;  // last: it starts once everything above is there
};

struct AudioStatus {
    bool listening = false;
    bool push_to_talk_down = false;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    std::size_t captured_samples = 0;
};
json::Json to_json(const AudioStatus& status);

// The six commands. `app` carries the level events of the stream.
Result<AudioStatus> start_listening(AudioRuntimeState& state, AppHandle& app);
Result<AudioStatus> stop_listening(AudioRuntimeState& state);
Result<AudioStatus> push_to_talk(AudioRuntimeState& state, bool down, std::optional<bool> seed_pre_roll);
Result<AudioStatus> clear_captured_audio(AudioRuntimeState& state);
// The capture as the JSON text of `CapturedAudio`, written straight into text.
Result<json::RawJson> get_captured_audio(AudioRuntimeState& state);
Result<float> get_recent_audio_level(AudioRuntimeState& state);
struct RecentLevel {
    float rms = 0.0f;
    // Capture is meant to run but no stream delivers: the sound server went
    // away or stalls, and the watcher is waiting to reopen the default input.
    bool microphone_lost = false;
};
Result<RecentLevel> read_recent_level(AudioRuntimeState& state);

// Buffer operations shared by the commands and the callback.
Status clear_capture(const SharedRing& captured);
std::size_t captured_len(const SharedRing& captured);  // 0 when the lock is poisoned
// Appends with the ring's own limit; a poisoned lock drops the samples.
void append_limited(const SharedRing& ring, std::span<const std::int16_t> samples);

// Writes samples as little-endian 16-bit bytes, oldest first.
void append_pcm_le_bytes(std::string& out, std::span<const std::int16_t> samples);
// A float as its shortest JSON number text.
std::string float_json(float value);

}  // namespace orvane::audio
