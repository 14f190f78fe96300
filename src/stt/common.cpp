/*
 * Turns audio samples and transcripts into the forms other code sends on: little-endian PCM, a WAV
 * image built in memory, and a JSON event. The bytes that pcm_le_bytes yields are in the layout
 * wrap_wav_16khz_mono expects. The wrapper checks only the length, so the caller must supply 16
 * kHz mono samples. Nothing is kept between calls.
 */
#include "stt/common.hpp"

namespace orvane::stt {

std::string pcm_le_bytes(std::span<const std::int16_t> samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through the unsigned type keeps the bit pattern: -2 becomes 0xFFFE and is written
        // as FE FF.
        const auto v = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<char>(v & 0xFF);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

Result<std::string> wrap_wav_16khz_mono(std::string_view pcm, std::string_view odd_length_text,
                                        std::string_view too_large_text) {
    // A sample is two bytes, so an odd length means one was cut.
    if (pcm.size() % 2 != 0) return fail(std::string(odd_length_text));
    // Checked in 64 bits: the RIFF size (n + 36) must fit its 32-bit field.
    const std::uint64_t n = pcm.size();
    if (n + 36 > 0xFFFFFFFFull) return fail(std::string(too_large_text));
    std::string out;
    out.reserve(44 + pcm.size());
    out.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 + n.
    put_u32(out, static_cast<std::uint32_t>(n + 36));
    out.append("WAVE");
    out.append("fmt ");
    put_u32(out, 16);
    put_u16(out, 1);  // integer PCM
    put_u16(out, 1);  // channels
    put_u32(out, 16000);  // samples per second
    // 16000 frames of 2 bytes; it must change along with either value.
    put_u32(out, 32000);  // bytes per second
    put_u16(out, 2);  // bytes per frame
    put_u16(out, 16);  // bits per sample
    out.append("data");
    put_u32(out, static_cast<std::uint32_t>(n));
    out.append(pcm);
    return out;
}

json::Json to_json(const TranscriptEvent& event) {
    return json::Json{{"turnId", json::or_null(event.turn_id)},
                      {"transcript", event.transcript},
                      {"delta", json::or_null(event.delta)},
                      {"isFinal", event.is_final}};
}

void emit_transcript_event(AppHandle& app, const TranscriptEvent& event) {
    const std::string payload = json::dump(to_json(event));
    app.emit_raw("stt.transcript", payload);
    app.emit_raw("stt-transcript", payload);
}

}  // namespace orvane::stt
