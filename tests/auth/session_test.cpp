/*
 * Checks how the account service's answer is read into a session and written out again for the
 * page. Reading is strict about required keys, types, duplicates, number range and depth, and
 * lenient about unknown keys and an incomplete user. Writing uses a fixed key order and spells out
 * absent values as null. The messages are compared word for word because a failed login passes
 * them on to the user.
 */
#include <gtest/gtest.h>

#include "auth/session.hpp"

namespace orvane::auth {
namespace {

TEST(DesktopAuthSession, ReadsTheAnswerAndWritesItInItsOwnOrder) {
    // The keys come in a mixed order, with unknown ones at the top level and inside the user. The
    // written text has the fixed order and drops the unknown ones.
    auto session = read_desktop_auth_session(
        R"({"features":["a"],"user":{"image":null,"email":"e@x","id":"1","name":"Ada","extra":[]},"token":"t","ok":true,)"
        R"("authenticated":false,"plan":null,"unknown":{"ok":1}})");
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(
        json::dump(to_json(*session)),
        R"({"ok":true,"token":"t","authenticated":false,"user":{"id":"1","email":"e@x","name":"Ada","image":null},"plan":null,"features":["a"]})");
}

TEST(DesktopAuthSession, RefusesWhatIsMissingWronglyTypedOrGivenTwice) {
    // Some limits reach into values that are otherwise ignored: the 100,000 brackets sit under the
    // unknown key "x" and still break the depth limit. 1e400 is refused because a double ends near
    // 1.8e308. A list is measured as a session given by position, hence the complaint about its
    // length.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"ok":true,"token":"t","authenticated":true})", "missing field `features`"},
        {R"({"token":"t","authenticated":true,"features":[]})", "missing field `ok`"},
        {R"({"ok":"yes","token":"t","authenticated":true,"features":[]})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"ok":true,"ok":true,"token":"t","authenticated":true,"features":[]})", "duplicate field `ok`"},
        {R"({"ok":true,"token":"t","authenticated":true,"features":[],"user":{"id":"1","id":"2","email":"e"}})",
         "duplicate field `id`"},
        {R"({"ok":true,"authenticated":true,"features":[],"user":{"email":"e"}})", "missing field `token`"},
        {R"({"ok":true,"token":"t","authenticated":true,"features":[],"user":{"id":1}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"ok":true,"token":"t","authenticated":true,"features":[],"plan":1e400})", "a number is out of range"},
        {R"({"ok":true,"token":"t","authenticated":true,"features":[],"x":)" + std::string(100'000, '[') +
             std::string(100'000, ']') + "}",
         "JSON nested deeper than 128 levels"},
        {R"({"ok":true,"token":"t","authenticated":true,"features":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"([true])", "invalid length 1, expected struct DesktopAuthSession with 6 elements"},
    };
    for (auto [body, message] : cases) {
        auto session = read_desktop_auth_session(body);
        // Stops here on an accepted body, as there would be no error to compare.
        ASSERT_FALSE(session.ok()) << body;
        EXPECT_EQ(session.error(), message) << body;
    }
    // The page reads only the user's e-mail address: the rest may be missing.
    for (const char* user : {R"({"email":"e@x"})", R"({"id":"1"})", "{}"}) {
        // Even an empty object counts as a user, so the session must hold one and not treat it as
        // absent.
        auto session = read_desktop_auth_session(
            std::string(R"({"ok":true,"token":"t","authenticated":true,"features":[],"user":)") + user + "}");
        ASSERT_TRUE(session.ok()) << user << ": " << session.error();
        ASSERT_TRUE(session->user.has_value());
    }
    auto without_id = read_desktop_auth_session(
        R"({"ok":true,"token":"t","authenticated":true,"features":[],"user":{"email":"e@x"}})");
    // A missing id is written as null, so the page finds the same four keys in each user.
    EXPECT_EQ(
        json::dump(to_json(*without_id)),
        R"({"ok":true,"token":"t","authenticated":true,"user":{"id":null,"email":"e@x","name":null,"image":null},"plan":null,"features":[]})");
    // Same names in different objects are no duplicates.
    EXPECT_TRUE(
        read_desktop_auth_session(
            R"({"ok":true,"token":"t","authenticated":true,"features":[],"x":{"ok":1},"y":[{"ok":2},{"ok":3}]})")
            .ok());
    // Text that is not JSON at all is an error result too, as when a gateway answers with an HTML
    // page.
    EXPECT_FALSE(read_desktop_auth_session("<html>").ok());
}

}  // namespace
}  // namespace orvane::auth
