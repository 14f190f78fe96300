#pragma once
// OpenAI live transcription: the capture streams over the realtime
// WebSocket, resampled to 24 kHz, with a commit every chunk interval while
// capture is on, and the transcript assembled from the provider's events.
#include <cstdint>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/capture.hpp"
#include "lib/app.hpp"
#include "lib/result.hpp"
#include "stt/live_session.hpp"
#include "stt/openai.hpp"

namespace orvane::stt::openai {

inline constexpr std::string_view kDefaultLiveModel = "gpt-realtime-whisper";
inline constexpr std::string_view kCommitMessage = R"({"type":"input_audio_buffer.commit"})";
inline constexpr std::uint32_t kCaptureRate = 16000;
inline constexpr std::uint32_t kSentRate = 24000;

// The configuration message, sent first: transcription only, 24 kHz PCM,
// no turn detection (this client commits).
std::string build_live_session_update_message(std::string_view model, const std::optional<std::string>& language,
                                              const std::optional<std::string>& delay);
std::string build_append_message(std::string_view pcm_24khz);

// Linear interpolation of 16-bit little-endian mono PCM.
Result<std::string> resample_pcm16_mono(std::string_view pcm, std::uint32_t source_rate, std::uint32_t target_rate);

// Each gives nothing when the message is not of its kind.
std::optional<std::string> parse_error_message(std::string_view message);
std::optional<std::string> parse_transcript_delta(std::string_view message);
std::optional<std::string> parse_transcript_segment(std::string_view message);
std::optional<std::string> parse_completed_transcript(std::string_view message);
std::optional<std::string> parse_event_item_id(std::string_view message);

// Errors about the provider's input buffer (a commit of too little audio)
// do not end the transcription.
bool is_recoverable_audio_buffer_error(std::string_view error);

// Appends `piece`, with one space first when `target` does not already end
// in white space.
void append_partial_text(std::string& target, std::string_view piece);

// The transcript of a live session, assembled per conversation item in the
// order the items were first heard of. An event without an item id becomes
// a part of its own. The joined text is kept up to date as parts change:
// an event for the newest item, the usual case, costs a copy of the text
// before it and the work on its own part, not a join of every part.
class TranscriptParts {
public:
    void push_delta(const std::optional<std::string>& item_id, std::string_view text);
    void push_segment(const std::optional<std::string>& item_id, std::string_view text);
    void complete(const std::optional<std::string>& item_id, std::string_view text);
    const std::string& combined() const { return combined_; }
    // The bytes of every part and its key: what the session holds for the
    // transcript, blank parts included.
    std::size_t held_bytes() const { return held_bytes_; }

private:
    std::string key_for(const std::optional<std::string>& item_id);
    // The part of that key, created (and put last in the order) when new.
    std::string& part_of(const std::string& key);
    void set_part(const std::string& key, std::string text);
    void rejoin_after_change_of(const std::string& key);

    std::vector<std::string> order_;
    std::unordered_map<std::string, std::string> parts_;
    std::uint64_t keyless_events_ = 0;
    std::size_t held_bytes_ = 0;
    // The joined text of every part but the last in the order, and of all.
    std::string before_last_;
    std::string combined_;
};

// `chunk_ms` clamped to 1000..3000, 2000 when absent.
std::uint64_t live_chunk_duration_ms(std::optional<std::uint64_t> chunk_ms);

// The live transcription; `base` is the OpenAI API base URL (http or https).
boost::asio::awaitable<Result<OpenAiTranscriptResult>> transcribe_capture_stream(AppHandle& app,
                                                                                 audio::AudioRuntimeState& state,
                                                                                 OpenAiRealtimeSttRequest request,
                                                                                 std::string base,
                                                                                 LiveTimings timings = {});

// The command body: the key test and the request line, then the stream.
boost::asio::awaitable<Result<OpenAiTranscriptResult>> transcribe_live_audio(AppHandle& app,
                                                                             audio::AudioRuntimeState& state,
                                                                             OpenAiRealtimeSttRequest request,
                                                                             std::string base,
                                                                             LiveTimings timings = {});

}  // namespace orvane::stt::openai
