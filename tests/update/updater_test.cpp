#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/plugins.hpp"
#include "update/updater.hpp"
#include "lib/runtime.hpp"
#include "test_server.hpp"
#include "tests/update/minisign_signer.hpp"
#include "tests/lib/test_support.hpp"

namespace orvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::make_process_control;
using app::PluginCommands;
using testing::MinisignSigner;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        std::ostringstream size;
        size << std::hex << part.size();
        out += size.str() + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// An update server signing with the test's key, and an old executable in a
// directory of its own for the update to replace.
class UpdaterPlugin : public ::testing::Test {
protected:
    UpdaterPlugin() {
        server.on("GET", "/updates/", [this](const testkit::RecordedRequest&) {
            return check_answer ? *check_answer : testkit::Response::json(200, offered);
        });
        server.on("GET", "/download/", [this](const testkit::RecordedRequest&) {
            if (download_answer) return *download_answer;
            return testkit::Response{.headers = {{"Transfer-Encoding", "chunked"}}, .body = chunked(package, 16384)};
        });
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvane-update-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        target = dir / "orvane";
        std::ofstream(target, std::ios::binary) << old_bytes;
        ::chmod(target.c_str(), 0750);
        payload = read_file(ORVANE_UPDATE_PAYLOAD);
        ASSERT_GT(payload.size(), 1000u);
        serve_package(payload, signer.signature_base64(payload));
        install(config());
    }
    void TearDown() override {
        runtime.stop();
        fs::remove_all(dir);
    }

    UpdaterConfig config() {
        UpdaterConfig c;
        c.endpoint = server.base_url() + "/updates/{{target}}/{{arch}}/{{current_version}}?channel=beta";
        c.pubkey = signer.public_key_base64();
        c.current_version = "0.5.7";
        c.arch = std::string(build_arch());
        c.executable = target;
        c.download_idle = idle_while_serving;
        return c;
    }
    void install(UpdaterConfig c) {
        app.plugins().updater = std::make_unique<Updater>(std::move(c));
        commands = std::make_unique<PluginCommands>(app);
    }
    std::string description(const std::string& version, const std::string& signature, const std::string& url) {
        return json::dump(
            json::Json{{"version", version},
                       {"notes", "Faster replies"},
                       {"pub_date", "2026-12-01T10:00:00Z"},
                       {"platforms",
                        {{"linux-" + std::string(build_arch()), {{"url", url}, {"signature", signature}}},
                         {"darwin-aarch64", {{"url", "https://elsewhere.example/mac"}, {"signature", "x"}}}}}});
    }
    void serve_package(const std::string& bytes, const std::string& signature) {
        package = bytes;
        offered = description("0.5.8", signature, server.base_url() + "/download/orvane");
    }

    orvane::testing::Answer call(const std::string& command, const std::string& args) {
        std::optional<orvane::testing::Answer> answer;
        commands->dispatch({command, json::Value::parse(args)}, [&](CommandResult result) {
            answer = result.ok() ? orvane::testing::Answer{true, result.value().text}
                                 : orvane::testing::Answer{false, result.error()};
        });
        // Only a command that never answers waits this out.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!answer && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
        return answer.value_or(orvane::testing::Answer{false, "<no answer>"});
    }
    std::uint32_t check_offer() {
        auto answer = call("plugin:updater|check", R"({"timeout":8000})");
        EXPECT_TRUE(answer.ok) << answer.text;
        auto value = json::Value::parse(answer.text);
        return value.is_object() ? value.at("rid").get<std::uint32_t>() : 0;
    }
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path() != target) names.push_back(entry.path().filename().string());
        return names;
    }
    std::vector<json::Value> channel_messages(const std::string& id) {
        std::vector<json::Value> found;
        for (auto& [name, payload] : events.events())
            if (name == "channel:" + id) found.push_back(json::Value::parse(payload));
        return found;
    }
    void expect_target_untouched() {
        EXPECT_EQ(read_file(target), old_bytes);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0750u);
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }

    // A download that goes on is never taken for a stall, however long a
    // loaded machine holds up the test server between two pieces; a stalled
    // download gets nothing at all, so a short wait ends it just as surely.
    static constexpr std::chrono::milliseconds idle_while_serving = 10s;
    static constexpr std::chrono::milliseconds idle_for_a_stall = 300ms;

    fs::path dir, target;
    const std::string old_bytes = "the old executable\n";
    std::string payload, package, offered;
    MinisignSigner signer;
    testkit::TestServer server;
    std::optional<testkit::Response> check_answer, download_answer;

    orvane::testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{2};
    AppHandle app{events, main_thread, runtime.io()};
    std::unique_ptr<PluginCommands> commands;
};

TEST_F(UpdaterPlugin, CheckAsksForThisSystemAndVersionAndAnswersNewerOffersOnly) {
    struct Case {
        const char* name;
        testkit::Response answer;
        std::string expected;  // "offer", "null" or the error
    };
    const std::string sig = signer.signature_base64(payload), url = server.base_url() + "/download/orvane";
    const std::vector<Case> cases = {
        {"no update", testkit::Response{.status = 204}, "null"},
        {"same version", testkit::Response::json(200, description("0.5.7", sig, url)), "null"},
        {"older", testkit::Response::json(200, description("0.4.9", sig, url)), "null"},
        {"pre-release of the running version", testkit::Response::json(200, description("0.5.7-beta.2", sig, url)),
         "null"},
        {"newer pre-release", testkit::Response::json(200, description("0.5.8-beta.1", sig, url)), "offer"},
        {"newer", testkit::Response::json(200, description("0.5.8", sig, url)), "offer"},
        {"package at the top level",
         testkit::Response::json(200, json::dump(json::Json{{"version", "1.0.0"}, {"url", url}, {"signature", sig}})),
         "offer"},
        {"server error", testkit::Response::json(500, "{}"), "update endpoint answered HTTP 500"},
        {"not found", testkit::Response::json(404, "{}"), "update endpoint answered HTTP 404"},
        {"plain http package elsewhere",
         testkit::Response::json(200, description("0.5.8", sig, "http://updates.example.com/orvane")),
         "invalid update description: package URL: plain http is allowed only to a loopback host"},
        {"no version", testkit::Response::json(200, R"({"url":"https://a.example/x","signature":"s"})"),
         "invalid update description: missing field `version`"},
        {"not a version", testkit::Response::json(200, description("soon", sig, url)),
         "invalid update description: `soon` is not a semantic version"},
        {"no package", testkit::Response::json(200, R"({"version":"0.6.0","platforms":{}})"),
         "invalid update description: missing field `url`"},
        {"not JSON", testkit::Response::bytes(200, "text/html", "<html>"), "invalid update description: "},
    };
    for (const auto& c : cases) {
        check_answer = c.answer;
        const auto answer = call("plugin:updater|check", R"({"timeout":8000})");
        if (c.expected == "offer") {
            ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text;
            EXPECT_TRUE(json::Value::parse(answer.text).is_object()) << c.name;
        } else if (c.expected == "null") {
            EXPECT_EQ(answer.text, "null") << c.name;
        } else {
            EXPECT_FALSE(answer.ok) << c.name;
            EXPECT_EQ(answer.text.substr(0, c.expected.size()), c.expected) << c.name;
        }
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/updates/linux/" + std::string(build_arch()) + "/0.5.7?channel=beta");
}

TEST_F(UpdaterPlugin, AnOfferCarriesItsHandleVersionsDateNotesAndRawDescription) {
    const auto answer = call("plugin:updater|check", R"({"timeout":8000})");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto offer = json::Value::parse(answer.text);
    EXPECT_EQ(
        answer.text.substr(0, answer.text.find(",\"rawJson\"")),
        R"({"rid":)" + std::to_string(offer["rid"].get<int>()) +
            R"(,"currentVersion":"0.5.7","version":"0.5.8","date":"2026-12-01T10:00:00Z","body":"Faster replies")");
    EXPECT_EQ(offer["rawJson"], json::Value::parse(offered));
}

TEST_F(UpdaterPlugin, ACheckThatGetsNoAnswerInTimeFails) {
    check_answer = testkit::Response{.fault = testkit::Fault::never_answer};
    EXPECT_EQ(call("plugin:updater|check", R"({"timeout":200})").text, "failed to check for updates: timed out");
    auto c = config();
    c.endpoint = "http://updates.example.com/updates/{{target}}";
    install(c);
    EXPECT_EQ(call("plugin:updater|check", "{}").text,
              "failed to check for updates: plain http is allowed only to a loopback host");
}

TEST_F(UpdaterPlugin, InstallReplacesTheExecutableAndARestartRunsTheNewOne) {
    const std::uint32_t rid = check_offer();
    const auto answer =
        call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":7})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");

    EXPECT_EQ(read_file(target), payload);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_TRUE(leftovers().empty());

    const auto messages = channel_messages("7");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(json::dump(messages.front()), R"({"data":{"contentLength":null},"event":"Started"})");
    EXPECT_EQ(json::dump(messages.back()), R"({"data":null,"event":"Finished"})");
    std::size_t received = 0;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["event"], "Progress");
        received += messages[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, payload.size());

    // The restart executes the recorded path, now the new file.
    const fs::path mark = dir / "mark";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("ORVANE_PAYLOAD_MARK", mark.c_str(), 1);
        make_process_control([](int) {}, target)->restart();
        std::_Exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(mark), "restarted into the new image\n");
}

TEST_F(UpdaterPlugin, AContentLengthIsAnnouncedWhenTheServerGivesOne) {
    download_answer = testkit::Response::bytes(200, "application/octet-stream", payload);
    const std::uint32_t rid = check_offer();
    ASSERT_TRUE(
        call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":"9"})").ok);
    EXPECT_EQ(channel_messages("9").front()["data"]["contentLength"], payload.size());
}

TEST_F(UpdaterPlugin, ARefusedPackageLeavesTheExecutableAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    MinisignSigner other;
    std::string flipped = payload;
    flipped[flipped.size() / 2] ^= 1;
    const std::string text_file = "#!/bin/sh\necho not an ELF file\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"flipped byte", [&] { serve_package(flipped, signer.signature_base64(payload)); },
         "update signature is invalid: the signature does not match the file"},
        {"other key", [&] { serve_package(payload, other.signature_base64(payload)); },
         "update signature is invalid: the signature was made with another key"},
        {"unsigned", [&] { serve_package(payload, ""); }, "update signature is invalid: the signature is not a minisign signature"},
        {"signed, but no executable", [&] { serve_package(text_file, signer.signature_base64(text_file)); },
         "failed to install update: the package is not an ELF executable"},
        {"download refused", [&] { download_answer = testkit::Response::json(404, "{}"); },
         "failed to download update: server answered HTTP 404"},
        {"download cut short", [&] { download_answer = testkit::Response::bytes(200, "application/octet-stream", payload);
                                     download_answer->fault = testkit::Fault::close_mid_body; },
         "failed to download update: "},
        {"download stalls",
         [&] {
             download_answer = testkit::Response{.fault = testkit::Fault::never_answer};
             auto c = config();
             c.download_idle = idle_for_a_stall;
             install(c);
         },
         "failed to download update: timed out"},
    };
    // clang-format on
    for (const auto& c : cases) {
        serve_package(payload, signer.signature_base64(payload));
        download_answer.reset();
        install(config());
        c.arrange();
        const std::uint32_t rid = check_offer();
        const auto answer =
            call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":1})");
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.text.substr(0, c.expected.size()), c.expected) << c.name << ": " << answer.text;
        expect_target_untouched();
    }
}

// Descriptions that are no offer fail the check with what is wrong; one
// nested 60,000 deep is refused before it is a value (the offer's raw
// description would be copied and written recursively).
TEST_F(UpdaterPlugin, DescriptionsThatAreNoOfferFailTheCheck) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    const std::string sig = signer.signature_base64(payload);
    const std::string url = server.base_url() + "/download/orvane";
    const Case cases[] = {
        {"leading zeros", description("00.6.0", sig, url),
         "invalid update description: `00.6.0` is not a semantic version"},
        {"a v before the version", description("v0.6.0", sig, url),
         "invalid update description: `v0.6.0` is not a semantic version"},
        {"nested 60,000 deep",
         R"({"version":"0.6.0","url":")" + url + R"(","signature":"x","notes":"n","extra":)" +
             std::string(60'000, '[') + std::string(60'000, ']') + "}",
         "invalid update description: JSON nested deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_answer = testkit::Response::json(200, c.body);
        const auto answer = call("plugin:updater|check", R"({"timeout":8000})");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.expected);
    }
    // The app goes on answering.
    check_answer.reset();
    EXPECT_GT(check_offer(), 0u);
}

// Release hosting answers with redirects: the check and the download follow
// up to five of them, each to https or to plain http on a loopback host, and
// the signature is checked over the bytes that finally came.
TEST_F(UpdaterPlugin, AnUpdateBehindRedirectsInstalls) {
    server.on("GET", "/hop/", [this](const testkit::RecordedRequest& request) {
        const int left = std::stoi(request.path().substr(5));
        const std::string next =
            left == 0 ? server.base_url() + "/download/orvane" : "/hop/" + std::to_string(left - 1);
        return testkit::Response{.status = static_cast<std::uint16_t>(left % 2 ? 302 : 307),
                                 .headers = {{"Location", next}}};
    });
    server.on("GET", "/moved-check/", [](const testkit::RecordedRequest&) {
        return testkit::Response{.status = 301, .headers = {{"Location", "/updates/linux/moved"}}};
    });
    offered = description("0.5.8", signer.signature_base64(payload), server.base_url() + "/hop/4");
    auto c = config();
    c.endpoint = server.base_url() + "/moved-check/{{current_version}}";
    install(c);
    const std::uint32_t rid = check_offer();
    const auto answer =
        call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":3})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(read_file(target), payload);
    for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Authorization")) << request.target;
}

TEST_F(UpdaterPlugin, RedirectsItMayNotFollowLeaveTheExecutableAsItWas) {
    struct Case {
        const char* name;
        std::string location;
        std::string expected;
    };
    server.on("GET", "/loop", [](const testkit::RecordedRequest&) {
        return testkit::Response{.status = 302, .headers = {{"Location", "/loop"}}};
    });
    server.on("GET", "/nowhere", [](const testkit::RecordedRequest&) { return testkit::Response{.status = 302}; });
    const Case cases[] = {
        {"plain http elsewhere", "http://updates.example/orvane",
         "failed to download update: redirect to http://updates.example/orvane refused: plain http is allowed only to "
         "a loopback host"},
        {"another scheme", "ftp://127.0.0.1/orvane",
         "failed to download update: redirect to ftp://127.0.0.1/orvane refused: unsupported URL scheme \"ftp\""},
        {"credentials", "https://user:pass@updates.example/orvane",
         "failed to download update: redirect to https://user:pass@updates.example/orvane refused: it carries "
         "credentials"},
        {"endless", server.base_url() + "/loop", "failed to download update: too many redirects (more than 5)"},
        {"no Location", server.base_url() + "/nowhere", "failed to download update: redirect without a Location"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        download_answer = testkit::Response{.status = 302, .headers = {{"Location", c.location}}};
        install(config());
        const std::uint32_t rid = check_offer();
        const auto answer =
            call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":1})");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.expected);
        expect_target_untouched();
    }
}

// A package beyond the bound is refused as soon as its size shows, whether
// the head announces it or the bytes pass it, and nothing stays behind.
TEST_F(UpdaterPlugin, APackageBeyondTheBoundIsRefused) {
    struct Case {
        const char* name;
        testkit::Response answer;
    };
    const std::string big(3 * 1024 * 1024, 'x');
    const Case cases[] = {
        {"announced", testkit::Response{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n"}},
        {"chunked", testkit::Response{.headers = {{"Transfer-Encoding", "chunked"}}, .body = chunked(big, 65536)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        download_answer = c.answer;
        auto settings = config();
        settings.max_package_bytes = 2 * 1024 * 1024;
        install(settings);
        const std::uint32_t rid = check_offer();
        const auto answer =
            call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":1})");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, "failed to download update: response body is larger than 2 MiB");
        expect_target_untouched();
    }
}

// A peer that sends a byte now and then, never idle for long, still ends
// the download at its total deadline; each byte is progress the page sees.
TEST_F(UpdaterPlugin, ADripFeedEndsAtTheTotalDeadline) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    std::atomic<bool> done{false};
    std::thread drip([&] {
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        acceptor.accept(socket, error);
        if (error) return;
        char request[4096];
        socket.read_some(boost::asio::buffer(request), error);
        boost::asio::write(
            socket, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")), error);
        // The hostile peer's own pace; bounded, and ended by the client.
        for (int i = 0; !done && !error && i < 1000; ++i) {
            boost::asio::write(socket, boost::asio::buffer("x", 1), error);
            std::this_thread::sleep_for(50ms);
        }
    });
    offered = description("0.5.8", signer.signature_base64(payload),
                          "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/download/orvane");
    auto settings = config();
    settings.download_idle = 10s;
    settings.download_total = 2s;
    install(settings);
    const std::uint32_t rid = check_offer();
    const auto answer =
        call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":5})");
    done = true;
    drip.join();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "failed to download update: it took longer than 2 seconds");
    EXPECT_GE(channel_messages("5").size(), 2u) << "the bytes that came were reported";
    expect_target_untouched();
    // The one installation at a time is free again.
    download_answer.reset();
    install(config());
    serve_package(payload, signer.signature_base64(payload));
    const std::uint32_t next = check_offer();
    EXPECT_EQ(
        call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(next) + R"(,"onEvent":6})").text,
        "null");
}

TEST_F(UpdaterPlugin, HandlesAreClosedOnceAndTheStepsDoNotRunApart) {
    const std::uint32_t rid = check_offer();
    const std::string handle = R"({"rid":)" + std::to_string(rid) + "}";
    EXPECT_EQ(call("plugin:updater|download", handle).text,
              "an update is downloaded and installed in one step, with download_and_install");
    EXPECT_EQ(call("plugin:updater|install", handle).text,
              "an update is downloaded and installed in one step, with download_and_install");
    EXPECT_EQ(call("plugin:resources|close", handle).text, "null");
    EXPECT_EQ(call("plugin:resources|close", handle).text, "unknown update handle " + std::to_string(rid));
    EXPECT_EQ(call("plugin:updater|download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":1})").text,
              "unknown update handle " + std::to_string(rid));
    EXPECT_EQ(call("plugin:updater|download_and_install", R"({"rid":1})").text,
              "command plugin:updater|download_and_install missing required key onEvent");
    expect_target_untouched();
}

TEST_F(UpdaterPlugin, OneInstallationAtATime) {
    download_answer = testkit::Response{.fault = testkit::Fault::never_answer};
    const std::uint32_t rid = check_offer();
    const std::string args = R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":1})";
    std::optional<CommandResult> first;
    commands->dispatch({"plugin:updater|download_and_install", json::Value::parse(args)},
                       [&](CommandResult result) { first = std::move(result); });
    ASSERT_TRUE(server.wait_until([&] { return server.requests().size() == 2; }));
    EXPECT_EQ(call("plugin:updater|download_and_install", args).text,
              "failed to install update: another update is being installed");
    while (!first) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(first->error(), "failed to download update: timed out");
    // Once it has ended, the next may start.
    download_answer.reset();
    EXPECT_EQ(call("plugin:updater|download_and_install", args).text, "null");
}

TEST_F(UpdaterPlugin, WithoutAPublicKeyNothingIsAsked) {
    auto c = config();
    c.pubkey.clear();
    install(c);
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"plugin:updater|check", "{}"},
             {"plugin:updater|download_and_install", R"({"rid":1,"onEvent":1})"},
             {"plugin:resources|close", R"({"rid":1})"}})
        EXPECT_EQ(call(command, args).text, "updates are not available in this build") << command;
    EXPECT_TRUE(server.requests().empty());
}

// An executable the package manager installed is never replaced from here:
// every updater command says where it is and who updates it, and nothing
// is asked of the update server.
TEST_F(UpdaterPlugin, APackageManagersInstallationIsLeftToThePackageManager) {
    auto c = config();
    c.executable = "/usr/bin/orvane";
    install(c);
    const std::string refusal =
        "Hey Orvane is installed in /usr/bin, where the system's package manager owns it: update it through the "
        "package manager";
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"plugin:updater|check", "{}"},
             {"plugin:updater|download", R"({"rid":1,"onEvent":1})"},
             {"plugin:updater|install", R"({"rid":1})"},
             {"plugin:updater|download_and_install", R"({"rid":1,"onEvent":1})"},
             {"plugin:resources|close", R"({"rid":1})"}})
        EXPECT_EQ(call(command, args).text, refusal) << command;
    EXPECT_TRUE(server.requests().empty());
}

TEST(PackageManagerRefusal, OnlySystemPrefixesBelongToThePackageManager) {
    struct Case {
        const char* executable;
        bool refused;
    };
    // clang-format off
    const Case cases[] = {
        {"/usr/bin/orvane", true},           {"/usr/lib/orvane/orvane", true},
        {"/bin/orvane", true},               {"/sbin/orvane", true},
        {"/usr/local/bin/orvane", false},    {"/home/user/.local/bin/orvane", false},
        {"/opt/orvane/orvane", false},       {"/usrlocal/bin/orvane", false},
        {"/usr/local/../bin/orvane", true},  {"/home/user/../../usr/bin/orvane", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(package_manager_refusal(c.executable).has_value(), c.refused) << c.executable;
    }
    EXPECT_EQ(package_manager_refusal("/usr/local/../bin/orvane").value(),
              "Hey Orvane is installed in /usr/bin, where the system's package manager owns it: update it through "
              "the package manager");
}

TEST(SemanticVersions, OrderByPrecedence) {
    const char* ascending[] = {"0.5.6",      "0.5.7-alpha",  "0.5.7-alpha.1", "0.5.7-alpha.beta",
                               "0.5.7-beta", "0.5.7-beta.2", "0.5.7-beta.11", "0.5.7-rc.1",
                               "0.5.7",      "0.5.8",        "0.10.0",        "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_semantic_version(ascending[i]), b = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i];
        EXPECT_LT(compare_precedence(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_precedence(*b, *a), 0);
    }
    EXPECT_EQ(compare_precedence(*parse_semantic_version("1.2.3+build.5"), *parse_semantic_version("1.2.3")), 0);
    for (const char* bad : {"1.2", "1.2.3.4", "1.2.x", "1.2.3-", "1.2.3-a..b", "", "00.6.0", "0.06.0", "0.6.00",
                            "v0.6.0", "V0.6.0", " 0.6.0", "0.6.0 ", "1.0.0-01", "1.0.0+", "1.0.0+a..b", "1.0.0+a_b"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    for (const char* good : {"0.0.0", "10.20.30", "1.0.0-0", "1.0.0-0a", "1.0.0-x-y.1+001.sha-5"})
        EXPECT_TRUE(parse_semantic_version(good)) << good;
}

TEST(ElfCheck, AcceptsOnlyExecutablesForThisMachine) {
    EXPECT_TRUE(check_elf_executable(ORVANE_UPDATE_PAYLOAD).ok());
    const fs::path file = fs::temp_directory_path() / ("orvane-elf-" + std::to_string(::getpid()));
    std::string header = read_file(ORVANE_UPDATE_PAYLOAD).substr(0, 64);
    header[18] = static_cast<char>(0xB7);  // e_machine: another processor
    header[19] = 0;
    std::ofstream(file, std::ios::binary) << header;
    EXPECT_EQ(check_elf_executable(file).error(), "the package is an ELF file for another machine");
    std::ofstream(file, std::ios::binary) << "\x7f"
                                             "ELF";
    EXPECT_EQ(check_elf_executable(file).error(), "the package is not an ELF executable");
    fs::remove(file);
}

}  // namespace
}  // namespace orvane::update
