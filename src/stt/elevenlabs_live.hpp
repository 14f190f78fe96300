#pragma once
// ElevenLabs live transcription: a single-use token, the realtime WebSocket
// in manual-commit mode, the capture as 16 kHz PCM chunks, partial and
// committed transcripts as live events, one commit when capture ends.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audio/capture.hpp"
#include "lib/app.hpp"
#include "lib/result.hpp"
#include "net/websocket.hpp"
#include "stt/elevenlabs.hpp"
#include "stt/live_session.hpp"

namespace orvane::stt::elevenlabs {

inline constexpr std::string_view kDefaultRealtimeModel = "scribe_v2_realtime";

// POSTs for a token of the realtime endpoint; `base` is the API base URL.
boost::asio::awaitable<Result<std::string>> create_realtime_token(std::string base, std::string api_key,
                                                                  net::CallBounds bounds = realtime_token_bounds);

Result<std::string> build_realtime_url(std::string_view base, std::string_view model,
                                       const std::optional<std::string>& language_code, std::string_view token);

// One audio chunk message; with `commit` the provider transcribes what it has.
std::string build_chunk_message(std::string_view pcm, bool commit);

bool parse_realtime_session_started(std::string_view message);
std::optional<std::string> parse_realtime_error(std::string_view message);

// Joins the trimmed text onto the buffer with one separating space.
void append_partial_text(std::string& buffer, std::string_view text);

// A send error that means the provider has closed the connection.
bool is_elevenlabs_realtime_closed_error(std::string_view error);

// A close frame as log lines and errors show it: None, or Some(code=1000 reason="...").
std::string describe_close_frame(const net::WsClose& frame);

// The transcript of one live call, and what it may take from the provider.
struct RealtimeTranscript {
    // The committed segments, joined as they come.
    std::string committed;
    // The committed segments and, after a partial update, that partial text.
    std::string latest;
    TranscriptBudget budget{"ElevenLabs Realtime STT"};
};

// Handles one text message. True when a committed segment arrived while
// finalising; an error message fails. Events go to `app` when there is one.
Result<bool> handle_realtime_message(std::string_view message, AppHandle* app,
                                     const std::optional<std::string>& turn_id, RealtimeTranscript& transcript,
                                     bool finalising);

// The live transcription; `base` is the ElevenLabs API base URL.
boost::asio::awaitable<Result<ElevenLabsTranscriptResult>> transcribe_capture_stream(AppHandle& app,
                                                                                     audio::AudioRuntimeState& state,
                                                                                     ElevenLabsSttRequest request,
                                                                                     std::string base,
                                                                                     LiveTimings timings = {});

// The command body: the key test and the request line, then the stream.
boost::asio::awaitable<Result<ElevenLabsTranscriptResult>> transcribe_live_audio(AppHandle& app,
                                                                                 audio::AudioRuntimeState& state,
                                                                                 ElevenLabsSttRequest request,
                                                                                 std::string base,
                                                                                 LiveTimings timings = {});

}  // namespace orvane::stt::elevenlabs
