// The settings folder on a FUSE mount that stops answering, as a network
// mount whose server has gone quiet does (stalling_folder.py), under a real
// harness and a real gnome-keyring. The test holds the stall until it has
// every answer, so an answer that waited for the folder never comes and the
// test fails on its read's deadline. The program runs inside a private
// D-Bus session with nothing to start on demand (CMakeLists.txt).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "tests/secrets/keyring_daemon.hpp"
#include "tests/secrets/support.hpp"

namespace orvane::secrets {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::ChildProcess;
using orvane::testing::EnvironmentChanges;
using orvane::testing::HeadlessDriver;

Json tagged_settings(const std::string& tag) {
    Json settings = Json::object();
    for (const char* key : {"deepgramApiKey", "openaiApiKey", "cartesiaApiKey", "elevenlabsApiKey", "hermesSecret",
                            "replySecret"})
        settings[key] = tag + "-" + key;
    settings["cartesiaVoiceId"] = tag + "-voice";
    settings["elevenlabsVoiceId"] = "";
    settings["themeMode"] = tag;
    return settings;
}

std::string call_line(int id, const std::string& command, const Json& args = Json::object()) {
    return Json{{"id", id}, {"command", command}, {"args", args}}.dump();
}

class StalledFolder : public testing::KeyringHome {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount a folder with";
        KeyringHome::SetUp();
        folder = home / ".config" / "orvane";
        fs::create_directories(folder);
        fs::create_directories(home / "backing");
        mount = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", ORVANE_STALLING_FOLDER_PATH, (home / "backing").string(),
                                     folder.string()});
        ASSERT_EQ(mount->read_line(), "mounted");
    }
    void TearDown() override {
        if (mount) {
            mount->write_line("release");
            // SIGTERM: the mount's own unmount; a lazy one should it not get there.
            mount.reset();
            ::umount2(folder.c_str(), MNT_DETACH);
        }
        KeyringHome::TearDown();
    }

    EnvironmentChanges environment() const { return {{"HOME", home.string()}}; }

    // Every answer of the harness by its id, until there are `count`.
    static std::map<int, Json> answers(ChildProcess& app, std::size_t count, std::vector<int>& order) {
        std::map<int, Json> by_id;
        while (by_id.size() < count) {
            auto line = app.read_line(std::chrono::seconds(60));
            if (!line) {
                ADD_FAILURE() << "answers stopped after " << by_id.size();
                break;
            }
            auto message = Json::parse(*line);
            if (!message.contains("id")) continue;
            order.push_back(message["id"].get<int>());
            by_id[message["id"].get<int>()] = message;
        }
        return by_id;
    }

    fs::path folder;
    std::unique_ptr<ChildProcess> mount;
};

// Stalled: the load and the save each answer within the folder's bound,
// saying so and naming the folder; the session token, which needs only the
// keyring, answers at once; after the stall a load gives the last save.
TEST_F(StalledFolder, SettingsCommandsAnswerWithinTheirBoundAndTheTokenIsNotHeldBehind) {
    {
        HeadlessDriver before(environment());
        ASSERT_TRUE(before.call("save_provider_settings", {{"settings", tagged_settings("before")}}).ok);
        ASSERT_TRUE(before.call("set_desktop_session_token", {{"token", "token-1"}}).ok);
    }
    ChildProcess app({ORVANE_HEADLESS_PATH}, environment());
    mount->write_line("stall");
    app.write_line(call_line(1, "load_provider_settings"));
    app.write_line(call_line(2, "save_provider_settings", {{"settings", tagged_settings("during")}}));
    app.write_line(call_line(3, "get_desktop_session_token"));
    app.write_line(call_line(4, "load_provider_settings"));
    // The harness has reached the folder, and the folder holds it.
    ASSERT_EQ(mount->read_line().value_or("").rfind("stalled ", 0), 0u);

    std::vector<int> order;
    auto by_id = answers(app, 4, order);
    ASSERT_EQ(by_id.size(), 4u);
    EXPECT_EQ(order.front(), 3) << "the token waited behind the settings";
    EXPECT_EQ(by_id[3].value("ok", Json()), "token-1") << by_id[3].dump();
    const std::string silent = "the settings folder " + folder.string();
    EXPECT_EQ(by_id[1].value("error", Json()),
              "failed to read provider settings: " + silent + " did not answer within 5 s")
        << by_id[1].dump();
    // Behind it, no second bound: they fail at once with the silence so far.
    for (const auto& [id, prefix] : std::map<int, std::string>{{2, "failed to write provider settings: "},
                                                              {4, "failed to read provider settings: "}}) {
        const std::string text = by_id[id].value("error", Json()).get<std::string>();
        EXPECT_EQ(text.rfind(prefix + silent + " has not answered for 5", 0), 0u) << id << ": " << text;
        EXPECT_TRUE(text.ends_with(" s (it did not answer within 5 s)")) << id << ": " << text;
    }

    mount->write_line("release");
    ASSERT_EQ(mount->read_line(), "released");
    // The step that was held returns now; until it has, a load still says
    // the folder has not answered.
    Json loaded;
    for (int id = 5; id < 5 + 1000; ++id) {
        app.write_line(call_line(id, "load_provider_settings"));
        std::vector<int> ignored;
        loaded = answers(app, 1, ignored).begin()->second;
        if (loaded.contains("ok") || loaded["error"].get<std::string>().find("has not answered") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    EXPECT_EQ(loaded["ok"].value("themeMode", ""), "before");
    EXPECT_EQ(loaded["ok"].value("openaiApiKey", ""), "before-openaiApiKey");
    // Nothing the stalled commands began is left in the folder.
    for (const auto& entry : fs::directory_iterator(home / "backing")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "dev-secrets.json" || name == ".dev-secrets.json.lock") << name;
    }
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace orvane::secrets
