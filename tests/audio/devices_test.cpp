/*
 * Checks device listing against a scripted backend, against the real PortAudio backend and with an
 * unreachable sound server. The scripted tests fill in host, defaults and devices, call
 * list_devices for a direction, and compare the result flattened to one string or the error text.
 * The PortAudio test needs a working audio system and skips itself otherwise. The last test
 * changes an environment variable of the whole process and puts it back before it ends.
 */
#include <portaudio.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "audio/fake_backend.hpp"

namespace orvane::audio {
namespace {

// A nullopt id stands for a device whose host offers no unique id. The name starts out as a
// success; a test can overwrite it with a failure.
HostDevice device(std::optional<std::string> id, std::string name, bool in, bool out) {
    HostDevice d;
    d.unique_id = std::move(id);
    d.name = std::move(name);
    d.supports_input = in;
    d.supports_output = out;
    return d;
}

// Flattens a list to text such as "alsa:mic=USB Mic*;", where the star marks the default, so that
// one comparison covers order, ids, names and defaults.
std::string ids(const std::vector<AudioDeviceInfo>& list) {
    std::string out;
    for (const auto& d : list) out += d.id + "=" + d.name + (d.is_default ? "*" : "") + ";";
    return out;
}

TEST(AudioDevices, ListsByDirectionWithIdsAndDefaults) {
    FakeBackend backend;
    backend.script.host = "alsa";
    backend.script.default_input_id = "mic";
    backend.script.default_output_id = "both";
    backend.script.devices = std::vector<HostDevice>{
        device("speakers", "Speakers", false, true),
        device("mic", "USB Mic", true, false),
        device(std::nullopt, "Headset", true, true),
        device("both", "Dock", true, true),
    };
    // Headset has no unique id and gets its position in the filtered list, without the host
    // prefix. It is at index 2 in the script but 1 among the inputs and 1 among the outputs, hence
    // "1" in both.
    auto inputs = list_devices(backend, Direction::input);
    ASSERT_TRUE(inputs.ok());
    EXPECT_EQ(ids(inputs.value()), "alsa:mic=USB Mic*;1=Headset;alsa:both=Dock;");
    auto outputs = list_devices(backend, Direction::output);
    ASSERT_TRUE(outputs.ok());
    EXPECT_EQ(ids(outputs.value()), "alsa:speakers=Speakers;1=Headset;alsa:both=Dock*;");
    EXPECT_EQ(json::dump(to_json(inputs->front())), R"({"id":"alsa:mic","name":"USB Mic","isDefault":true})");

    // With no default id, no entry is starred; the first device is not promoted.
    backend.script.default_input_id.reset();
    EXPECT_EQ(ids(list_devices(backend, Direction::input).value()), "alsa:mic=USB Mic;1=Headset;alsa:both=Dock;");
}

TEST(AudioDevices, FailuresNameTheStep) {
    FakeBackend backend;
    backend.script.devices = fail("host is gone");
    EXPECT_EQ(list_devices(backend, Direction::input).error(), "failed to enumerate audio devices: host is gone");

    HostDevice broken = device("x", "", true, false);
    broken.name = fail("no such device");
    // The readable device comes first, so the error shows that one unreadable name fails the whole
    // listing instead of shortening it.
    backend.script.devices = std::vector<HostDevice>{device("y", "Y", true, false), broken};
    EXPECT_EQ(list_devices(backend, Direction::input).error(),
              "failed to read audio device description: no such device");
    // Both devices are input-only, so the output list is empty yet successful, and the broken name
    // does not surface.
    EXPECT_TRUE(list_devices(backend, Direction::output).ok()) << "an input-only device does not spoil the output list";
}

}  // namespace
}  // namespace orvane::audio

namespace orvane::audio {
namespace {

// Every initialisation of PortAudio costs memory its termination keeps, so
// listings must share one: PortAudio stays up after a listing has returned.
TEST(PortAudioBackend, OneInitialisationServesEveryListing) {
    auto backend = portaudio_backend();
    auto first = backend->host_devices();
    if (!first.ok()) GTEST_SKIP() << "no audio system here: " << first.error();
    // Pa_GetDeviceCount returns a negative error code while PortAudio is not initialised, so zero
    // or more proves it is still up, even with no devices.
    EXPECT_GE(Pa_GetDeviceCount(), 0) << "PortAudio was terminated after the listing";
    for (int i = 0; i < 3; ++i) {
        auto again = list_devices(*backend, Direction::input);
        EXPECT_TRUE(again.ok()) << again.error();
        EXPECT_GE(Pa_GetDeviceCount(), 0);
    }
}

}  // namespace
}  // namespace orvane::audio

namespace orvane::audio {
namespace {

// Where no sound server answers, the application lists what PortAudio's
// host can open instead; nothing is started to answer.
TEST(SoundServerDevices, NoServerMeansNoListingOfItsOwn) {
    const char* saved = std::getenv("PULSE_SERVER");
    // Copied before setenv, which may invalidate the string getenv returned; afterwards saved only
    // tells whether the variable was set.
    const std::string previous = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/orvane-test-pulse", 1);
    // EXPECT rather than ASSERT, so a failure still reaches the lines that restore the variable.
    EXPECT_FALSE(sound_server_devices().has_value());
    if (saved) ::setenv("PULSE_SERVER", previous.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace orvane::audio
