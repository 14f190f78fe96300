/*
 * Drives run(), spawn_detached() and timed_out_text() with real programs such as sh, printf, sleep
 * and python3. An outcome has two layers: ok() is false when the program could not be started, was
 * refused or ran past its deadline, while a program that ran and failed is still ok() and tells so
 * through exit_code and status_text(). Tests that leave a process behind have a pid or a report
 * written into a fresh directory under /tmp, poll for it, and remove it at the end. The small
 * polling helpers in the middle serve those tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "lib/process.hpp"

namespace orvane::process {
namespace {

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    auto outcome = run({"sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->stdout_text, "out");
    EXPECT_EQ(outcome->stderr_text, "err");
    EXPECT_FALSE(outcome->success());
    EXPECT_EQ(outcome->status_text(), "exit status: 3");
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
    // printf repeats its format for each further argument, so three arguments give three pieces,
    // each ended by a bar. A shell in between would have expanded $HOME and split at the
    // semicolon.
    auto outcome = run({"printf", "%s|", "a b", "$HOME", "; rm -rf /"});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->stdout_text, "a b|$HOME|; rm -rf /|");
}

TEST(Process, ReportsASignalApartFromAnExitStatus) {
    // $$ is the shell's own pid, so the direct child dies by signal 9 and there is no exit code to
    // report.
    auto outcome = run({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome->exit_code.has_value());
    EXPECT_EQ(outcome->status_text(), "signal: 9 (SIGKILL)");
}

TEST(Process, StandardInputIsEmptyAndOurDescriptorsAreClosed) {
    const int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // Descriptors 0 to 2 must already be taken; otherwise the open would land on a standard stream
    // and prove nothing about extra descriptors.
    ASSERT_GE(fd, 3);
    // cat copies its input to the end, so it adds nothing to the output only if that input is
    // empty. A leaked fd would show up as a fifth entry in the listing.
    auto outcome = run({"sh", "-c", "cat; ls /proc/self/fd | wc -l"});
    ::close(fd);
    ASSERT_TRUE(outcome.ok());
    // stdin, stdout, stderr and the directory handle of ls itself.
    EXPECT_EQ(outcome->stdout_text, "4\n");
}

TEST(Process, AMissingProgramIsAnErrorWithItsCause) {
    auto outcome = run({"/nonexistent/orvane-tool"});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "No such file or directory (os error 2)");
}

TEST(Process, EnvironmentOverridesReachTheChild) {
    Options options;
    options.environment["ORVANE_PROBE"] = "yes";
    // The escaped quotes leave the expansion to the child's shell, so the text proves that the
    // variable was in the child's environment.
    auto outcome = run({"sh", "-c", "printf %s \"$ORVANE_PROBE\""}, options);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->stdout_text, "yes");
}

TEST(Process, AnArgumentHoldingANulByteIsRefusedNotCut) {
    std::string argument = "echo";
    // Appended as a character, because a literal with the NUL inside would be cut there when
    // turned into a std::string.
    argument += '\0';
    argument += "rm";
    // Tried both as a later argument and as the program name. exec takes C strings, so a value
    // that was let through would arrive as plain "echo".
    for (const auto& argv : {std::vector<std::string>{"printf", argument}, std::vector<std::string>{argument}}) {
        auto outcome = run(argv);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), "argument contains a NUL byte");
    }
    Options options;
    // The length 9 keeps all of "/bin", the NUL and "/tmp" (4 + 1 + 4). Environment values are
    // refused with the same text as arguments.
    options.environment["PATH"] = std::string("/bin\0/tmp", 9);
    auto outcome = run({"true"}, options);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "argument contains a NUL byte");
}

// Signal 0 delivers nothing and only checks that the pid can be signalled. A zombie still counts
// as alive, so this turns false only once the process has been reaped.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls `condition` until it holds or a minute has gone by.
template <class Condition>
bool within_a_minute(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        ::usleep(10'000);
    }
    return true;
}

// Gives -1 when the file is missing, empty or does not start with a number. Callers may therefore
// poll while it is being written: a shell redirect creates the file before echo fills it.
pid_t read_pid(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return -1;
    int pid = -1;
    if (std::fscanf(file, "%d", &pid) != 1) pid = -1;
    std::fclose(file);
    return pid;
}

TEST(Process, ADeadlineEndsTheChildAndAGrandchildHoldingItsOutput) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char directory[] = "/tmp/orvane-process-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string pid_file = std::string(directory) + "/grandchild";
    Options options;
    options.kill_grace = std::chrono::milliseconds(200);
    // The child waits; the grandchild keeps stdout open and ignores SIGTERM. The deadline must come after the grandchild has started: where
    // a loaded machine was slower than that, the run is repeated with a
    // longer one.
    pid_t grandchild = -1;
    // The deadlines run 300 ms, 1.2 s, 4.8 s, 19.2 s and 76.8 s. The last is past a minute, so
    // there are at most five rounds.
    for (std::chrono::milliseconds deadline{300};; deadline *= 4) {
        options.deadline = deadline;
        std::remove(pid_file.c_str());
        // An ignored signal stays ignored across exec, so the trap set in the subshell also holds
        // for the sleep that replaces it.
        auto outcome = run(
            {"sh", "-c", "(trap '' TERM; echo $$ > " + pid_file + "; exec sleep 30) & echo started; wait"}, options);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), timed_out_text(deadline));
        grandchild = read_pid(pid_file);
        if (grandchild > 0 || deadline >= std::chrono::minutes(1)) break;
    }
    // Guards the poll below: kill() takes -1 as every process it may signal, so the value read_pid
    // gives on failure must not reach it.
    ASSERT_GT(grandchild, 0);
    // Killed with its group; reaped by init once it is gone.
    EXPECT_TRUE(within_a_minute([&] { return !process_alive(grandchild); }));
    std::remove(pid_file.c_str());
    ::rmdir(directory);
}

// A tool that starts a helper and exits while the helper holds its output:
// the run ends with the tool, with what it printed, not at the deadline.
TEST(Process, TheRunEndsWhenTheChildExitsThoughAGrandchildHoldsItsOutput) {
    char directory[] = "/tmp/orvane-process-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string pid_file = std::string(directory) + "/grandchild";
    Options options;
    options.deadline = std::chrono::seconds(60);
    auto outcome = run({"sh", "-c", "(echo $$ > " + pid_file + "; exec sleep 60) & printf started; exit 0"}, options);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_EQ(outcome->stdout_text, "started");
    // The run can return before the background part has written its file, so this waits up to 500
    // times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && read_pid(pid_file) <= 0; ++i) ::usleep(10'000);
    if (const pid_t grandchild = read_pid(pid_file); grandchild > 0) ::kill(grandchild, SIGKILL);
    std::remove(pid_file.c_str());
    ::rmdir(directory);
}

// A child that prints without end keeps at most the bound: its first and
// last bytes, and a line saying how much was left out.
TEST(Process, OutputBeyondTheBoundKeepsItsStartAndItsEnd) {
    Options options;
    options.max_output_bytes = 64 * 1024;
    auto outcome = run({"sh", "-c",
                        "printf BEGIN; head -c 5000000 /dev/zero | tr '\\0' x; printf END; "
                        "head -c 100 /dev/zero >&2"},
                       options);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const std::string& text = outcome->stdout_text;
    EXPECT_TRUE(text.starts_with("BEGINxxx")) << text.substr(0, 20);
    EXPECT_TRUE(text.ends_with("xxxEND"));
    // stdout gets 5 bytes of BEGIN, 5,000,000 of x and 3 of END, which is where the 8 comes from.
    // With 65,536 bytes kept, 4,934,472 are left out.
    const std::size_t left_out = 5'000'000 + 8 - 64 * 1024;
    EXPECT_NE(text.find("\n[... " + std::to_string(left_out) + " bytes of output left out ...]\n"), std::string::npos);
    // The line about the left-out bytes comes on top of the bound; the extra 100 leaves room for
    // it.
    EXPECT_LT(text.size(), 64u * 1024 + 100);
    EXPECT_EQ(outcome->stderr_text, std::string(100, '\0')) << "a stream within the bound is whole";
}

TEST(Process, AChildThatEndsOnSigtermBeforeTheKillStillTimesOut) {
    Options options;
    options.deadline = std::chrono::milliseconds(100);
    // sleep does not handle SIGTERM, so that signal alone ends it. The outcome is still the
    // timeout error, not an ok() result that names a signal.
    auto outcome = run({"sleep", "30"}, options);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "timed out after 0.1 seconds");
}

TEST(Process, AChildWithinItsDeadlineAnswersAsUsual) {
    Options options;
    options.deadline = std::chrono::seconds(30);
    auto outcome = run({"sh", "-c", "printf done; exit 4"}, options);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->stdout_text, "done");
    EXPECT_EQ(outcome->exit_code, 4);
}

TEST(Process, TimedOutTextsNameWholeAndPartSeconds) {
    EXPECT_EQ(timed_out_text(std::chrono::seconds(60)), "timed out after 60 seconds");
    EXPECT_EQ(timed_out_text(std::chrono::minutes(10)), "timed out after 600 seconds");
    EXPECT_EQ(timed_out_text(std::chrono::milliseconds(1250)), "timed out after 1.25 seconds");
}

TEST(Process, ADetachedChildLeadsASessionWithNullStreams) {
    char directory[] = "/tmp/orvane-process-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string report = std::string(directory) + "/report";
    const int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // Looks at itself before it opens anything: session, standard streams, descriptors.
    const std::string probe =
        "import os, sys\n"
        "fds = sorted(int(n) for n in os.listdir('/proc/self/fd') if os.path.exists('/proc/self/fd/' + n))\n"
        "links = [os.readlink('/proc/self/fd/%d' % n) for n in (0, 1, 2)]\n"
        "line = '%d %d %s %s' % (os.getsid(0), os.getpid(), ','.join(map(str, fds)), ','.join(links))\n"
        "open(sys.argv[1] + '.tmp', 'w').write(line)\n"
        "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n";
    // The child reports through a file. listdir() also sees the descriptor of its own scan, but
    // that one is closed by the time exists() asks, so it drops out. The rename gives the report
    // its name only once the line is written, so the poll below does not read half of it.
    ASSERT_TRUE(spawn_detached({"python3", "-c", probe, report}).ok());
    ::close(fd);
    std::string text;
    // The result can be dropped: if no report comes, text stays empty and the sscanf check below
    // fails.
    within_a_minute([&] {
        if (std::FILE* file = std::fopen(report.c_str(), "r")) {
            char buffer[512];
            text.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
            std::fclose(file);
        }
        return !text.empty();
    });
    int session = 0, pid = 0;
    char fds[128] = {}, links[256] = {};
    // The widths 127 and 255 leave one byte for the closing NUL. %s stops at white space, so the
    // probe joins its lists with commas.
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %d %127s %255s", &session, &pid, fds, links), 4) << text;
    // The leader of a session has a session id equal to its own pid.
    EXPECT_EQ(session, pid);
    EXPECT_STREQ(fds, "0,1,2");
    EXPECT_STREQ(links, "/dev/null,/dev/null,/dev/null");
    std::remove(report.c_str());
    ::rmdir(directory);
}

}  // namespace
}  // namespace orvane::process
