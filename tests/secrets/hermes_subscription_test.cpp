/*
 * Checks how the two Hermes secrets get from a JSON subscriptions file in the temporary home into
 * ProviderSettings. Each table case clears the .hermes folder, arranges the file, and compares the
 * settings or the error. apply_hermes_subscription_settings changes both secrets or neither, while
 * load_orvane_webhook_subscription returns the entry itself, and both report an unusable file with
 * the same message.
 */
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "secrets/hermes_subscription.hpp"
#include "tests/secrets/support.hpp"

namespace orvane::secrets {
namespace {

class HermesSubscription : public testing::TemporaryHome {};

TEST_F(HermesSubscription, TakesBothSecretsOrNeither) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        const char* turn;  // expected hermesSecret, "old" when unchanged
        const char* reply;
    };
    const Case cases[] = {
        {"both, trimmed", R"({"orvane":{"secret":"  turn \t","deliver_extra":{"secret":"reply\u3000"}}})", "turn",
         "reply"},
        {"only the turn secret", R"({"orvane":{"secret":"turn"}})", "old", "old"},
        {"only the reply secret", R"({"orvane":{"deliver_extra":{"secret":"reply"}}})", "old", "old"},
        {"reply secret a number", R"({"orvane":{"secret":"turn","deliver_extra":{"secret":5}}})", "old", "old"},
        {"reply secret blank", R"({"orvane":{"secret":"turn","deliver_extra":{"secret":" \n "}}})", "old", "old"},
        {"turn secret null", R"({"orvane":{"secret":null,"deliver_extra":{"secret":"reply"}}})", "old", "old"},
        {"deliver_extra not an object", R"({"orvane":{"secret":"t","deliver_extra":["reply"]}})", "old", "old"},
        {"inside subscriptions",
         R"({"subscriptions":{"orvane":{"secret":"inner-turn","deliver_extra":{"secret":"inner-reply"}}}})",
         "inner-turn", "inner-reply"},
        {"top level wins over subscriptions",
         R"({"orvane":{"secret":"top","deliver_extra":{"secret":"top-r"}},)"
         R"("subscriptions":{"orvane":{"secret":"inner","deliver_extra":{"secret":"inner-r"}}}})",
         "top", "top-r"},
        {"a top-level orvane that is not an object ends the search",
         R"({"orvane":"x","subscriptions":{"orvane":{"secret":"t","deliver_extra":{"secret":"r"}}}})", "old", "old"},
        {"a root that is not an object", R"([{"orvane":{"secret":"t","deliver_extra":{"secret":"r"}}}])", "old", "old"},
        {"no subscription", R"({"other":{}})", "old", "old"},
        {"no file", nullptr, "old", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file; the case without a file depends on it.
        std::filesystem::remove_all(home / ".hermes");
        if (c.file) write_file(subscriptions_file(), c.file);
        ProviderSettings settings;
        // Both start at a known value, so a half-applied pair shows up as one field changed and
        // the other still "old".
        settings.hermes_secret = "old";
        settings.reply_secret = "old";
        settings.openai_api_key = "untouched";
        // A missing file or an incomplete entry is no error: the call succeeds and leaves the
        // settings alone.
        ASSERT_TRUE(apply_hermes_subscription_settings(settings).ok());
        EXPECT_EQ(settings.hermes_secret, c.turn);
        EXPECT_EQ(settings.reply_secret, c.reply);
        EXPECT_EQ(settings.openai_api_key, "untouched");
    }
}

TEST_F(HermesSubscription, ReportsFilesItCannotUse) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // The positions count from 1. In the first case the line break makes ",}" the second line,
    // which puts the unexpected brace at column 2.
    const Case cases[] = {
        {"invalid JSON", [&] { write_file(subscriptions_file(), "{\"orvane\":{}\n,}"); },
         "failed to parse Hermes webhook subscriptions: syntax error while parsing object key - unexpected '}'; "
         "expected string literal at line 2 column 2"},
        {"a byte-order mark", [&] { write_file(subscriptions_file(), "\xEF\xBB\xBF{}"); },
         "failed to parse Hermes webhook subscriptions: unexpected byte order mark at line 1 column 1"},
        {"a directory in its place", [&] { std::filesystem::create_directories(subscriptions_file()); },
         "failed to read Hermes webhook subscriptions: not a regular file"},
        {"a FIFO in its place",
         [&] {
             // mkfifo doesn't create missing folders. Opening a FIFO to read normally blocks until
             // a writer appears, so a reader that didn't check the file type could hang here.
             std::filesystem::create_directories(subscriptions_file().parent_path());
             ASSERT_EQ(::mkfifo(subscriptions_file().c_str(), 0600), 0);
         },
         "failed to read Hermes webhook subscriptions: not a regular file"},
        // Copying or writing 100,000 levels would exhaust the reader's stack.
        {"nested 100,000 deep",
         [&] {
             // The prefix {"orvane": takes 10 columns and its object is level 1. The 128th bracket
             // therefore stands at column 138 and opens level 129, the first one over the limit.
             write_file(subscriptions_file(),
                        R"({"orvane":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
         },
         "failed to parse Hermes webhook subscriptions: JSON nested deeper than 128 levels at line 1 column 138"},
        {"HOME unset", [] { ::unsetenv("HOME"); }, "HOME is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home / ".hermes");
        // The last case unsets HOME and nothing in the loop sets it again, so a case added after
        // it would run without a home.
        c.arrange();
        ProviderSettings settings;
        auto applied = apply_hermes_subscription_settings(settings);
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error(), c.error);
        // Called directly as well, to show that applying the settings passes the lookup's message
        // on unchanged.
        auto loaded = load_orvane_webhook_subscription();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.error);
    }
}

TEST_F(HermesSubscription, TheLookupReturnsTheSubscriptionOfAnyType) {
    // An array can't supply secrets, yet the lookup hands it over as it is; judging the type is
    // left to the code that applies it.
    write_file(subscriptions_file(), R"({"subscriptions":{"orvane":[1,2]}})");
    auto loaded = load_orvane_webhook_subscription();
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    // The first * opens the Result, the second the optional inside it, which is why both were
    // asserted before.
    EXPECT_EQ(**loaded, json::Value::parse("[1,2]"));
}

}  // namespace
}  // namespace orvane::secrets
