#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "app/plugins.hpp"

namespace {

// The image that a restart starts is this test program again; with the probe
// variable set it only reports whether the descriptor it names is still open.
[[maybe_unused]] const bool restarted_image = [] {
    const char* fd = std::getenv("ORVANE_RESTART_PROBE_FD");
    if (!fd) return false;
    std::_Exit(::fcntl(std::atoi(fd), F_GETFD) == -1 ? 0 : 3);
}();

}  // namespace

namespace orvane::app {
namespace {

TEST(UrlOpener, OnlyWebMailAndPhoneAddressesLeaveTheApplication) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/", true}, {"http://127.0.0.1:9/", true},
        {"mailto:a@b.c", true},         {"tel:+100", true},
        {"HTTPS://EXAMPLE.COM", true},  {"file:///etc/passwd", false},
        {"javascript:alert(1)", false}, {"smb://host/share", false},
        {"httpx://a", false},           {"", false},
    };
    for (const auto& [url, openable] : cases) EXPECT_EQ(is_openable_url(url), openable) << url;

    auto refused = make_url_opener()->open("file:///etc/passwd");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "refused to open a URL whose scheme is not http, https, mailto or tel");
}

TEST(ProcessPlugin, RestartStartsTheProgramAgainWithoutInheritedDescriptors) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);  // without close-on-exec, as sockets are opened
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("ORVANE_RESTART_PROBE_FD", std::to_string(pipe_ends[1]).c_str(), 1);
        make_process_control([](int) {})->restart();
        std::_Exit(4);  // the restart came back
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the descriptor survived the restart; 4: no restart";
}

}  // namespace
}  // namespace orvane::app
