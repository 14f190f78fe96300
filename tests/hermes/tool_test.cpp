/*
 * Checks how the hermes executable is looked for and how one run of it becomes a text or an error.
 * The first three tests call the path functions directly with values and need no process. The
 * HermesRunner tests put a fake tool in an AgentWorld, give it a shell script to answer with, call
 * run_hermes_command and then read world.calls() to see what reached the tool. Where a script
 * starts a child, it writes the child's process id to a file under world.state, and the test
 * follows that process from there.
 */
#include <csignal>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "hermes/tool.hpp"
#include "lib/process.hpp"
#include "tests/hermes/agent_rig.hpp"

namespace orvane::hermes::client {
namespace {

namespace fs = std::filesystem;
using testing::AgentWorld;

// The order counts, because the expected lists are compared element by element.
const std::vector<std::string> fixed_dirs = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/bin",
                                             "/opt/local/bin"};

// Appends without removing duplicates, so a case whose PATH already names a fixed directory has to
// write its whole list out, as the "/usr/bin/" case does.
std::vector<std::string> with_fixed(std::vector<std::string> first) {
    first.insert(first.end(), fixed_dirs.begin(), fixed_dirs.end());
    return first;
}

// Two entries are equal when their path components are, and the spelling that came first is kept
// untouched: "/tools/./:/tools//" gives just "/tools/./". A leading "." is a component of its own,
// so "bin" and "./bin" both stay while "bin/" is dropped as a repeat of "bin".
TEST(HermesSearchDirs, KeepsTheFirstOfEqualPathsByComponents) {
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::optional<std::string> home;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"trailing slash", "/tools:/tools/", std::nullopt, with_fixed({"/tools"})},
        {"inner dot and doubled slashes", "/tools/./:/tools//", std::nullopt, with_fixed({"/tools/./"})},
        {"root written as /./", "/:/./", std::nullopt, with_fixed({"/"})},
        {"an empty entry is the current directory", "/a::/b", std::nullopt, with_fixed({"/a", "", "/b"})},
        {"empty and . stay apart", ":.", std::nullopt, with_fixed({"", "."})},
        {"relative and ./relative stay apart", "bin:./bin:bin/", std::nullopt, with_fixed({"bin", "./bin"})},
        {"relative differs from absolute", "usr/bin", std::nullopt, with_fixed({"usr/bin"})},
        {"a fixed directory on PATH comes first",
         "/usr/bin/",
         std::nullopt,
         {"/usr/bin/", "/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/bin", "/opt/local/bin"}},
        {"HOME's directories after PATH", "/p", "/h", with_fixed({"/p", "/h/.local/bin", "/h/bin"})},
        {"HOME with a trailing slash", std::nullopt, "/h/", with_fixed({"/h/.local/bin", "/h/bin"})},
        {"HOME unset adds nothing", "/p", std::nullopt, with_fixed({"/p"})},
        {"HOME that is not UTF-8 still counts", std::nullopt, "/h\xff",
         with_fixed({"/h\xff/.local/bin", "/h\xff/bin"})},
        {"PATH unset", std::nullopt, std::nullopt, fixed_dirs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hermes_search_dirs(c.path, c.home), c.expected);
    }
}

// A colon inside an entry would be read back as a separator, turning "/h:x/.local/bin" into "/h"
// and "x/.local/bin", so such an entry is left out whole. An empty entry can be written, as
// nothing between two colons, and stays.
TEST(HermesSearchDirs, TheChildPathDropsOnlyWhatCannotBeJoined) {
    struct Case {
        const char* name;
        std::vector<std::string> dirs;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", {"/a", "/b"}, "/a:/b"},
        {"an empty entry stays the current directory", {"/a", "", "/b"}, "/a::/b"},
        {"an entry holding a colon", {"/a", "/h:x/.local/bin", "/b"}, "/a:/b"},
        {"an entry that is not UTF-8", {"/h\xff/bin", "/usr/bin"}, "/usr/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(child_path_variable(c.dirs), c.expected);
    }
    // A HOME that cannot be joined leaves the other directories in place.
    EXPECT_EQ(child_path_variable(hermes_search_dirs("/p:/p/", "/odd:home")),
              "/p:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/usr/bin:/bin:/opt/local/bin");
}

// The empty directory gives "./hermes" and not "hermes": a name without a slash is looked up on
// PATH, one with a slash is run as it stands.
TEST(HermesSearchDirs, TheToolPathIsTheOneRun) {
    EXPECT_EQ(tool_path_in(""), "./hermes");
    EXPECT_EQ(tool_path_in("/opt/x/"), "/opt/x/hermes");
    EXPECT_EQ(tool_path_in("bin"), "bin/hermes");
}

class HermesRunner : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so scripts and recorded calls do not carry
    // over from one test to the next.
    AgentWorld world;
};

// The exit status alone decides between value and error. The text is standard output with its
// outer blanks removed, or standard error if that leaves nothing, or for a failure with neither
// the fixed sentence. So "echo out; echo err >&2; exit 3" is an error reading "out".
TEST_F(HermesRunner, ReadsTheToolsTextByItsExit) {
    struct Case {
        const char* name;
        const char* script;
        bool ok;
        const char* text;
    };
    // In the last case the shell's printf turns \377 into the single byte 0xFF, which comes back
    // as the three bytes of U+FFFD. The expected literal is split before "b" because b is a
    // hexadecimal digit and would otherwise be taken into the \xBD escape.
    const Case cases[] = {
        {"exit 2 with standard error only", "printf '  broken config \\n' >&2; exit 2", false, "broken config"},
        {"exit 1 silent", "exit 1", false, "Hermes command failed."},
        {"exit 0 silent", "exit 0", true, ""},
        {"exit 0 standard error only", "echo ' warned ' >&2", true, "warned"},
        {"standard output wins over standard error", "echo out; echo err >&2; exit 3", false, "out"},
        {"blank standard output gives standard error", "printf ' \\n'; echo err >&2", true, "err"},
        {"ended by a signal", "kill -9 $$", false, "Hermes command failed."},
        {"invalid UTF-8 replaced", "printf 'a\\377b'", true,
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.answer_script("probe", c.script);
        auto text = run_hermes_command({"probe"});
        // This has to stop the test on a mismatch, since the next line picks value() or error() by
        // the same ok().
        ASSERT_EQ(text.ok(), c.ok) << (text.ok() ? text.value() : text.error());
        EXPECT_EQ(text.ok() ? text.value() : text.error(), c.text);
    }
}

TEST_F(HermesRunner, ArgumentsArriveOneByOneWithTheSearchDirectoriesAsPath) {
    ::setenv("PATH", (world.bin.string() + ":" + world.bin.string() + "/:/usr/bin:/bin").c_str(), 1);
    // The last argument would be several words and a command substitution to a shell. Arriving as
    // one unchanged string shows that no shell read it.
    auto text = run_hermes_command({"config", "set", "model.provider", "a b; $(rm -rf /)"});
    ASSERT_TRUE(text.ok()) << text.error();
    const auto calls = world.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], json::Value::parse(R"x(["config","set","model.provider","a b; $(rm -rf /)"])x"));
    // The second spelling of world.bin, with its slash, is gone. /usr/bin and /bin keep the place
    // PATH gave them, ahead of HOME's directories, and so are missing from the fixed ones at the
    // end.
    EXPECT_EQ(calls[0]["path"], world.bin.string() + ":/usr/bin:/bin:" + world.home.string() +
                                    "/.local/bin:" + world.home.string() +
                                    "/bin:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/opt/local/bin");
    EXPECT_EQ(calls[0]["stdio"][0], "/dev/null");
}

TEST_F(HermesRunner, FailsWithoutRunningWhatItCannotRunAsAsked) {
    // Built in pieces because a string made from one literal would end at the NUL. A program's
    // argument ends there too, so the tool would have seen only "model"; the call must fail
    // instead of running that.
    std::string with_nul = "model";
    with_nul += '\0';
    with_nul += "--help";
    auto nul = run_hermes_command({"config", "set", with_nul});
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "failed to run Hermes: argument contains a NUL byte");

    // Replaces the whole mode, leaving no execute bit. The file is still found, so the answer is
    // the system's refusal and not the "not found" text, which is checked last, once the file is
    // removed.
    fs::permissions(world.bin / "hermes", fs::perms::owner_read | fs::perms::owner_write);
    auto not_executable = run_hermes_command({"status"});
    ASSERT_FALSE(not_executable.ok());
    EXPECT_EQ(not_executable.error(), "failed to run Hermes: Permission denied (os error 13)");
    // Covers both attempts so far: neither the NUL argument nor the unexecutable file led to a
    // recorded call.
    EXPECT_TRUE(world.calls().empty());

    world.remove_tool();
    auto missing = run_hermes_command({"status"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), hermes_not_found_text);
}

TEST_F(HermesRunner, AnEmptyPathEntryRunsTheToolOfTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it is kept here and put back before
    // the first ASSERT, which could leave the test early.
    const auto previous = fs::current_path();
    fs::current_path(world.bin);
    ::setenv("PATH", ":/usr/bin:/bin", 1);
    EXPECT_EQ(resolve_hermes_executable(), "./hermes");
    // A bare "hermes" would be searched on PATH again and not be found there.
    auto text = run_hermes_command({"status"});
    fs::current_path(previous);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(world.calls().size(), 1u);
}

TEST_F(HermesRunner, ADeadlineEndsTheToolAndTheChildHoldingItsOutput) {
    // The sleeping child inherits the script's standard output, so ending the shell alone would
    // leave that output open. echo ends the process id with a newline, which is how the test knows
    // the number was written completely.
    world.answer_script("probe", "sleep 30 & echo $! > \"$FAKE_HERMES_DIR/grandchild\"; echo started; wait\n");
    // The deadline must come after the script has started its child; where a
    // loaded machine was slower than that, the run is repeated with a longer one.
    const fs::path grandchild_file = world.state / "grandchild";
    std::chrono::milliseconds deadline{1000};
    // The deadlines tried are 1, 4, 16 and 64 seconds; the last is over a minute, so the loop ends
    // there whatever the file holds.
    for (;; deadline *= 4) {
        // Without this, a run cut off before its child started would be judged by the process id
        // of the run before.
        fs::remove(grandchild_file);
        auto text = run_hermes_command({"probe"}, deadline);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), "failed to run Hermes: " + process::timed_out_text(deadline));
        if (testing::read_file(grandchild_file).ends_with('\n') || deadline >= std::chrono::minutes(1)) break;
    }
    const pid_t grandchild = std::stoi(testing::read_file(grandchild_file));
    // A killed process can take a moment to disappear, so its end is waited for and not checked
    // just once.
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(grandchild); }));
}

// The tool exits 0 and leaves a helper that holds its output: its answer
// comes when it exits, not when the deadline passes.
TEST_F(HermesRunner, AToolThatExitsIsAnsweredThoughItsChildHoldsTheOutput) {
    // There is no wait in this script: the shell exits right after its last echo while sleep still
    // holds the output.
    world.answer_script("probe", "sleep 60 & echo $! > \"$FAKE_HERMES_DIR/grandchild\"; echo configured\n");
    auto text = run_hermes_command({"probe"});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.value(), "configured");
    // The helper would sleep on for a minute after the answer, so the test ends it itself.
    const pid_t grandchild = std::stoi(testing::read_file(world.state / "grandchild"));
    ::kill(grandchild, SIGKILL);
}

// A tool that prints far more than anyone reads gives a bounded answer: its
// start, its end, and what was left out between them.
TEST_F(HermesRunner, AFloodOfOutputGivesABoundedAnswer) {
    // tr turns 30,000,000 zero bytes into one unbroken line of x between the two short lines, so
    // the cut has to fall inside a line.
    world.answer_script("probe",
                        "printf 'first line\\n'; head -c 30000000 /dev/zero | tr '\\0' x; "
                        "printf '\\nlast line\\n'\n");
    auto text = run_hermes_command({"probe"});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_TRUE(text->starts_with("first line\nxxx"));
    EXPECT_TRUE(text->ends_with("xxx\nlast line"));
    EXPECT_NE(text->find(" bytes of output left out ...]"), std::string::npos);
    // One mebibyte of kept output, with 100 bytes of room for the notice about what was left out.
    EXPECT_LE(text->size(), 1024u * 1024 + 100);
}

TEST_F(HermesRunner, AStopEndsTheToolAndTheChildHoldingItsOutput) {
    world.answer_script("probe", "sleep 30 & echo $! > \"$FAKE_HERMES_DIR/grandchild\"; echo started; wait\n");
    std::stop_source stop;
    // The stop is requested only once the process id is complete, so there is certainly a child to
    // end. The ten-minute deadline is far enough off that the error can only come from the stop.
    std::thread stopper([&] {
        testing::wait_until([&] { return testing::read_file(world.state / "grandchild").ends_with('\n'); });
        stop.request_stop();
    });
    auto text = run_hermes_command({"probe"}, std::chrono::minutes(10), stop.get_token());
    // Joined before the first ASSERT, because leaving the test with the thread still joinable
    // would terminate the program.
    stopper.join();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "failed to run Hermes: stopped before it finished");
    const pid_t grandchild = std::stoi(testing::read_file(world.state / "grandchild"));
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(grandchild); }));

    // Once stopped, the tool is not started again.
    auto again = run_hermes_command({"probe"}, std::chrono::minutes(10), stop.get_token());
    EXPECT_EQ(again.error(), "failed to run Hermes: stopped before it finished");
    // The one recorded call is the first run; the second found its token already stopped.
    EXPECT_EQ(world.calls().size(), 1u);
}

}  // namespace
}  // namespace orvane::hermes::client
