/*
 * Sends provider requests and shapes their answers. call_provider sends, then reads the whole
 * body, with separate wording for the failure of each step; call_speech sets the limits of a
 * speech call on the request, goes through call_provider and reduces the answer to a TtsResponse.
 * Neither treats an HTTP error status as a failure, so the caller has to look at the status
 * itself.
 */
#include "tts/provider_http.hpp"

#include "lib/log.hpp"
#include "lib/text.hpp"

namespace orvane::tts {

std::string choose_content_type(const net::Headers& headers, std::string_view fallback) {
    const auto value = net::find_header(headers, "Content-Type");
    if (!value) return std::string(fallback);
    // One byte outside the range, such as a line feed or 0xC3, drops the whole value rather than
    // cutting it. An empty value has no byte to refuse and is returned empty.
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::string(fallback);
    return std::string(*value);
}

std::string body_preview(std::string_view body, std::size_t characters) {
    // Decoded before it is cut, so the limit counts characters and not bytes, and a multi-byte
    // character is not split at the end.
    return text::first_scalars(text::decode_utf8_lossy(body), characters);
}

bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

boost::asio::awaitable<Result<net::HttpResponse>> call_provider(net::HttpRequest request, CallWording wording) {
    auto pending = co_await net::send(std::move(request));
    if (!pending.ok()) co_return fail(wording.call_failed + ": " + pending.error());
    auto body = co_await pending->read_body();
    if (!body.ok()) co_return fail(wording.read_failed + ": " + body.error());
    log::hop("provider body read");
    net::HttpResponse response;
    response.status = pending->status();
    response.reason = pending->reason();
    response.headers = pending->headers();
    response.body = std::move(body).value();
    co_return response;
}

Status check_speech_request(std::string_view provider, std::string_view api_key, std::string_view voice_id,
                            std::string_view text) {
    const std::string name(provider);
    if (text::is_blank(api_key)) return fail(name + " API key cannot be empty");
    if (text::is_blank(voice_id)) return fail(name + " voice_id cannot be empty");
    if (text::is_blank(text)) return fail(name + " text cannot be empty");
    return success();
}

boost::asio::awaitable<Result<TtsResponse>> call_speech(net::HttpRequest request, std::string provider,
                                                        std::string fallback_content_type, net::CallBounds bounds) {
    // Copied before the request is moved away, because the answer reports the URL that was called.
    std::string url = request.url;
    // Replaces whatever body limit the caller's request carried.
    request.max_body_bytes = net::speech_audio_body_limit;
    request.bound_by(bounds);
    request.peer = provider;
    CallWording wording{"failed to call " + provider + " TTS", "failed to read " + provider + " TTS response"};
    ORVANE_CO_TRY(response, co_await call_provider(std::move(request), std::move(wording)));
    // Must come before the body is moved into the answer below; afterwards there would be no
    // content left to judge.
    const auto kind = net::answer_kind(response.header("Content-Type"), response.body);
    std::optional<std::string> location;
    // Copied into a string of its own, so that the answer does not depend on the headers of
    // response, which ends with this coroutine.
    if (const auto found = response.header("Location")) location.emplace(*found);
    co_return TtsResponse{std::move(url),
                          response.status,
                          choose_content_type(response.headers, fallback_content_type),
                          std::move(response.body),
                          kind,
                          std::move(location)};
}

}  // namespace orvane::tts
