#include "audio/capture.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <charconv>
#include <cstring>
#include <span>

#include "audio/conversion.hpp"
#include "audio/module.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace orvane::audio {

namespace {

constexpr const char* kStateLockPoisoned = "audio runtime state lock poisoned";
constexpr auto kLevelEventInterval = std::chrono::milliseconds(16);

SharedRing make_ring(std::size_t capacity, const char* poisoned_text) {
    return std::make_shared<Guarded<SampleRing>>(poisoned_text, capacity);
}

// Everything the data callback of one stream owns. It holds its own
// references to the shared buffers and never touches the state object.
class StreamSink {
public:
    StreamSink(const AudioRuntimeInner& inner, std::shared_ptr<StreamHealth> health, AppHandle& app,
               const InputConfig& config, Clock::time_point created)
        : health_(std::move(health)),
          captured_(inner.captured),
          pre_roll_(inner.pre_roll),
          capture_enabled_(inner.capture_enabled),
          chunk_tx_(inner.chunk_tx),
          recent_rms_(inner.recent_rms),
          app_(app),
          sample_rate_(config.sample_rate),
          channels_(config.channels),
          last_level_emit_("audio level event lock poisoned",
                           LevelEmit{created - std::chrono::milliseconds(100), std::nullopt}) {
        // Room for device buffers of up to 38,400 frames, so ordinary
        // buffers never make the callback allocate.
        mono_.reserve(38400);
        chunk_.reserve(38400);
    }

    template <class Sample>
    void on_buffer(std::span<const Sample> samples, Clock::time_point now) {
        health_->last_buffer.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        const float level = buffer_level(samples);
        update_recent_rms(level);
        emit_level(level, now);
        const bool capture_on = capture_enabled_->load(std::memory_order_relaxed);
        convert_buffer(samples, channels_, sample_rate_, mono_, chunk_);
        append_limited(pre_roll_, chunk_);
        if (capture_on) broadcast_and_capture();
    }

private:
    void update_recent_rms(float level) {
        auto guard = recent_rms_->lock();
        if (guard.ok()) *guard.value() = level;
    }

    void emit_level(float level, Clock::time_point now) {
        {
            auto guard = last_level_emit_.lock();
            if (!guard.ok()) return;
            LevelEmit& last = *guard.value();
            if (now - last.at < kLevelEventInterval) return;
            // A level the page already has tells it nothing: a silent or muted
            // microphone then costs the window no event at all (the page's
            // poll still reads the level).
            if (last.level == level) return;
            last = {now, level};
        }
        // Only queues: the stream can be stopped while this runs.
        app_.emit_raw("audio.level", "{\"rms\":" + float_json(level) + "}");
    }

    void broadcast_and_capture() {
        // The chunk reaches subscribers first and the capture buffer second,
        // both under the capture lock, so snapshot_and_subscribe never falls
        // between the two.
        auto guard = captured_->lock();
        chunk_tx_->send(chunk_);
        if (guard.ok()) guard.value()->append(chunk_);
    }

    std::shared_ptr<StreamHealth> health_;
    SharedRing captured_;
    SharedRing pre_roll_;
    std::shared_ptr<std::atomic<bool>> capture_enabled_;
    std::shared_ptr<ChunkBroadcast> chunk_tx_;
    std::shared_ptr<Guarded<float>> recent_rms_;
    AppHandle& app_;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
    struct LevelEmit {
        Clock::time_point at;
        std::optional<float> level;  // none before the stream's first event
    };
    Guarded<LevelEmit> last_level_emit_;
    std::vector<std::int16_t> mono_;
    std::vector<std::int16_t> chunk_;
};

DataCallback data_callback_for(SampleFormat format, std::shared_ptr<StreamSink> sink) {
    switch (format) {
        case SampleFormat::i16:
            return [sink](const void* data, std::size_t count, Clock::time_point now) {
                sink->on_buffer(std::span(static_cast<const std::int16_t*>(data), data ? count : 0), now);
            };
        case SampleFormat::u16:
            return [sink](const void* data, std::size_t count, Clock::time_point now) {
                sink->on_buffer(std::span(static_cast<const std::uint16_t*>(data), data ? count : 0), now);
            };
        case SampleFormat::f32:
            return [sink](const void* data, std::size_t count, Clock::time_point now) {
                sink->on_buffer(std::span(static_cast<const float*>(data), data ? count : 0), now);
            };
        default: return nullptr;
    }
}

void log_stream_start(const std::string& name, const InputConfig& config) {
    log::line("audio: starting input stream device=" + text::debug_string(name) +
              " sample_rate=" + std::to_string(config.sample_rate) + " channels=" + std::to_string(config.channels) +
              " sample_format=" + config.format_name);
}

// One short hold of the state lock per shared reference.
template <class Field>
Result<Field> take_shared(AudioRuntimeState& state, Field AudioRuntimeInner::*field) {
    auto guard = state.inner().lock();
    if (!guard.ok()) return fail(kStateLockPoisoned);
    return (*guard.value()).*field;
}

Result<AudioRuntimeInner> shared_references(AudioRuntimeState& state) {
    AudioRuntimeInner refs;
    ORVANE_TRY(captured, take_shared(state, &AudioRuntimeInner::captured));
    ORVANE_TRY(pre_roll, take_shared(state, &AudioRuntimeInner::pre_roll));
    ORVANE_TRY(enabled, take_shared(state, &AudioRuntimeInner::capture_enabled));
    ORVANE_TRY(chunks, take_shared(state, &AudioRuntimeInner::chunk_tx));
    ORVANE_TRY(rms, take_shared(state, &AudioRuntimeInner::recent_rms));
    refs.captured = std::move(captured);
    refs.pre_roll = std::move(pre_roll);
    refs.capture_enabled = std::move(enabled);
    refs.chunk_tx = std::move(chunks);
    refs.recent_rms = std::move(rms);
    return refs;
}

Result<std::vector<std::int16_t>> copy_ring(const SharedRing& ring) {
    ORVANE_TRY(guard, ring->lock());
    return guard->to_vector();
}

struct OpenedStream {
    std::unique_ptr<InputStream> stream;
    std::shared_ptr<StreamHealth> health;
    InputConfig config;
};

// Opens and starts the default input as it is now, outside the state lock.
Result<OpenedStream> open_default_input(AudioRuntimeState& state, AppHandle& app) {
    auto found = state.backend().default_input_device();
    if (!found.ok() && found.error_kind() == FailureKind::not_found)
        return fail(found.error() + ": no default input device found");
    // Not "none found": there may well be one, only it could not be asked for.
    if (!found.ok()) return fail("failed to open the default input device: " + found.error());
    std::unique_ptr<InputDevice> device = std::move(found).value();
    if (!device) return fail("no default input device found");
    auto config = device->default_input_config();
    if (!config.ok()) return fail("failed to read default input config: " + config.error());
    auto name = device->name();
    log_stream_start(name.ok() ? name.value() : "unknown input device", config.value());
    const Clock::time_point created = state.backend().now();
    ORVANE_TRY(refs, shared_references(state));
    auto health = std::make_shared<StreamHealth>(created);
    if (auto server = state.backend().sound_server_instance(); server.ok()) health->server = server.value();
    auto sink = std::make_shared<StreamSink>(refs, health, app, config.value(), created);
    DataCallback on_data = data_callback_for(config->format, sink);
    if (!on_data) return fail("unsupported input sample format: " + config->format_name);
    // The library reports an error only for a stream that has ended.
    auto on_error = [health](const std::string& cause) {
        health->ended.store(true);
        log::line("audio input stream error: " + cause);
    };
    auto built = device->build_input_stream(config.value(), std::move(on_data), std::move(on_error));
    if (!built.ok()) return fail("failed to build input stream: " + built.error());
    std::unique_ptr<InputStream> stream = std::move(built).value();
    auto played = stream->play();
    if (!played.ok()) return fail("failed to start input stream: " + played.error());
    return OpenedStream{std::move(stream), std::move(health), config.value()};
}

// Whether the stream hands over audio: there is one, it has not ended, and
// its latest buffer is recent.
bool stream_delivers(const AudioRuntimeInner& inner, Clock::time_point now, std::chrono::milliseconds stall_bound) {
    if (!inner.stream || !inner.health || inner.health->ended.load()) return false;
    const Clock::time_point last(Clock::duration(inner.health->last_buffer.load(std::memory_order_relaxed)));
    return now - last <= stall_bound;
}

bool listening_now(AudioRuntimeState& state, const AudioRuntimeInner& inner) {
    return inner.keep_listening && stream_delivers(inner, state.backend().now(), state.timings().stall_bound);
}

// Stores `next` in place of the stream there was, which is handed back, to
// be closed once the state lock is released.
std::unique_ptr<InputStream> let_go_of_stream(AudioRuntimeInner& inner, std::unique_ptr<InputStream> next,
                                              std::shared_ptr<StreamHealth> next_health) {
    inner.health = std::move(next_health);
    return std::exchange(inner.stream, std::move(next));
}

// A stream whose sound server died or stopped under it may take for ever to
// close (ALSA's PulseAudio plugin waits on the server): each is closed on a
// thread of its own, and the caller waits for it up to `bound`. Whether it
// closed by then.
bool close_apart(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound = {}) {
    return close_stream_apart(std::move(stream), bound);
}

// Waits for the stream a command let go of, so what follows (the next start,
// a press) never meets it still running, but never past the sound server's
// bound.
void close_let_go(AudioRuntimeState& state, std::unique_ptr<InputStream> old) {
    if (!old) return;
    const auto bound = state.timings().close_bound;
    if (!state.backend().close_stream(std::move(old), bound))
        log::line("audio: the input stream did not close within " + text::seconds_text(bound) +
                  " s; it goes on closing apart");
}

// A stream that ended leaves the state before anything opens another, so
// PortAudio is free to look at the devices anew; it is closed apart.
Status release_ended_stream(AudioRuntimeState& state) {
    std::unique_ptr<InputStream> ended;
    {
        ORVANE_TRY(guard, state.inner().lock());
        if (guard->stream && guard->health && guard->health->ended.load()) {
            ended = std::move(guard->stream);
            guard->health.reset();
        }
    }
    close_apart(std::move(ended));
    return success();
}

}  // namespace

bool close_stream_apart(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound) {
    if (!stream) return true;
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::thread([stream = std::move(stream), closed]() mutable {
        stream.reset();
        closed->set_value();
    }).detach();
    return bound.count() > 0 && done.wait_for(bound) == std::future_status::ready;
}

bool InputBackend::close_stream(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound) {
    return close_stream_apart(std::move(stream), bound);
}

AudioRuntimeState::AudioRuntimeState(std::shared_ptr<InputBackend> backend, StreamWatchTimings timings)
    : backend_(std::move(backend)),
      timings_(timings),
      chunks_(std::make_shared<ChunkBroadcast>()),
      inner_(kStateLockPoisoned),
      retry_wait_(timings.check_interval) {
    {
        auto guard = inner_.lock();
        AudioRuntimeInner& inner = *guard.value();
        inner.captured = make_ring(kCaptureLimit, "audio capture lock poisoned");
        inner.pre_roll = make_ring(kPreRollLimit, "audio pre-capture lock poisoned");
        inner.capture_enabled = std::make_shared<std::atomic<bool>>(false);
        inner.chunk_tx = chunks_;
        inner.recent_rms = std::make_shared<Guarded<float>>("audio level lock poisoned", 0.0f);
    }
    watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
}

AudioRuntimeState::~AudioRuntimeState() {
    watcher_.request_stop();
    watcher_.join();
    std::unique_ptr<InputStream> last;
    if (auto guard = inner_.try_lock()) last = std::move((*guard)->stream);
    // The process may be ending on a stopped sound server: it does not wait
    // for it longer than a stop would.
    close_apart(std::move(last), timings_.close_bound);
    chunks_->close();
}

void AudioRuntimeState::watch(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait_for(lock, stop, timings_.check_interval, [] { return false; });
        if (stop.stop_requested()) return;
        watch_once();
    }
}

// One look at the stream the page wants: a loss is told once (the level
// drops to silence, with an event, as a silent microphone's would); a stream
// that ended, or that stalls while its sound server is gone, is dropped; and
// a missing one is reopened, with growing pauses between attempts that fail.
void AudioRuntimeState::watch_once() {
    std::unique_ptr<InputStream> dropped;
    std::shared_ptr<StreamHealth> stalled;
    std::uint64_t generation = 0;
    AppHandle* app = nullptr;
    {
        auto guard = inner_.lock();
        if (!guard.ok()) return;
        AudioRuntimeInner& inner = *guard.value();
        if (!inner.keep_listening) {
            loss_reported_ = false;
            return;
        }
        if (listening_now(*this, inner)) {
            loss_reported_ = false;
            retry_wait_ = timings_.check_interval;
            return;
        }
        if (!loss_reported_) {
            loss_reported_ = true;
            if (auto level = inner.recent_rms->lock(); level.ok()) *level.value() = 0.0f;
            if (inner.app) inner.app->emit_raw("audio.level", "{\"rms\":0}");
        }
        if (inner.stream && inner.health && inner.health->ended.load()) {
            dropped = std::move(inner.stream);
            inner.health.reset();
        }
        if (inner.stream) stalled = inner.health;
        generation = inner.generation;
        app = inner.app;
    }
    close_apart(std::move(dropped));
    // A stream that only stalls is kept while its server is the one it was
    // opened on: it goes on by itself when its source does (a server that
    // was stopped and continued, a source with nothing to give yet).
    if (stalled) {
        if (!lost_its_server(*stalled)) return;
        auto guard = inner_.lock();
        if (!guard.ok() || guard.value()->health != stalled) return;
        dropped = std::move(guard.value()->stream);
        guard.value()->health.reset();
        log::line("audio input stream error: the sound server the input stream was opened on is gone");
    }
    close_apart(std::move(dropped));
    if (app) reopen(generation, *app);
}

bool AudioRuntimeState::lost_its_server(const StreamHealth& stalled) {
    auto now = backend_->sound_server_instance();
    // A server that does not answer may still be the stream's, only stopped.
    return now.ok() && now.value() != stalled.server;
}

void AudioRuntimeState::reopen(std::uint64_t generation, AppHandle& app) {
    const Clock::time_point now = Clock::now();
    if (now < next_attempt_) return;
    auto opened = open_default_input(*this, app);
    if (!opened.ok()) {
        if (opened.error() != last_failure_) log::line("audio: reopening the default input failed: " + opened.error());
        last_failure_ = opened.error();
        next_attempt_ = now + retry_wait_;
        retry_wait_ = std::min(retry_wait_ * 2, timings_.retry_limit);
        return;
    }
    last_failure_.clear();
    std::unique_ptr<InputStream> unwanted = std::move(opened->stream);
    {
        auto guard = inner_.lock();
        if (!guard.ok()) {
            close_apart(std::move(unwanted));
            return;
        }
        AudioRuntimeInner& inner = *guard.value();
        // The page started or stopped meanwhile: its wish stands, and the new
        // stream stops (apart, after the lock).
        if (inner.generation == generation && inner.keep_listening && !inner.stream) {
            inner.stream = std::move(unwanted);
            inner.health = std::move(opened->health);
            retry_wait_ = timings_.check_interval;
        }
    }
    close_apart(std::move(unwanted));
}

json::Json to_json(const AudioStatus& status) {
    json::Json out;
    out["listening"] = status.listening;
    out["pushToTalkDown"] = status.push_to_talk_down;
    out["sampleRate"] = json::or_null(status.sample_rate);
    out["channels"] = json::or_null(status.channels);
    out["capturedSamples"] = status.captured_samples;
    return out;
}

Status clear_capture(const SharedRing& captured) {
    ORVANE_TRY(guard, captured->lock());
    guard->clear();
    return success();
}

std::size_t captured_len(const SharedRing& captured) {
    auto guard = captured->lock();
    return guard.ok() ? guard.value()->size() : 0;
}

void append_limited(const SharedRing& ring, std::span<const std::int16_t> samples) {
    auto guard = ring->lock();
    if (guard.ok()) guard.value()->append(samples);
}

void append_pcm_le_bytes(std::string& out, std::span<const std::int16_t> samples) {
    const std::size_t start = out.size();
    out.resize(start + samples.size() * 2);
    char* bytes = out.data() + start;
    for (const std::int16_t sample : samples) {
        const auto value = static_cast<std::uint16_t>(sample);
        *bytes++ = static_cast<char>(value & 0xff);
        *bytes++ = static_cast<char>(value >> 8);
    }
}

std::string float_json(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

Result<AudioStatus> start_listening(AudioRuntimeState& state, AppHandle& app) {
    ORVANE_TRY_STATUS(release_ended_stream(state));
    ORVANE_TRY(opened, open_default_input(state, app));
    std::unique_ptr<InputStream> previous;
    AudioStatus status;
    {
        auto guard = state.inner().lock();
        if (!guard.ok()) {
            close_apart(std::move(opened.stream));
            return fail(kStateLockPoisoned);
        }
        AudioRuntimeInner& inner = *guard.value();
        // The previous stream stops after the new one has started.
        previous = let_go_of_stream(inner, std::move(opened.stream), std::move(opened.health));
        inner.keep_listening = true;
        ++inner.generation;
        inner.app = &app;
        status = AudioStatus{true, inner.push_to_talk_down, opened.config.sample_rate, opened.config.channels,
                             captured_len(inner.captured)};
    }
    close_let_go(state, std::move(previous));
    return status;
}

Result<AudioStatus> stop_listening(AudioRuntimeState& state) {
    std::unique_ptr<InputStream> stopped;
    AudioStatus status;
    {
        ORVANE_TRY(guard, state.inner().lock());
        AudioRuntimeInner& inner = *guard;
        stopped = let_go_of_stream(inner, nullptr, nullptr);
        inner.keep_listening = false;
        ++inner.generation;
        inner.push_to_talk_down = false;
    }
    // What the stream hands over until it is closed is still captured, as
    // when it closed under the lock: the capture holds on to its last words.
    close_let_go(state, std::move(stopped));
    ORVANE_TRY(guard, state.inner().lock());
    AudioRuntimeInner& inner = *guard;
    // A press made meanwhile (on its own lane) keeps the capture on.
    if (!inner.push_to_talk_down) inner.capture_enabled->store(false, std::memory_order_relaxed);
    status = AudioStatus{false, inner.push_to_talk_down, std::nullopt, std::nullopt, captured_len(inner.captured)};
    return status;
}

Result<AudioStatus> push_to_talk(AudioRuntimeState& state, bool down, std::optional<bool> seed_pre_roll) {
    const bool seed = seed_pre_roll.value_or(false);
    ORVANE_TRY(guard, state.inner().lock());
    AudioRuntimeInner& inner = *guard;
    if (down && !inner.push_to_talk_down) {
        ORVANE_TRY_STATUS(clear_capture(inner.captured));
        if (seed) {
            ORVANE_TRY(pre_roll, copy_ring(inner.pre_roll));
            ORVANE_TRY(captured, inner.captured->lock());
            captured->append(pre_roll);
        }
    }
    inner.push_to_talk_down = down;
    inner.capture_enabled->store(down, std::memory_order_relaxed);
    log::line(std::string("audio: push_to_talk down=") + (down ? "true" : "false") + " seed_pre_roll=" +
              (seed ? "true" : "false") + " captured_samples=" + std::to_string(captured_len(inner.captured)));
    return AudioStatus{listening_now(state, inner), down, std::nullopt, std::nullopt, captured_len(inner.captured)};
}

Result<AudioStatus> clear_captured_audio(AudioRuntimeState& state) {
    ORVANE_TRY(guard, state.inner().lock());
    ORVANE_TRY_STATUS(clear_capture(guard->captured));
    return AudioStatus{listening_now(state, *guard), guard->push_to_talk_down, std::nullopt, std::nullopt, 0};
}

namespace {

// Every 16-bit sample's decimal text, made once: writing a full capture then
// costs one fixed-size copy a sample instead of a conversion whose length
// the processor cannot predict.
struct SampleText {
    char digits[7];
    std::uint8_t length;
};

const std::array<SampleText, 65536>& sample_texts() {
    static const auto table = [] {
        auto texts = std::make_unique<std::array<SampleText, 65536>>();
        for (int value = -32768; value <= 32767; ++value) {
            SampleText& entry = (*texts)[static_cast<std::uint16_t>(value)];
            entry = {};
            const auto written = std::to_chars(entry.digits, entry.digits + sizeof entry.digits, value);
            entry.length = static_cast<std::uint8_t>(written.ptr - entry.digits);
        }
        return texts;
    }();
    return *table;
}

}  // namespace

Result<json::RawJson> get_captured_audio(AudioRuntimeState& state) {
    std::vector<std::int16_t> samples;
    {
        ORVANE_TRY(guard, state.inner().lock());
        ORVANE_TRY(copy, copy_ring(guard->captured));
        samples = std::move(copy);
    }
    // Written outside every lock: the text is about seven times the size of
    // the samples.
    const auto& texts = sample_texts();
    json::RawJson out;
    std::string& text = out.text;
    constexpr std::string_view head = "{\"sampleRate\":16000,\"channels\":1,\"samples\":[";
    // Room for a whole table entry after the last sample, so every copy has
    // the same size.
    text.resize(head.size() + samples.size() * 7 + sizeof(SampleText) + 2);
    char* cursor = text.data();
    std::memcpy(cursor, head.data(), head.size());
    cursor += head.size();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i) *cursor++ = ',';
        const SampleText& entry = texts[static_cast<std::uint16_t>(samples[i])];
        std::memcpy(cursor, entry.digits, sizeof entry.digits);
        cursor += entry.length;
    }
    *cursor++ = ']';
    *cursor++ = '}';
    text.resize(static_cast<std::size_t>(cursor - text.data()));
    return out;
}

Result<RecentLevel> read_recent_level(AudioRuntimeState& state) {
    ORVANE_TRY(guard, state.inner().lock());
    ORVANE_TRY(level, guard->recent_rms->lock());
    // A lost microphone is silent, not stuck at its last buffer's level.
    if (guard->keep_listening && !listening_now(state, *guard)) return RecentLevel{0.0f, true};
    return RecentLevel{*level, false};
}

Result<float> get_recent_audio_level(AudioRuntimeState& state) {
    ORVANE_TRY(recent, read_recent_level(state));
    return recent.rms;
}

Result<std::string> captured_pcm_le_bytes(AudioRuntimeState& state) {
    ORVANE_TRY(guard, state.inner().lock());
    ORVANE_TRY(captured, guard->captured->lock());
    std::string bytes;
    bytes.reserve(captured->size() * 2);
    captured->for_each_run([&](std::span<const std::int16_t> run) { append_pcm_le_bytes(bytes, run); });
    return bytes;
}

Result<Subscription> subscribe_capture_chunks(AudioRuntimeState& state) {
    ORVANE_TRY(guard, state.inner().lock());
    return guard->chunk_tx->subscribe();
}

Result<bool> capture_is_enabled(AudioRuntimeState& state) {
    ORVANE_TRY(guard, state.inner().lock());
    return guard->capture_enabled->load(std::memory_order_relaxed);
}

Result<CaptureSnapshot> snapshot_and_subscribe(AudioRuntimeState& state) {
    ORVANE_TRY(guard, state.inner().lock());
    ORVANE_TRY(captured, guard->captured->lock());
    ORVANE_TRY(subscription, guard->chunk_tx->subscribe());
    std::string bytes;
    bytes.reserve(captured->size() * 2);
    captured->for_each_run([&](std::span<const std::int16_t> run) { append_pcm_le_bytes(bytes, run); });
    return CaptureSnapshot{std::move(bytes), std::move(subscription)};
}

}  // namespace orvane::audio
