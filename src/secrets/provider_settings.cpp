/*
 * Turns a ProviderSettings record into JSON and back, driven by one table that pairs each key with
 * a member pointer. Reading has two ways in, a parsed value and raw text, and both feed a
 * SettingsBuilder, which finds the field, stores the value by the member's type and remembers
 * which fields it has seen. The text way works on parser events, so it can refuse duplicate keys
 * and give the position of a fault. Writing walks the same table in order.
 */
#include "secrets/provider_settings.hpp"

#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "secrets/json_text.hpp"

namespace orvane::secrets {

using S = ProviderSettings;

// An entry's index is also its position in the array form, its bit in SettingsBuilder::seen_ and
// its place in the output, so moving an entry changes what an array means. A new field needs an
// entry here and a larger size both here and in the header. A list shorter than the declared size
// still compiles and leaves entries with an empty key and a null member pointer.
const std::array<ProviderSettingsField, 32> provider_settings_fields = {{
    {"deepgramApiKey", &S::deepgram_api_key},
    {"openaiApiKey", &S::openai_api_key},
    {"cartesiaApiKey", &S::cartesia_api_key},
    {"cartesiaVoiceId", &S::cartesia_voice_id},
    {"elevenlabsApiKey", &S::elevenlabs_api_key},
    {"elevenlabsVoiceId", &S::elevenlabs_voice_id},
    {"hermesBaseUrl", &S::hermes_base_url},
    {"hermesSecret", &S::hermes_secret},
    {"replySecret", &S::reply_secret},
    {"realtimeSttProvider", &S::realtime_stt_provider},
    {"ttsProvider", &S::tts_provider},
    {"elevenlabsSttInputMode", &S::elevenlabs_stt_input_mode},
    {"openaiSttInputMode", &S::openai_stt_input_mode},
    {"deepgramSttInputMode", &S::deepgram_stt_input_mode},
    {"conversationLocale", &S::conversation_locale},
    {"themeMode", &S::theme_mode},
    {"vadStartLevel", &S::vad_start_level},
    {"vadStopLevel", &S::vad_stop_level},
    {"microphoneInputVolume", &S::microphone_input_volume},
    {"ttsOutputVolume", &S::tts_output_volume},
    {"speechEndDelayMs", &S::speech_end_delay_ms},
    {"maxSpeechLengthMs", &S::max_speech_length_ms},
    {"speechEndRelativeLevel", &S::speech_end_relative_level},
    {"openaiRealtimeDelay", &S::openai_realtime_delay},
    {"openaiRealtimeChunkMs", &S::openai_realtime_chunk_ms},
    {"interruptStartLevel", &S::interrupt_start_level},
    {"showSpeechTimeoutGauge", &S::show_speech_timeout_gauge},
    {"showSpeechEndCountdown", &S::show_speech_end_countdown},
    {"pauseOtherMediaOnSpeech", &S::pause_other_media_on_speech},
    {"sendNonSpeechSoundsToAgent", &S::send_non_speech_sounds_to_agent},
    {"echoGuardEnabled", &S::echo_guard_enabled},
    {"ttsPlaybackRate", &S::tts_playback_rate},
}};

// Each member here is a plain string, so a secret that is not set is an empty text, never null.
// The voice ids are left out although they sit beside the keys in the record.
const std::array<SecretField, 6> provider_secret_fields = {{
    {"deepgramApiKey", &S::deepgram_api_key},
    {"openaiApiKey", &S::openai_api_key},
    {"cartesiaApiKey", &S::cartesia_api_key},
    {"elevenlabsApiKey", &S::elevenlabs_api_key},
    {"hermesSecret", &S::hermes_secret},
    {"replySecret", &S::reply_secret},
}};

ProviderSettings empty_provider_settings() { return ProviderSettings{}; }

namespace {

constexpr std::string_view type_name = "ProviderSettings";
constexpr std::size_t field_count = provider_settings_fields.size();

// Joins several lambdas into one visitor for std::visit. The visits below name each alternative of
// Member one by one, so a new alternative does not compile until they handle it.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < field_count; ++i) {
        if (provider_settings_fields[i].key == key) return i;
    }
    return std::nullopt;
}

// Null clears the slot, so in a fresh record an explicit null and a missing member end up the
// same. The slot changes only after the reader has succeeded; a refused value leaves it as it was.
template <class T, class Reader>
Status assign_optional(std::optional<T>& slot, const json::Value& value, Reader&& reader) {
    if (value.is_null()) {
        slot.reset();
        return success();
    }
    ORVANE_TRY(read, reader(value));
    slot = std::move(read);
    return success();
}

// The kind of a value, never the value: a key pasted into the wrong field
// would otherwise travel into the error text, a toast and the log.
std::string_view kind_of(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return "a boolean";
        case json::Value::value_t::string: return "a string";
        case json::Value::value_t::array: return "a sequence";
        case json::Value::value_t::object: return "a map";
        default: return "a number";
    }
}

// Has to stay in step with assign_value: the phrase tells the user what that function takes for
// the same member type.
std::string_view expected_kind(const ProviderSettingsField& field) {
    return std::visit(overloaded{
                          [](std::string S::*) -> std::string_view { return "a string"; },
                          [](std::optional<std::string> S::*) -> std::string_view { return "a string or null"; },
                          [](std::optional<double> S::*) -> std::string_view { return "a number or null"; },
                          [](std::optional<bool> S::*) -> std::string_view { return "a boolean or null"; },
                      },
                      field.member);
}

Status assign_value(ProviderSettings& settings, const ProviderSettingsField& field, const json::Value& value);

// A failure from assign_value is replaced by a message built from kinds alone, and the reader's
// own text is dropped. A refused boolean for vadStartLevel reads "expected a number or null, found
// a boolean".
Status assign_field(ProviderSettings& settings, const ProviderSettingsField& field, const json::Value& value) {
    if (assign_value(settings, field, value).ok()) return success();
    return fail("invalid type for field `" + std::string(field.key) + "`: expected " +
                std::string(expected_kind(field)) + ", found " + std::string(kind_of(value)));
}

Status assign_value(ProviderSettings& settings, const ProviderSettingsField& field, const json::Value& value) {
    // The type of the member pointer picks the reader. Optional members go through
    // assign_optional, which deals with null before the reader sees it.
    return std::visit(
        overloaded{
            [&](std::string S::*member) -> Status {
                ORVANE_TRY(read, json::read_text(value));
                settings.*member = std::move(read);
                return success();
            },
            [&](std::optional<std::string> S::*member) {
                return assign_optional(settings.*member, value, json::read_text);
            },
            [&](std::optional<double> S::*member) {
                return assign_optional(settings.*member, value, json::read_number);
            },
            [&](std::optional<bool> S::*member) { return assign_optional(settings.*member, value, json::read_bool); },
        },
        field.member);
}

// Only the plain strings must be present; an optional member may be left out and then stays empty.
bool is_required(const ProviderSettingsField& field) { return std::holds_alternative<std::string S::*>(field.member); }

// For counts other than 32. With 31 elements the message names the struct and the 32 it expects;
// with 33 it asks for fewer.
Failure length_error(std::size_t count) {
    if (count < field_count) {
        return fail("invalid length " + std::to_string(count) + ", expected struct " + std::string(type_name) +
                    " with " + std::to_string(field_count) + " elements");
    }
    return fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
}

// Collects members one at a time, so the text reader and the value reader
// refuse the same things with the same words.
class SettingsBuilder {
public:
    Status member(std::string_view key, const json::Value& value) {
        const auto index = field_index(key);
        if (!index) return success();  // not a field: dropped with its whole value
        // A repeated key is refused even if its first value was null; the last one does not win.
        if (seen_[*index]) return fail("duplicate field `" + std::string(key) + "`");
        seen_[*index] = true;
        return assign_field(settings_, provider_settings_fields[*index], value);
    }

    // The index must be below 32, as it is not checked here. Callers pass each index once and in
    // order, so there is no duplicate test.
    Status element(std::size_t index, const json::Value& value) {
        seen_[index] = true;
        return assign_field(settings_, provider_settings_fields[index], value);
    }

    // Reports the first missing required field in table order, whatever the order of the input: an
    // empty object fails on deepgramApiKey. The array form does not need this call, since a full
    // array reaches every field.
    Status finish() const {
        for (std::size_t i = 0; i < field_count; ++i) {
            if (is_required(provider_settings_fields[i]) && !seen_[i])
                return json::missing_field(provider_settings_fields[i].key);
        }
        return success();
    }

    ProviderSettings take() { return std::move(settings_); }

private:
    ProviderSettings settings_;
    std::bitset<field_count> seen_;
};

bool is_number_character(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Reads the record straight from the parser's events: the first refusal,
// whether of syntax or of a member, ends the reading at the place it stands.
class TextReader {
public:
    using number_integer_t = json::Value::number_integer_t;
    using number_unsigned_t = json::Value::number_unsigned_t;
    using number_float_t = json::Value::number_float_t;
    using string_t = json::Value::string_t;
    using binary_t = json::Value::binary_t;

    // One reader serves one text, because the counters, the builder and the error are never reset.
    // Only a view is kept, so the text must outlive the call to read().
    explicit TextReader(std::string_view text) : text_(text) {}

    Result<ProviderSettings> read() {
        if (auto bom = json_text::refuse_byte_order_mark(text_); !bom.ok()) return bom.failure();
        const char* start = text_.data();
        // The first iterator records in consumed_ how far the parser has got, which is where error
        // positions come from. The end iterator gets no counter.
        json_text::TrackedInput first(start, &consumed_, start);
        json_text::TrackedInput last(start + text_.size(), nullptr, start);
        // The parser calls the event methods below and stops as soon as one returns false; by then
        // refuse or parse_error has filled error_. It is strict by default, so text after the end
        // of the record is a syntax error too.
        const bool read = json::Value::sax_parse(first, last, this);
        if (!read) return fail(error_);
        return builder_.take();
    }

    bool null() { return scalar(json::Value(nullptr)); }
    bool boolean(bool value) { return scalar(json::Value(value)); }
    bool number_integer(number_integer_t value) { return number(json::Value(value)); }
    bool number_unsigned(number_unsigned_t value) { return number(json::Value(value)); }
    bool number_float(number_float_t value, const string_t&) { return number(json::Value(value)); }
    bool string(string_t& value) { return scalar(json::Value(std::move(value))); }
    // JSON text has no binary values; the parser's event interface still requires the method.
    bool binary(binary_t&) { return true; }

    bool start_object(std::size_t) { return open(json::Value::object(), Shape::object); }
    bool start_array(std::size_t) { return open(json::Value::array(), Shape::array); }
    // Only keys of the record itself are kept. Deeper ones belong to a value that is being
    // skipped.
    bool key(string_t& key) {
        if (depth_ != 1) return true;
        key_ = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = json_text::describe(error) + json_text::position_suffix(text_, consumed_);
        return false;
    }

private:
    enum class Shape { none, object, array };

    // In {"a":12} the parser has consumed 8 characters when it reports 12, and the loop steps back
    // over the brace to 7, just after the 2. If the number ends the text, there is nothing to step
    // over.
    bool number(json::Value value) {
        // The parser has read one character past a number; point at its end.
        std::size_t end = consumed_;
        while (end > 0 && !is_number_character(text_[end - 1])) --end;
        return scalar_at(std::move(value), end);
    }
    bool scalar(json::Value value) { return scalar_at(std::move(value), consumed_); }

    // depth_ counts the containers open around the value. At 0 the text is a bare value and not a
    // record; at 1 the value is a member or element and goes to the builder; deeper values lie in
    // a skipped container and are passed over.
    bool scalar_at(json::Value value, std::size_t end) {
        if (depth_ == 0)
            return refuse(
                fail("invalid type: " + std::string(kind_of(value)) + ", expected struct " + std::string(type_name)),
                end);
        if (depth_ == 1) return take(value, end);
        return true;
    }

    // The root sets shape_ and raises depth_ to 1. A container under an unknown key, or past the
    // 32nd element, is entered only to be skipped: depth_ stays above 1 until the matching close.
    bool open(json::Value empty, Shape shape) {
        if (depth_ == 0) {
            shape_ = shape;
        } else if (depth_ == 1 && takes_current()) {
            // A container is never a field's value: refuse it where it starts.
            return take(empty, consumed_);
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ != 0) {
            // A skipped container in the root array is an element too. Those that are read are
            // counted in take.
            if (depth_ == 1 && shape_ == Shape::array) ++elements_;
            return true;
        }
        if (shape_ == Shape::array) {
            // The length is judged only at the closing bracket, so a wrong value among the
            // elements is reported before a wrong length.
            if (elements_ != field_count) return refuse(length_error(elements_));
            return true;
        }
        if (auto done = builder_.finish(); !done.ok()) return refuse(done.failure());
        return true;
    }

    // Whether the value now starting at depth 1 is read (a known member, or
    // one of the first 32 elements) rather than skipped.
    bool takes_current() const {
        if (shape_ == Shape::array) return elements_ < field_count;
        return field_index(key_).has_value();
    }

    bool take(const json::Value& value, std::size_t end) {
        Status taken = success();
        if (shape_ == Shape::array) {
            if (elements_ < field_count) taken = builder_.element(elements_, value);
            // Counting goes on past 32, so that close can name the real length.
            ++elements_;
        } else {
            taken = builder_.member(key_, value);
        }
        if (!taken.ok()) return refuse(taken.failure(), end);
        return true;
    }

    bool refuse(const Failure& failure) { return refuse(failure, consumed_); }
    // Returning false is what stops the parser, so the first message stored is the one the caller
    // gets.
    bool refuse(const Failure& failure, std::size_t end) {
        error_ = failure.message + json_text::position_suffix(text_, end);
        return false;
    }

    std::string_view text_;
    std::size_t consumed_ = 0;
    std::size_t depth_ = 0;
    Shape shape_ = Shape::none;
    std::size_t elements_ = 0;
    std::string key_;
    SettingsBuilder builder_;
    std::string error_;
};

}  // namespace

Result<ProviderSettings> read_provider_settings(const json::Value& value) {
    std::vector<std::string_view> keys;
    for (const auto& field : provider_settings_fields) keys.push_back(field.key);
    if (!value.is_object() && !value.is_array())
        return fail("invalid type: " + std::string(kind_of(value)) + ", expected struct " + std::string(type_name));
    ORVANE_TRY_STATUS(json::RecordReader::open(value, type_name, keys));
    SettingsBuilder builder;
    if (value.is_array()) {
        // The indexing has no length check of its own and depends on the open call above for an
        // array of 32 values.
        for (std::size_t i = 0; i < field_count; ++i) ORVANE_TRY_STATUS(builder.element(i, value[i]));
    } else {
        for (const auto& [key, member] : value.items()) ORVANE_TRY_STATUS(builder.member(key, member));
        ORVANE_TRY_STATUS(builder.finish());
    }
    return builder.take();
}

Result<ProviderSettings> read_provider_settings_text(std::string_view text) { return TextReader(text).read(); }

namespace {

// Takes the shortest digits that read back as the same double, which to_chars gives in scientific
// form, and places the decimal point itself. JSON has no infinity or NaN, so these are written as
// null and read back as an absent field.
std::string format_number(double value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    // A double in this form takes at most 24 characters, so the buffer cannot run out.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits(text.substr(0, e));
    // Without the point, digits and exponent describe the number: 1500 arrives as 1.5e+03 and
    // gives 15 and 3.
    std::erase(digits, '.');
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

    // Exponents from -5 to 15 use plain notation. 0.05 has digits 5 and exponent -2, so one zero
    // goes in after the point. 1500 has four whole digits, so 15 gets two zeros and then .0, which
    // keeps it a floating-point number. 12.5 has digits 125 and two whole digits, and is split
    // after 12.
    if (exponent >= -5 && exponent < 16) {
        if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
        return out + digits.substr(0, whole) + "." + digits.substr(whole);
    }
    // Outside that range one digit stands before the point, and the exponent loses the leading
    // zero that to_chars writes: 1.5e-07 becomes 1.5e-7, while 1e+16 stays as it is.
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    return out + std::to_string(std::abs(exponent));
}

// Each branch has to return complete JSON, quotes included, because write_members joins the text
// in as it is.
std::string format_field(const ProviderSettings& settings, const ProviderSettingsField& field) {
    return std::visit(overloaded{
                          [&](std::string S::*member) { return json::quote(settings.*member); },
                          [&](std::optional<std::string> S::*member) {
                              const auto& value = settings.*member;
                              return value ? json::quote(*value) : std::string("null");
                          },
                          [&](std::optional<double> S::*member) {
                              const auto& value = settings.*member;
                              return value ? format_number(*value) : std::string("null");
                          },
                          [&](std::optional<bool> S::*member) {
                              const auto& value = settings.*member;
                              return value ? std::string(*value ? "true" : "false") : std::string("null");
                          },
                      },
                      field.member);
}

// The separator goes before each member but the first, so none trails after the last.
std::string write_members(const ProviderSettings& settings, std::string_view open, std::string_view separator,
                          std::string_view colon, std::string_view close) {
    std::string out(open);
    for (std::size_t i = 0; i < field_count; ++i) {
        if (i > 0) out += separator;
        out += json::quote(provider_settings_fields[i].key);
        out += colon;
        out += format_field(settings, provider_settings_fields[i]);
    }
    out += close;
    return out;
}

}  // namespace

std::string write_provider_settings_compact(const ProviderSettings& settings) {
    return write_members(settings, "{", ",", ":", "}");
}

// The opening text carries the indent of the first member, the separator that of the others.
std::string write_provider_settings_pretty(const ProviderSettings& settings) {
    return write_members(settings, "{\n  ", ",\n  ", ": ", "\n}");
}

}  // namespace orvane::secrets
