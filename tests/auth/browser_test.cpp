// The login through the real opener plugin: GIO's default https handler,
// here a fake browser installed with a mimeapps.list of the test's own. GIO
// reads the XDG directories once a process, so each case runs alone.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/plugins.hpp"
#include "auth/module.hpp"
#include "lib/runtime.hpp"
#include "test_server.hpp"
#include "tests/lib/test_support.hpp"

namespace orvane::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string, so the prefix checks below
// then fail as ordinary expectations.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each case calls install_browser first, with the command line its browser should have; until then
// there is no dispatcher to call and no directory to look in.
class SystemBrowser : public ::testing::Test {
protected:
    // The environment must be set before the login first asks GIO for a handler, because later
    // changes would not be seen. XDG_DATA_DIRS names a directory that is never created, which
    // keeps the machine's own browsers from being found in place of the fake one.
    void install_browser(const std::string& exec) {
        std::string pattern = (fs::temp_directory_path() / "orvane-browser-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir / "data" / "applications");
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "out");
        // GIO replaces the %u after the command with the URL being opened, so the program gets it
        // as its last argument.
        std::ofstream(dir / "data" / "applications" / "orvane-fake-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << exec
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
        std::ofstream(dir / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=orvane-fake-browser.desktop\n"
               "x-scheme-handler/http=orvane-fake-browser.desktop\n";
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
        ::setenv("ORVANE_FAKE_BROWSER_DIR", (dir / "out").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");

        app.plugins().opener = app::make_url_opener();
        // This reply leaves out user and plan, which lets a case check how the login reports
        // absent fields.
        service.respond(
            "POST", "/account/desktop/google",
            testkit::Response::json(200, R"({"ok":true,"token":"t-1","authenticated":true,"features":[]})"));
        LoginConfig config = login_config_for(service.base_url());
        config.google.client_id = "client-google";
        config.timings.connection_wait = 60s;  // the fake browser's start on a loaded machine
        CommandRegistry registry;
        register_commands(registry, config);
        dispatcher = std::make_unique<Dispatcher>(std::move(registry), app);
    }
    // The runtime stops before the directory is deleted and before the members it works with are
    // destroyed.
    void TearDown() override {
        runtime.stop();
        fs::remove_all(dir);
    }

    fs::path dir;
    testkit::TestServer service;
    orvane::testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{2};
    AppHandle app{events, main_thread, runtime.io()};
    // Declared last and so destroyed first, while the app it was built on still exists.
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(SystemBrowser, TheDefaultHttpsHandlerGetsTheAuthorisationPageAndTheLoginCompletes) {
    install_browser(std::string("/usr/bin/python3 ") + ORVANE_FAKE_BROWSER);
    const auto answer = orvane::testing::call(*dispatcher, "start_google_desktop_login", "{}");
    ASSERT_TRUE(answer.ok) << answer.text;
    // The service sent neither user nor plan, and the command's answer carries both as null.
    EXPECT_EQ(answer.text, R"({"ok":true,"token":"t-1","authenticated":true,"user":null,"plan":null,"features":[]})");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the URL begins with this text.
    EXPECT_EQ(read_file(dir / "out" / "opened-url")
                  .rfind("https://accounts.google.com/o/oauth2/v2/auth?client_id=client-google&", 0),
              0u);
    // The browser writes its answer after the login has ended.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(dir / "out" / "answer") && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(read_file(dir / "out" / "answer").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(json::Value::parse(service.requests().at(0).body).at("code"), "browser-code");
}

// GIO passes over a handler whose program is missing, and then has none.
TEST_F(SystemBrowser, ADesktopWithoutAUsableBrowserEndsTheLoginWithGiosMessage) {
    // The desktop entry and the default association are still written; only the program they lead
    // to does not exist.
    install_browser("/nonexistent/orvane-no-such-browser");
    const auto answer = orvane::testing::call(*dispatcher, "start_google_desktop_login", "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Unable to open browser: Operation not supported");
    // The login failed at opening the page, before there was a code to exchange, so the service
    // heard nothing.
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace orvane::auth
