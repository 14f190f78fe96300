#pragma once
// What the text-to-speech and voice calls share: one request with its own
// wording for "no answer" and "unreadable body", the content-type choice, the
// body excerpt of error texts, and the checks and call of a speech request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/result.hpp"
#include "net/answer_kind.hpp"
#include "net/http_client.hpp"

namespace orvane::tts {

struct TtsResponse {
    std::string url;
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;
    net::AnswerKind kind = net::AnswerKind::other;  // anything but other is not audio
    std::optional<std::string> location{};  // where a redirect points; it is never followed
};

// A provider starts a speech answer within a few seconds even for a long
// reply, so 20 s of silence means it hangs or the path is gone; the body of
// a long reply (Cartesia's 44.1 kHz float WAV is 10 MB a minute) takes tens
// of seconds on a slow link, so the whole call gets 2 min.
inline constexpr net::CallBounds speech_bounds{std::chrono::seconds(20), std::chrono::seconds(120)};
// A voice lookup answers a little JSON, in well under a second on a good day.
inline constexpr net::CallBounds lookup_bounds{std::chrono::seconds(15), std::chrono::seconds(30)};

// The answer's first Content-Type, whole, when every byte is visible ASCII or
// a tab; otherwise the provider's default.
std::string choose_content_type(const net::Headers& headers, std::string_view fallback);

// The first 500 characters of the body decoded leniently.
std::string body_preview(std::string_view body, std::size_t characters = 500);

bool is_success_status(std::uint16_t status);

struct CallWording {
    std::string call_failed;  // "failed to call ElevenLabs TTS"
    std::string read_failed;  // "failed to read ElevenLabs TTS response"
};

// Sends the request and reads the whole body, whatever the status.
boost::asio::awaitable<Result<net::HttpResponse>> call_provider(net::HttpRequest request, CallWording wording);

// "<provider> API key cannot be empty", then the same for voice_id and text.
Status check_speech_request(std::string_view provider, std::string_view api_key, std::string_view voice_id,
                            std::string_view text);

// One speech call to `provider` within `bounds`, answered whatever its
// status; the answer's content type, or `fallback_content_type` when it
// names none usable.
boost::asio::awaitable<Result<TtsResponse>> call_speech(net::HttpRequest request, std::string provider,
                                                        std::string fallback_content_type,
                                                        net::CallBounds bounds = speech_bounds);

}  // namespace orvane::tts
