/*
 * Exercises the two edits made to the agent's files under HOME: the callback in the webhook
 * subscriptions, which are JSON, and the enabled webhook platform in the configuration, which is
 * YAML. Each fixture brings its own AgentWorld, whose paths the tests fill with a starting file
 * before they call the edit. Results are checked against golden files, through PyYAML as the agent
 * would read them, or byte by byte where a refusal must leave the file alone. The configuration
 * tests therefore need python3 with its yaml module.
 */
#include <regex>

#include <gtest/gtest.h>

#include "hermes/agent_files.hpp"
#include "hermes/yaml_document.hpp"
#include "tests/hermes/agent_rig.hpp"

namespace orvane::hermes::client {
namespace {

namespace fs = std::filesystem;
using testing::AgentWorld;
using testing::read_file;
using testing::write_file;

// The build has to define the macro as a string literal naming the directory.
const fs::path golden_dir = fs::path(ORVANE_HERMES_GOLDEN_DIR);

// New secrets differ from run to run, so the golden files hold a placeholder. The quotes in the
// pattern make it match whole strings of exactly 64 lowercase hex digits; a given value such as
// "reply-secret" stays and is compared.
std::string without_new_secrets(const std::string& text) {
    return std::regex_replace(text, std::regex("\"[0-9a-f]{64}\""), "\"<new secret>\"");
}

unsigned mode_of(const fs::path& path) {
    // Zeroed first, so a failed stat gives mode 0, which none of the expectations accept. stat
    // follows links, and the mask drops the file type: 0100600 becomes 0600.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class SubscriptionFile : public ::testing::Test {
protected:
    AgentWorld world;
};

TEST_F(SubscriptionFile, WritesTheCallbackWhereReadingFindsTheSubscription) {
    // Each golden pair: <name>.input.json (absent: no file) and <name>.expected.json.
    for (const char* name : {"fresh", "subscriptions_object", "subscriptions_number", "array_root", "existing_timeout",
                             "both_places", "no_subscription_yet"}) {
        SCOPED_TRACE(name);
        // The names share one world, so what the previous one wrote has to go first; otherwise
        // "fresh" would not be fresh in another order.
        fs::remove_all(world.home / ".hermes");
        const auto input = golden_dir / (std::string(name) + ".input.json");
        if (fs::exists(input)) write_file(world.subscriptions_file(), read_file(input));
        ASSERT_TRUE(upsert_orvane_webhook_callback("http://127.0.0.1:8645/reply", "reply-secret").ok());
        // Compared as text, so the layout and key order of the written file are fixed too.
        EXPECT_EQ(without_new_secrets(read_file(world.subscriptions_file())),
                  read_file(golden_dir / (std::string(name) + ".expected.json")));
        // Reading finds the subscription that was written.
        auto found = load_orvane_webhook_subscription();
        // Two layers: the reading has to succeed, and it has to have found a subscription.
        ASSERT_TRUE(found.ok() && found.value());
        EXPECT_EQ((*found.value())["deliver_extra"]["url"], "http://127.0.0.1:8645/reply");
    }
}

TEST_F(SubscriptionFile, RefusalsLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        const char* file;
        const char* error;
    };
    // In the third row the top-level entry decides, although a usable one stands under
    // "subscriptions". In the last, column 38 is the closing quote of the stray "x": the message
    // gives the place and the kind of token but not the secret in front of it.
    const Case cases[] = {
        {"deliver_extra a string", R"({"orvane":{"deliver_extra":"http://old"}})",
         "Hermes orvane deliver_extra is not an object."},
        {"subscription a list", R"({"subscriptions":{"orvane":[1]}})",
         "Hermes orvane webhook subscription is not an object."},
        {"top-level subscription a string", R"({"orvane":"x","subscriptions":{"orvane":{}}})",
         "Hermes orvane webhook subscription is not an object."},
        {"not JSON", R"({"orvane":{"secret":"s3cr3t-value" "x"}})",
         "failed to parse Hermes webhook subscriptions: syntax error while parsing object - unexpected string "
         "literal; expected '}' at line 1 column 38"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(world.subscriptions_file(), c.file);
        auto written = upsert_orvane_webhook_callback("http://127.0.0.1:8645/reply", "reply-secret");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), c.error);
        // A refusal must come before the file is written, so not even its formatting may change.
        EXPECT_EQ(read_file(world.subscriptions_file()), c.file);
    }
}

TEST_F(SubscriptionFile, IsPrivateAndALinkStaysALink) {
    ASSERT_TRUE(upsert_orvane_webhook_callback("http://a/reply", "r").ok());
    // The edit creates the directory itself here, and has to make it private along with the file.
    EXPECT_EQ(mode_of(world.home / ".hermes"), 0700u);
    EXPECT_EQ(mode_of(world.subscriptions_file()), 0600u);

    // An existing readable file becomes private too.
    fs::permissions(world.subscriptions_file(), fs::perms(0644));
    ASSERT_TRUE(upsert_orvane_webhook_callback("http://a/reply", "r").ok());
    EXPECT_EQ(mode_of(world.subscriptions_file()), 0600u);

    const auto real = world.root / "dotfiles" / "subscriptions.json";
    write_file(real, R"({"orvane":{"secret":"kept"}})");
    fs::remove(world.subscriptions_file());
    // A relative link is resolved from its own directory, so the two steps up lead from .hermes
    // through the home directory to world.root. The old file is removed first because a link
    // cannot be created over an existing name.
    fs::create_symlink("../../dotfiles/subscriptions.json", world.subscriptions_file());
    ASSERT_TRUE(upsert_orvane_webhook_callback("http://b/reply", "r2").ok());
    // Renaming a new file onto the link's path would replace the link, so the edit has to reach
    // the file behind it.
    EXPECT_TRUE(fs::is_symlink(world.subscriptions_file()));
    const auto written = json::Value::parse(read_file(real));
    // The existing secret survives; a new one is for subscriptions that have none.
    EXPECT_EQ(written["orvane"]["secret"], "kept");
    EXPECT_EQ(written["orvane"]["deliver_extra"]["url"], "http://b/reply");
    EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(SubscriptionFile, WithoutHomeNothingIsTouched) {
    ::unsetenv("HOME");
    // Both edits find their file through HOME, so without it they fail with the same message.
    auto written = upsert_orvane_webhook_callback("http://a/reply", "r");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "HOME is not set");
    auto enabled = ensure_hermes_webhook_platform_enabled();
    ASSERT_FALSE(enabled.ok());
    EXPECT_EQ(enabled.error(), "HOME is not set");
}

TEST(DefaultSubscription, CarriesTheRouteTextsAndAFreshSecret) {
    const auto first = default_orvane_subscription();
    const auto second = default_orvane_subscription();
    EXPECT_EQ(first["description"], "Hey Orvane realtime voice chat app webhook route");
    EXPECT_EQ(first["deliver"], "http_callback");
    // The placeholder in braces has to stay in the text unexpanded.
    EXPECT_TRUE(first["prompt"].get<std::string>().ends_with("otherwise.\n\nPayload:\n{__raw__}"));
    // The same form that without_new_secrets looks for: 64 lowercase hex digits, which is 32
    // bytes.
    EXPECT_TRUE(std::regex_match(first["secret"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_NE(first["secret"], second["secret"]);
}

// The agent reads its configuration with PyYAML; this is what it would see.
json::Value as_the_agent_reads(const fs::path& file) {
    // safe_load follows PyYAML's own rules for plain scalars, which differ from the core schema,
    // and the detour through JSON keeps the type of each value visible to the test.
    const std::string command =
        "python3 -c 'import json, sys, yaml; "
        "print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' " +
        file.string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    // The exit status is not zero when PyYAML refuses the file, so each caller also checks that
    // the agent could load it. The pipe is read to its end before it is closed.
    EXPECT_EQ(::pclose(pipe), 0) << out;
    return json::Value::parse(out);
}

class ConfigFile : public ::testing::Test {
protected:
    // Writes the starting text, runs the edit and returns what the agent would see. The check is
    // an EXPECT because ASSERT can be used only in functions that return void.
    json::Value enable_and_read(const std::string& before) {
        write_file(world.config_file(), before);
        auto written = ensure_hermes_webhook_platform_enabled();
        EXPECT_TRUE(written.ok()) << written.error();
        return as_the_agent_reads(world.config_file());
    }
    AgentWorld world;
};

TEST_F(ConfigFile, FromNothingHoldsOnlyThePlatformSection) {
    auto written = ensure_hermes_webhook_platform_enabled();
    ASSERT_TRUE(written.ok()) << written.error();
    // True says that the file was written, false that it was left alone.
    EXPECT_TRUE(written.value());
    const auto config = as_the_agent_reads(world.config_file());
    ASSERT_EQ(config.size(), 1u);
    const auto& webhook = config["platforms"]["webhook"];
    EXPECT_EQ(webhook["enabled"], true);
    EXPECT_EQ(webhook["extra"]["host"], "127.0.0.1");
    EXPECT_EQ(webhook["extra"]["port"], 8644);
    EXPECT_TRUE(std::regex_match(webhook["extra"]["secret"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(mode_of(world.config_file()), 0600u);
    EXPECT_EQ(mode_of(world.home / ".hermes"), 0700u);
    // Closes the circle: the edit's own result has to count as configured.
    auto configured = hermes_webhook_platform_configured();
    ASSERT_TRUE(configured.ok());
    EXPECT_TRUE(configured.value());
}

TEST_F(ConfigFile, EditsKeepEverythingElseWithItsType) {
    // Each line of the model is a scalar whose type is easily lost in a rewrite. The quoted "8644"
    // and 'yes' must not lose their quotes, or the agent would read a number and a boolean. The
    // plain "no" must not gain any, as PyYAML reads it as false.
    const auto config = enable_and_read(
        "model:\n  default: \"8644\"\n  flag: 'yes'\n  version: \"1.0\"\n  plain: 7\n  ratio: 0.5\n"
        "  answer: no\n  tagged: !!str 123\n  text: |\n    two\n    lines\n  empty:\n"
        "platforms:\n  webhook:\n    enabled: false\n    extra:\n      port: 9000\n      secret: \"0123\"\n");
    const auto& model = config["model"];
    EXPECT_EQ(model["default"], "8644");
    EXPECT_EQ(model["flag"], "yes");
    EXPECT_EQ(model["version"], "1.0");
    EXPECT_EQ(model["plain"], 7);
    EXPECT_EQ(model["ratio"], 0.5);
    EXPECT_EQ(model["answer"], false) << "a plain scalar stays plain for the agent's reader";
    EXPECT_EQ(model["tagged"], "123");
    EXPECT_EQ(model["text"], "two\nlines\n");
    EXPECT_TRUE(model["empty"].is_null());
    // Existing settings win over the defaults: port 9000 and the secret stay, the missing host is
    // filled in, and enabled turns from false to true.
    const auto& webhook = config["platforms"]["webhook"];
    EXPECT_EQ(webhook["enabled"], true);
    EXPECT_EQ(webhook["extra"]["port"], 9000);
    EXPECT_EQ(webhook["extra"]["secret"], "0123");
    EXPECT_EQ(webhook["extra"]["host"], "127.0.0.1");
}

TEST_F(ConfigFile, ShapesThatAreNoMappingsAreReplaced) {
    struct Case {
        const char* name;
        const char* before;
        const char* kept_key;  // a top-level key still there, or nullptr
    };
    // What stands where a mapping is needed is replaced whole, so "telegram" in the list is gone
    // as well. Keys beside it stay: the first row ends with "platforms" and "name", two keys in
    // all.
    const Case cases[] = {
        {"platforms a list", "platforms:\n  - webhook\n  - telegram\nname: agent\n", "name"},
        {"webhook a string", "platforms:\n  webhook: on\n", nullptr},
        {"extra a number", "platforms:\n  webhook:\n    extra: 5\n", nullptr},
        {"root a scalar", "just text\n", nullptr},
        {"root a sequence", "- a\n- b\n", nullptr},
        {"empty document", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = enable_and_read(c.before);
        const auto& platforms = config["platforms"];
        ASSERT_TRUE(platforms.is_object());
        EXPECT_EQ(platforms.size(), 1u);
        EXPECT_EQ(platforms["webhook"]["enabled"], true);
        EXPECT_EQ(platforms["webhook"]["extra"]["port"], 8644);
        EXPECT_EQ(config.size(), c.kept_key ? 2u : 1u);
        if (c.kept_key) EXPECT_TRUE(config.contains(c.kept_key));
    }
}

TEST_F(ConfigFile, OnlyTheBooleanTrueCountsAsEnabled) {
    struct Case {
        const char* enabled;
        bool configured;
    };
    // The value is judged by the core schema, where "yes" is a string, and 1 is an integer. Quotes
    // make "true" a string as well, while an explicit !!bool tag gives the boolean.
    const Case cases[] = {{"true", true}, {"True", true}, {"!!bool true", true}, {"\"true\"", false},
                          {"yes", false}, {"1", false},   {"false", false},      {"~", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled);
        // The extra section is complete in each row, so the enabled value alone decides.
        write_file(world.config_file(), std::string("platforms:\n  webhook:\n    enabled: ") + c.enabled +
                                            "\n    extra: {host: h, port: 1, secret: s}\n");
        auto configured = hermes_webhook_platform_configured();
        ASSERT_TRUE(configured.ok()) << configured.error();
        EXPECT_EQ(configured.value(), c.configured);
        auto written = ensure_hermes_webhook_platform_enabled();
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(written.value(), !c.configured) << "rewritten exactly when not enabled";
    }
}

// Every shape the file takes before and after the agent's setup reads as a
// verdict, never as a lookup fault; a missing key is a disabled platform.
TEST_F(ConfigFile, EveryShapeOfTheFileGivesAVerdict) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        bool configured;
    };
    // The tagged and aliased rows have to be resolved to the mapping they stand for before
    // "enabled" is looked up.
    const Case cases[] = {
        {"no file", nullptr, false},
        {"empty file", "", false},
        {"as the install leaves it", "model:\n  default: m\nterminal:\n  backend: local\n", false},
        {"platforms empty", "platforms: {}\n", false},
        {"platforms null", "platforms:\n", false},
        {"platforms a list", "platforms:\n  - webhook\n", false},
        {"another platform only", "platforms:\n  telegram:\n    enabled: true\n", false},
        {"webhook empty", "platforms:\n  webhook: {}\n", false},
        {"webhook a scalar", "platforms:\n  webhook: true\n", false},
        {"webhook without enabled", "platforms:\n  webhook:\n    extra: {port: 8644}\n", false},
        {"root a scalar", "just text\n", false},
        {"enabled", "platforms:\n  webhook:\n    enabled: true\n", true},
        {"enabled in tagged maps", "platforms: !!map\n  webhook: !!map {enabled: true}\n", true},
        {"enabled behind an alias", "base: &on {enabled: true}\nplatforms:\n  webhook: *on\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that does not exist is no error, so this also works on the first row.
        fs::remove(world.config_file());
        if (c.text) write_file(world.config_file(), c.text);
        auto configured = hermes_webhook_platform_configured();
        ASSERT_TRUE(configured.ok()) << configured.error();
        EXPECT_EQ(configured.value(), c.configured);
        // Each shape must also be one the edit can start from, and the verdict is then read anew
        // from the file.
        auto written = ensure_hermes_webhook_platform_enabled();
        ASSERT_TRUE(written.ok()) << written.error();
        configured = hermes_webhook_platform_configured();
        ASSERT_TRUE(configured.ok()) << configured.error();
        EXPECT_TRUE(configured.value()) << "enabled once written";
    }
}

// Aliases can make a few lines stand for a document without practical end,
// which the writer would spell out in full: it is refused and left as it is.
TEST_F(ConfigFile, ADocumentThatExpandsBeyondItsBoundsIsRefusedAndKept) {
    // Billions of nodes: each line lists the one before ten times.
    std::string billions = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // a0 holds ten scalars and each line multiplies by ten, so a8 alone stands for 10^9 of them,
    // far above the bound of 100000.
    for (int i = 1; i < 9; ++i) {
        const std::string previous = "*a" + std::to_string(i - 1);
        billions += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) billions += (j ? ", " : "") + previous;
        billions += "]\n";
    }
    // Few nodes, but deep: each line nests the one before in ten more levels.
    std::string deep = "d0: &d0 x\n";
    // Each of the 119 lines adds ten levels, so the last one nests 1190 deep. All lines together
    // expand to fewer than 72000 nodes, which stays below the other bound, so the depth is what
    // gets refused.
    for (int i = 1; i < 120; ++i)
        deep += "d" + std::to_string(i) + ": &d" + std::to_string(i) + " " + std::string(10, '[') + "*d" +
                std::to_string(i - 1) + std::string(10, ']') + "\n";
    const std::string too_many = "the document stands for more than 100000 nodes once its aliases are expanded";
    const std::string too_deep = "the document nests more than 1000 levels deep once its aliases are expanded";
    // The second case has no end at all, but each round adds few nodes, so it meets the depth
    // bound long before the node bound.
    const struct {
        const char* name;
        std::string text;
        std::string refusal;
    } cases[] = {
        {"billions of nodes", billions, too_many},
        {"an alias inside the node it names", "base: &b\n  webhook: *b\n", too_deep},
        {"aliases nesting deep", deep, too_deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(world.config_file(), c.text);
        // Reading and editing give the same message, because both turn the document down while
        // parsing it.
        const std::string refusal = "failed to parse Hermes config: " + c.refusal;
        auto configured = hermes_webhook_platform_configured();
        ASSERT_FALSE(configured.ok());
        EXPECT_EQ(configured.error(), refusal);
        auto written = ensure_hermes_webhook_platform_enabled();
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), refusal);
        EXPECT_EQ(read_file(world.config_file()), c.text);
    }
}

TEST_F(ConfigFile, AConfiguredFileIsNotTouched) {
    // The port is a string and the secret is null, yet the file is left alone: being enabled is
    // enough. A rewrite would also lose the comment, which yaml-cpp does not keep.
    write_file(world.config_file(),
               "# the user's notes\nplatforms:\n  webhook:\n    enabled: True\n    extra:\n      host: 0.0.0.0\n"
               "      port: \"8644\"\n      secret: ~\n");
    struct stat before {};
    ::stat(world.config_file().c_str(), &before);
    auto written = ensure_hermes_webhook_platform_enabled();
    ASSERT_TRUE(written.ok());
    EXPECT_FALSE(written.value());
    struct stat after {};
    ::stat(world.config_file().c_str(), &after);
    // Inode and modification time would show a rewrite even if it had produced the same text:
    // replacing the file changes the first, writing into it the second.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(read_file(world.config_file()).starts_with("# the user's notes"));
}

TEST_F(ConfigFile, TagsSurviveTheRewrite) {
    // The last, a lone non-specific tag at the very end of the file, is an
    // empty string, which yaml-cpp reads as a nameless core tag.
    write_file(world.config_file(), "token: !env HERMES_TOKEN\ncount: !!int \"12\"\nname: !!str 12\nbare: !");
    ASSERT_TRUE(ensure_hermes_webhook_platform_enabled().ok());
    // Read with yaml-cpp because PyYAML's safe_load refuses the unknown tag !env. The short form
    // !!int comes back as the full tag it stands for.
    const auto document = YAML::LoadFile(world.config_file().string());
    EXPECT_EQ(document["token"].Tag(), "!env");
    EXPECT_EQ(document["token"].Scalar(), "HERMES_TOKEN");
    EXPECT_EQ(document["count"].Tag(), "tag:yaml.org,2002:int");
    EXPECT_EQ(document["name"].Tag(), "tag:yaml.org,2002:str");
    EXPECT_EQ(document["bare"].Tag(), "!");
    EXPECT_EQ(document["bare"].Scalar(), "");
}

// yaml-cpp reads a tag that neither its writer nor the agent's own reader
// takes: the file is read, but the edit fails naming the tag, and the file
// stays as it was.
TEST_F(ConfigFile, ATagThatCannotBeWrittenBackFailsTheEditAndKeepsTheFile) {
    const std::string text = "model: !a!b gpt\n";
    write_file(world.config_file(), text);
    auto configured = hermes_webhook_platform_configured();
    // Reading does not depend on the tag being writable, so the check gives a verdict where the
    // edit fails.
    ASSERT_TRUE(configured.ok()) << configured.error();
    EXPECT_FALSE(configured.value());
    auto written = ensure_hermes_webhook_platform_enabled();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "failed to serialize Hermes config: the tag !a!b cannot be written back");
    // The failure has to come before the file is opened for writing, or the old text would be
    // lost.
    EXPECT_EQ(read_file(world.config_file()), text);
}

TEST_F(ConfigFile, FilesItCannotReadAreErrorsAndStayUnchanged) {
    struct Case {
        const char* name;
        std::string text;
        std::string error_start;
    };
    // Invalid UTF-8 is reported as a failure to read, before any parsing. In the last row the
    // comma is named and not the number of documents, so the search for stray commas covers the
    // whole text and comes first.
    const Case cases[] = {
        {"two documents", "a: 1\n---\nb: 2\n", "failed to parse Hermes config: the file holds 2 YAML documents"},
        {"not YAML", "a: [1, 2\n", "failed to parse Hermes config: line "},
        {"not UTF-8", "a: \xff\n", "failed to read Hermes config: "},
        // yaml-cpp alone loops on these for ever, growing as it goes.
        {"a stray comma", ",\n", "failed to parse Hermes config: line 1 column 1: no YAML node can start here"},
        {"a stray comma before a map", ",{\"platforms\": {}}\n",
         "failed to parse Hermes config: line 1 column 1: no YAML node can start here"},
        {"a stray comma in a later document", "a: 1\n---\n  ,\n",
         "failed to parse Hermes config: line 3 column 3: no YAML node can start here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(world.config_file(), c.text);
        auto written = ensure_hermes_webhook_platform_enabled();
        ASSERT_FALSE(written.ok());
        // Only the start is compared, since what follows can be the YAML library's own wording.
        EXPECT_TRUE(written.error().starts_with(c.error_start)) << written.error();
        auto configured = hermes_webhook_platform_configured();
        ASSERT_FALSE(configured.ok());
        // The check and the edit have to report the same fault for the same file.
        EXPECT_EQ(configured.error(), written.error());
        EXPECT_EQ(read_file(world.config_file()), c.text);
    }
}

TEST(YamlDocument, ComparesByTheCoreSchema) {
    // Each text is parsed as a whole document, so the comparison covers keys and lengths as well
    // as scalars.
    auto node = [](const char* text) { return yaml_document::parse(text).value(); };
    EXPECT_TRUE(yaml_document::core_equal(node("a: true"), node("a: True")));
    // Scalars are compared by value once their type is known: 0x10 and 16 are the same integer,
    // while the quoted "16" further down is a string and differs.
    EXPECT_TRUE(yaml_document::core_equal(node("a: 0x10"), node("a: 16")));
    EXPECT_TRUE(yaml_document::core_equal(node("a: 1.50"), node("a: 1.5")));
    EXPECT_TRUE(yaml_document::core_equal(node("a: ~"), node("a: null")));
    EXPECT_FALSE(yaml_document::core_equal(node("a: \"16\""), node("a: 16")));
    // In the core schema "yes" is a plain string, in line with the verdict on "enabled: yes"
    // above.
    EXPECT_FALSE(yaml_document::core_equal(node("a: yes"), node("a: true")));
    EXPECT_FALSE(yaml_document::core_equal(node("a: 1"), node("b: 1")));
    EXPECT_FALSE(yaml_document::core_equal(node("[1, 2]"), node("[1]")));
}

}  // namespace
}  // namespace orvane::hermes::client
