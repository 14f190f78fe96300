#include <gtest/gtest.h>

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
    auto outcome = run({"printf", "%s|", "a b", "$HOME", "; rm -rf /"});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->stdout_text, "a b|$HOME|; rm -rf /|");
}

TEST(Process, ReportsASignalApartFromAnExitStatus) {
    auto outcome = run({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome->exit_code.has_value());
    EXPECT_EQ(outcome->status_text(), "signal: 9 (SIGKILL)");
}

TEST(Process, StandardInputIsEmptyAndOurDescriptorsAreClosed) {
    const int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(fd, 3);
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
    auto outcome = run({"sh", "-c", "printf %s \"$ORVANE_PROBE\""}, options);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->stdout_text, "yes");
}

}  // namespace
}  // namespace orvane::process
