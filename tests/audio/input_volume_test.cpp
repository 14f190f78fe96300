// The input volume through a stand-in `pactl` put first on PATH: it prints
// what the test wrote into its files and records its arguments.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "audio/input_volume.hpp"

namespace orvane::audio {
namespace {

namespace fs = std::filesystem;

// Each test gets a directory holding an executable script named pactl. The script picks its files
// by its first argument: get-* uses get.out, get.err and get.status, anything else the set.*
// files. A missing output file prints nothing and a missing status file means exit code 0, so a
// test writes only what it wants to differ.
class FakePactl : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. Tests within one process
        // reuse the same directory, so TearDown must empty it or a leftover status file would
        // affect the next test.
        dir_ = fs::temp_directory_path() / ("orvane-pactl-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        write("pactl",
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "echo \"$*\" >> \"$dir/calls\"\n"
              "case \"$1\" in get-*) kind=get ;; *) kind=set ;; esac\n"
              "[ -f \"$dir/$kind.out\" ] && cat \"$dir/$kind.out\"\n"
              "[ -f \"$dir/$kind.err\" ] && cat \"$dir/$kind.err\" >&2\n"
              "exit $(cat \"$dir/$kind.status\" 2>/dev/null || echo 0)\n");
        fs::permissions(dir_ / "pactl", fs::perms::owner_all);
        // Saved before PATH is replaced. The old value also stays behind the new directory,
        // because the script itself needs dirname and cat.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // The temporary stream truncates the file and closes at the end of the statement, so the
    // content is on disk before the tool runs.
    void write(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }
    // Gives an empty string when the tool has not been called and the file does not exist.
    std::string calls() {
        std::ifstream in(dir_ / "calls");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
    std::string saved_path_;
};

// Channels are averaged, then rounded and capped: 100 and 51 give 75.5, reported as 76, while 150
// and 100 give 125, reported as 100. A negative, fractional or oversized percentage is an error,
// and one unreadable channel rejects the whole output even when the other is fine.
TEST_F(FakePactl, ReadsTheMeanOfTheChannelsPercentages) {
    struct Case {
        const char* output;
        std::optional<int> percent;
    };
    const Case cases[] = {
        {"Volume: mono: 27525 /  42% / -22.61 dB\n        balance 0.00\n", 42},
        {"Volume: front-left: 98304 / 150% / 10.57 dB,   front-right: 65536 / 100% / 0.00 dB\n", 100},
        {"Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: 33423 /  51% / -17.55 dB\n"
         "        balance -0.49\n",
         76},
        {"Volume: front-left: 0 /   0% / -inf dB,   front-right: 26214 /  40% / -23.88 dB\n", 20},
        {"Volume: mono: 27525 / +42% / -22.61 dB\n", 42},
        {"  0%  \n", 0},
        {"Volume: mono: 0 / -5% / -inf dB\n", std::nullopt},
        {"Volume: mono: 27525 / 42.5% / -22.61 dB\n", std::nullopt},
        {"Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: 1 / x% / -inf dB\n", std::nullopt},
        {"Volume: mono: 27525 / 70000% / x\n", std::nullopt},
        {"No default source\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        write("get.out", c.output);
        auto volume = read_system_input_volume();
        if (!c.percent) {
            ASSERT_FALSE(volume.ok());
            EXPECT_EQ(volume.error(), "failed to parse PulseAudio input volume output");
            continue;
        }
        ASSERT_TRUE(volume.ok()) << volume.error();
        EXPECT_EQ(json::dump(to_json(volume.value())), R"({"available":true,"volumePercent":)" +
                                                           std::to_string(*c.percent) +
                                                           R"(,"detail":"Using PulseAudio input volume"})");
    }
    // The log holds one line per case by now, hence a search rather than an exact comparison.
    EXPECT_NE(calls().find("get-source-volume @DEFAULT_SOURCE@"), std::string::npos);
}

TEST_F(FakePactl, FailingToolIsReportedWithItsTrimmedStandardError) {
    write("get.status", "1");
    write("get.err", "  Failure: No such entity\n");
    EXPECT_EQ(read_system_input_volume().error(),
              "pactl get-source-volume @DEFAULT_SOURCE@ failed: Failure: No such entity");
    // Standard error that trims to nothing must also drop the colon, leaving no dangling
    // separator.
    write("get.err", " \n");
    EXPECT_EQ(read_system_input_volume().error(), "pactl get-source-volume @DEFAULT_SOURCE@ failed");

    // The get side is still set to fail, so an error naming set-source-volume shows that the
    // failed change is what gets reported, not a read-back.
    write("set.status", "1");
    EXPECT_EQ(set_system_input_volume(50).error(), "pactl set-source-volume @DEFAULT_SOURCE@ failed");
}

TEST_F(FakePactl, SetClampsThenReadsBack) {
    write("get.out", "Volume: mono: 65536 / 100% / 0.00 dB\n");
    // Requests are limited to 10 through 100 before they are sent: 0 goes out as 10% and 255, the
    // largest uint8_t, as 100%.
    const std::pair<int, const char*> cases[] = {{0, "10%"}, {10, "10%"}, {55, "55%"}, {100, "100%"}, {255, "100%"}};
    for (const auto& [asked, sent] : cases) {
        // The script appends to its log, so it is removed to let the exact comparison see this
        // round alone: one set followed by one get.
        fs::remove(dir_ / "calls");
        auto volume = set_system_input_volume(static_cast<std::uint8_t>(asked));
        ASSERT_TRUE(volume.ok()) << volume.error();
        EXPECT_EQ(calls(),
                  std::string("set-source-volume @DEFAULT_SOURCE@ ") + sent + "\nget-source-volume @DEFAULT_SOURCE@\n");
    }
    // The change went through but the read-back fails: its error is the answer.
    write("get.status", "1");
    // get.out still holds a valid 100%, so the exit status decides the outcome, not the printed
    // text.
    write("get.err", "Connection refused");
    EXPECT_EQ(set_system_input_volume(40).error(),
              "pactl get-source-volume @DEFAULT_SOURCE@ failed: Connection refused");
}

TEST_F(FakePactl, MissingToolCannotStart) {
    ::setenv("PATH", dir_.string().c_str(), 1);
    // PATH was first narrowed to this directory; with the old entries left in, an installed pactl
    // could be found instead. Removing the script then makes the start itself fail with errno 2,
    // which is worded differently from a tool that ran and failed.
    fs::remove(dir_ / "pactl");
    EXPECT_EQ(read_system_input_volume().error(),
              "failed to read PulseAudio input volume: No such file or directory (os error 2)");
    EXPECT_EQ(set_system_input_volume(50).error(),
              "failed to set PulseAudio input volume: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvane::audio
