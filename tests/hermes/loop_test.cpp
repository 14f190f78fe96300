/*
 * Follows one turn around the whole loop: a command starts the callback server, another posts the
 * turn to the fake gateway, and the gateway posts its replies back. The outcome is then checked
 * from three sides: the HTTP status of each reply, the events emitted and the replies stored.
 */
#include <gtest/gtest.h>

#include "tests/hermes/dispatcher_fixture.hpp"
#include "tests/hermes/fake_gateway.hpp"

namespace orvane::hermes::testing {
namespace {

using TurnLoop = HermesCommands;

TEST_F(TurnLoop, ATurnComesBackAsEventsAndStoredReplies) {
    // The gateway signs with "reply-secret" without blanks, so its replies are accepted only if
    // the command trims the secret it is given.
    const auto started = call("start_callback_server", R"({"replySecret":" reply-secret ","preferredPort":0})");
    ASSERT_TRUE(started.ok) << started.text;
    const std::string reply_url = json::Value::parse(started.text)["replyUrl"];

    FakeGatewayOptions options;
    // The fifth reply has no kind and nests its fields under payload. The last has its kind in
    // capitals and no turn id, and is the one expected to be refused with 400.
    options.replies = {
        R"({"kind":"status","turn_id":"{turn_id}","text":"thinking"})",
        R"({"kind":"delta","turn_id":"{turn_id}","text":"Hel"})",
        R"({"kind":"stream","turn_id":"{turn_id}","text":"Hello"})",
        R"({"kind":"final","turn_id":"{turn_id}","text":"Hello there.","usage":{"output_tokens":3}})",
        R"({"payload":{"content":" odd shape ","turnId":"{turn_id}"}})",
        R"({"kind":"error","turn_id":"{turn_id}","code":"E_TOOL","message":"tool failed"})",
        R"({"kind":"FINAL","text":"refused"})",
    };
    FakeGateway gateway(options);

    const std::string request = json::dump(
        json::Json{{"request",
                    {{"baseUrl", gateway.base_url()},
                     {"secret", "subscription-secret"},
                     {"text", "Hello?"},
                     {"chatId", "chat-1"},
                     {"turnId", "turn-7"},
                     {"callbackUrl", reply_url},
                     {"history", json::Json::array({{{"role", "user"}, {"text", "Hello?"}, {"phase", "final"}}})}}}});
    const auto posted = call("send_hermes_test_turn", request);
    ASSERT_TRUE(posted.ok) << posted.text;
    EXPECT_EQ(json::Value::parse(posted.text)["status"], 202);

    // A status is recorded only after the callback server has answered, so seven statuses mean the
    // whole script has been posted. Events are waited for separately, and six are expected because
    // the refused reply emits none.
    ASSERT_TRUE(wait_until([&] { return gateway.reply_statuses().size() == options.replies.size(); }));
    EXPECT_EQ(gateway.reply_statuses(), (std::vector<unsigned>{204, 204, 204, 204, 204, 204, 400}));
    ASSERT_TRUE(wait_until([&] { return events.events().size() == 6; }));

    std::vector<std::string> names;
    for (const auto& [name, payload] : events.events()) {
        names.push_back(name);
        EXPECT_EQ(json::Value::parse(payload)["turn_id"], "turn-7") << payload;
    }
    // Both the delta and the stream reply arrive as agent.stream, and the oddly shaped one as
    // agent.reply.
    EXPECT_EQ(names, (std::vector<std::string>{"agent.status", "agent.stream", "agent.stream", "agent.reply",
                                               "agent.reply", "session.error"}));

    const auto stored = json::Value::parse(call("get_callback_replies").text);
    // Of the six accepted replies, the delta and the stream are not stored, which leaves status,
    // final, the odd shape and error.
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0]["kind"], "status");
    EXPECT_EQ(
        json::dump(stored[1]),
        R"({"code":null,"detail":null,"kind":"final","message":null,"text":"Hello there.","turn_id":"turn-7","usage":{"output_tokens":3}})");
    EXPECT_EQ(stored[2]["text"], "odd shape");
    EXPECT_EQ(stored[3]["code"], "E_TOOL");
    // The raw text is compared because parsing into a Value sorts the keys, as the dump above
    // shows. This second call also shows that reading the replies does not clear them.
    EXPECT_EQ(call("get_callback_replies").text.rfind(R"([{"kind":"status","turn_id":"turn-7","text":"thinking",)", 0),
              0u)
        << "keys in record order";
}

}  // namespace
}  // namespace orvane::hermes::testing
