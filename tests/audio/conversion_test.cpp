// Device buffers of every supported shape, through the fake sound card, to
// the chunk a subscriber receives and the level the page polls.
#include <cmath>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace orvane::audio::testing {
namespace {

using Buffer = std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>>;

// One row per device format. The alternative held by buffer must match config's sample format,
// because the test feeds whichever vector type is stored. chunk is what a subscriber must receive
// at 16 kHz mono. A short last group is averaged over the samples it has: with three channels, a
// lone trailing 42 stays 42 rather than becoming 14.
struct Golden {
    const char* name;
    InputConfig config;
    Buffer buffer;
    std::vector<std::int16_t> chunk;
    std::optional<float> level;  // checked when given
};

// Both channels carry the same value, so averaging a frame returns it unchanged and the expected
// output depends only on which frames are kept.
std::vector<float> stereo_48k_buffer() {
    std::vector<float> out;
    for (int frame = 0; frame < 480; ++frame) {
        out.push_back(static_cast<float>(frame) / 1000.0f);
        out.push_back(static_cast<float>(frame) / 1000.0f);
    }
    return out;
}
// Repeats the scaling in float and truncates, so that rounding agrees with the converted samples:
// i = 1 picks frame 3, 0.003 * 32767 = 98.3, stored as 98.
std::vector<std::int16_t> picks_of_every_third() {
    std::vector<std::int16_t> out;
    for (int i = 0; i < 160; ++i)
        out.push_back(static_cast<std::int16_t>(static_cast<float>(3 * i) / 1000.0f * 32767.0f));
    return out;
}
std::vector<std::int16_t> mono_44k1_buffer() { return ramp(512); }
// Each ramp value equals its index, so the expected samples are the source positions themselves.
// 512 * 16000 / 44100 = 185.76 is cut to 185 outputs, and the last one, i = 184, reads position
// 507.
std::vector<std::int16_t> picks_at_44k1() {
    std::vector<std::int16_t> out;
    for (std::uint64_t i = 0; i < 185; ++i) out.push_back(static_cast<std::int16_t>(i * 44100 / 16000));
    return out;
}

const InputConfig kI16Mono16k{16000, 1, SampleFormat::i16, "I16"};

// clang-format off
const Golden kGoldens[] = {
    {"16 kHz mono I16 is the identity", kI16Mono16k, std::vector<std::int16_t>{5, -7, 32767, -32768, 0},
     {5, -7, 32767, -32768, 0}, std::nullopt},
    {"48 kHz stereo F32 keeps every third frame", {48000, 2, SampleFormat::f32, "F32"}, stereo_48k_buffer(),
     picks_of_every_third(), std::nullopt},
    {"44.1 kHz mono gives 185 of 512", {44100, 1, SampleFormat::i16, "I16"}, mono_44k1_buffer(), picks_at_44k1(),
     std::nullopt},
    {"three channels with a short last group", {16000, 3, SampleFormat::i16, "I16"},
     std::vector<std::int16_t>{3, 6, 9, -1, -2, -4, 100, 0, 0, 42}, {6, -2, 33, 42}, std::nullopt},
    {"group mean truncates toward zero", {16000, 2, SampleFormat::i16, "I16"},
     std::vector<std::int16_t>{1, 2, -1, -2}, {1, -1}, std::nullopt},
    {"F32 clamps, truncates, and a NaN is 0 (also in the level)", {16000, 1, SampleFormat::f32, "F32"},
     std::vector<float>{1.5f, -1.5f, 0.5f, 0.99999f, std::numeric_limits<float>::quiet_NaN()},
     {32767, -32767, 16383, 32766, 0}, 1.0f},
    {"a NaN alone gives level 0, not null", {16000, 1, SampleFormat::f32, "F32"},
     std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.0f}, {0, 0}, 0.0f},
    {"U16 bounds", {16000, 1, SampleFormat::u16, "U16"}, std::vector<std::uint16_t>{0, 32768, 65535},
     {-32768, 0, 32767}, std::nullopt},
    {"all -32768 gives level exactly 1.0", kI16Mono16k, std::vector<std::int16_t>(64, -32768),
     std::vector<std::int16_t>(64, -32768), 1.0f},
    {"half scale I16 level", kI16Mono16k, std::vector<std::int16_t>{16384, -16384}, {16384, -16384},
     16384.0f / 32767.0f},
    {"an empty buffer gives an empty chunk and level 0", kI16Mono16k, std::vector<std::int16_t>{}, {}, 0.0f},
};
// clang-format on

TEST(AudioConversion, GoldenBuffersThroughTheFakeDevice) {
    for (const Golden& golden : kGoldens) {
        SCOPED_TRACE(golden.name);
        // A new rig per row keeps captured samples and recorded events from leaking into the next
        // comparison.
        Rig rig;
        rig.backend->script.config = golden.config;
        rig.start();
        rig.ptt(true);
        // Subscribing before the feed makes the fed buffer the first message waiting.
        auto subscription = subscribe_capture_chunks(rig.state);
        ASSERT_TRUE(subscription.ok());
        std::visit([&](const auto& buffer) { rig.feed(buffer); }, golden.buffer);

        ChunkMessage message = subscription->try_receive();
        // The empty buffer must also arrive as a chunk message with no samples, not as silence on
        // the subscription.
        ASSERT_EQ(message.kind, ChunkMessage::Kind::chunk);
        EXPECT_EQ(message.samples, golden.chunk);
        EXPECT_EQ(rig.captured(), golden.chunk);
        // Tests presence, not value, so an expected level of 0.0 is still checked. The row of
        // -32768 needs exact clamping: 32768 / 32767 is about 1.00003, too far from 1.0 for
        // EXPECT_FLOAT_EQ.
        if (golden.level) {
            auto level = get_recent_audio_level(rig.state);
            ASSERT_TRUE(level.ok());
            EXPECT_FLOAT_EQ(level.value(), *golden.level);
        }
        // The event carries the same level as a JSON number.
        const auto events = rig.events.events();
        ASSERT_FALSE(events.empty());
        auto payload = json::Value::parse(events.back().second);
        EXPECT_TRUE(payload["rms"].is_number());
    }
}

// Each buffer drops its own fraction of 0.76 samples. Joined, 1024 input samples would give 371.5,
// cut to 371, so 370 shows that no position is carried over.
TEST(AudioConversion, BuffersAreConvertedOneByOneWithoutCarry) {
    // Two 44.1 kHz buffers of 512 give 185 + 185, not the 371 an exact rate would.
    Rig rig;
    rig.backend->script.config = InputConfig{44100, 1, SampleFormat::i16, "I16"};
    rig.start();
    rig.ptt(true);
    rig.feed(ramp(512));
    rig.feed(ramp(512));
    EXPECT_EQ(rig.captured().size(), 370u);
}

}  // namespace
}  // namespace orvane::audio::testing
