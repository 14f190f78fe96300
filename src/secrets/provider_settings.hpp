#pragma once
// The user's settings record as the page and the settings file exchange it.
// The core is only its store: no defaults, ranges or trimming are applied
// here; every field's meaning and bounds belong to the page.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::secrets {

struct ProviderSettings {
    std::string deepgram_api_key;
    std::string openai_api_key;
    std::string cartesia_api_key;
    std::string cartesia_voice_id;
    std::string elevenlabs_api_key;
    std::string elevenlabs_voice_id;
    std::optional<std::string> hermes_base_url;
    std::string hermes_secret;
    std::string reply_secret;
    std::optional<std::string> realtime_stt_provider;
    std::optional<std::string> tts_provider;
    std::optional<std::string> elevenlabs_stt_input_mode;
    std::optional<std::string> openai_stt_input_mode;
    std::optional<std::string> deepgram_stt_input_mode;
    std::optional<std::string> conversation_locale;
    std::optional<std::string> theme_mode;
    std::optional<double> vad_start_level;
    std::optional<double> vad_stop_level;
    std::optional<double> microphone_input_volume;
    std::optional<double> tts_output_volume;
    std::optional<double> speech_end_delay_ms;
    std::optional<double> max_speech_length_ms;
    std::optional<double> speech_end_relative_level;
    std::optional<std::string> openai_realtime_delay;
    std::optional<double> openai_realtime_chunk_ms;
    std::optional<double> interrupt_start_level;
    std::optional<bool> show_speech_timeout_gauge;
    std::optional<bool> show_speech_end_countdown;
    std::optional<bool> pause_other_media_on_speech;
    std::optional<bool> send_non_speech_sounds_to_agent;
    std::optional<bool> echo_guard_enabled;
    std::optional<double> tts_playback_rate;

    bool operator==(const ProviderSettings&) const = default;
};

// One field: its JSON key and where it lives in the record. The table's order
// is the order in which the fields are written and the array form is read.
struct ProviderSettingsField {
    using Member = std::variant<std::string ProviderSettings::*, std::optional<std::string> ProviderSettings::*,
                                std::optional<double> ProviderSettings::*, std::optional<bool> ProviderSettings::*>;
    std::string_view key;
    Member member;
};

extern const std::array<ProviderSettingsField, 32> provider_settings_fields;

// The six fields whose values live in the keychain, in record order.
struct SecretField {
    std::string_view key;
    std::string ProviderSettings::*member;
};
extern const std::array<SecretField, 6> provider_secret_fields;

// Eight empty texts, every optional field absent.
ProviderSettings empty_provider_settings();

// Reads the record from a parsed value (an object, or an array of the 32
// values in field order). Object members are taken in the value's own order.
Result<ProviderSettings> read_provider_settings(const json::Value& value);
// Reads the record from JSON text, members in the order they stand; every
// message ends with the line and column of the fault.
Result<ProviderSettings> read_provider_settings_text(std::string_view text);

// All 32 members in field order, absent fields as null.
std::string write_provider_settings_compact(const ProviderSettings& settings);
// One member a line, two-space indent, no line feed after the closing brace.
std::string write_provider_settings_pretty(const ProviderSettings& settings);

}  // namespace orvane::secrets
