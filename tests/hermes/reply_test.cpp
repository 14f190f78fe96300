/*
 * Checks parse_hermes_reply against tables of JSON bodies. An accepted body is parsed, turned back
 * into JSON with to_json and compared as text with the record that shape builds; a refused one
 * must give an error holding a given fragment. The rows also fix how a body is read: the strict
 * reading keeps values untouched, the lenient one trims them and looks under other names, and the
 * fallback takes what remains.
 */
#include <gtest/gtest.h>

#include "hermes/reply.hpp"

namespace orvane::hermes::callback {
namespace {

// Each argument is raw JSON, so a string brings its own quotes and an absent value is the word
// null. Member order matters, because the result is compared as text.
std::string shape(const char* kind, const char* turn_id, const char* text, const char* detail = "null",
                  const char* code = "null", const char* message = "null", const char* usage = "null") {
    return std::string(R"({"kind":)") + kind + R"(,"turn_id":)" + turn_id + R"(,"text":)" + text + R"(,"detail":)" +
           detail + R"(,"code":)" + code + R"(,"message":)" + message + R"(,"usage":)" + usage + "}";
}

TEST(HermesReplyReader, ReadsEveryAcceptedShape) {
    // Arrays nested 127 deep plus the enclosing object make 128 levels; the refused table has a
    // body of 129.
    const std::string deepest_usage = std::string(127, '[') + std::string(127, ']');
    struct Case {
        std::string body;
        std::string expected;
    };
    // The seven-element array is read by position, in the order shape writes: the first is the
    // kind, the fifth the code, the seventh the usage. In the fallback rows the top-level "t1"
    // beside a blank text is lost, while " t " from the payload keeps its blanks. In the
    // three-element array the second element becomes the text and the third gives the turn id.
    const Case cases[] = {
        // As deep as a reply may nest: the record and 127 levels inside it.
        {R"({"kind":"status","usage":)" + deepest_usage + "}",
         shape(R"("status")", "null", "null", "null", "null", "null", deepest_usage.c_str())},
        // Strict record, kept exactly as sent.
        {R"({"kind":"final","text":"hi","turn_id":"t1"})", shape(R"("final")", R"("t1")", R"("hi")")},
        {R"({"kind":"final","text":" hi ","usage":{"tokens":3},"extra":1})",
         shape(R"("final")", "null", R"(" hi ")", "null", "null", "null", R"({"tokens":3})")},
        {R"(["final","t1","hi",null,"c",null,[1]])",
         shape(R"("final")", R"("t1")", R"("hi")", "null", R"("c")", "null", "[1]")},
        {R"({"kind":"status"})", shape(R"("status")", "null", "null")},
        {R"({"kind":"status","response":"thinking"})", shape(R"("status")", "null", "null")},
        {R"({"kind":"partial","text":"he"})", shape(R"("partial")", "null", R"("he")")},
        {R"({"kind":"Final","text":"x"})", shape(R"("Final")", "null", R"("x")")},
        // Lenient object: words under another name, values trimmed.
        {R"({"text":"hi"})", shape(R"("final")", "null", R"("hi")")},
        {R"({"message":" hi "})", shape(R"("final")", "null", R"("hi")", "null", "null", R"("hi")")},
        {R"({"payload":{"content":"hi","turnId":"t2"}})", shape(R"("final")", R"("t2")", R"("hi")")},
        {R"({"kind":5,"answer":"x"})", shape(R"("final")", "null", R"("x")")},
        {R"({"kind":"error","code":" E1 ","message":"boom","detail":5})",
         shape(R"("error")", "null", R"("boom")", "null", R"("E1")", R"("boom")")},
        {R"({"turnId":" t3 ","reply":"a","payload":{"turn_id":"t4","detail":" d "}})",
         shape(R"("final")", R"("t3")", R"("a")", R"("d")")},
        {R"({"turn_id":"  ","text":"a","payload":{"turnId":"t5"},"usage":null,"kind":null})",
         shape(R"("final")", R"("t5")", R"("a")")},
        // Fallback shape: a final reply whose words are missing or blank.
        {R"({"kind":"final","turn_id":"t1","text":"  "})", shape(R"("final")", "null", "null")},
        {R"({})", shape(R"("final")", "null", "null")},
        {R"({"content":"","message":""})", shape(R"("final")", "null", R"("")")},
        {R"({"content":null,"message":" m ","payload":{"turn_id":""}})",
         shape(R"("final")", "null", R"("m")", "null", "null", R"("m")")},
        {R"({"message":"","payload":{"turn_id":" t "}})", shape(R"("final")", R"(" t ")", R"("")")},
        {R"([null,"c",{"turn_id":"t6"}])", shape(R"("final")", R"("t6")", R"("c")")},
    };
    for (const auto& c : cases) {
        const auto reply = parse_hermes_reply(c.body);
        // An ASSERT, since value() below needs a successful reply; the streamed error() is
        // evaluated only when the assertion fails.
        ASSERT_TRUE(reply.ok()) << c.body << ": " << reply.error();
        EXPECT_EQ(json::dump(to_json(reply.value())), c.expected) << c.body;
    }
}

TEST(HermesReplyReader, RefusesWhatNoShapeReads) {
    struct Case {
        std::string body;
        // A fragment of the error, so the rest of its wording is free to differ.
        const char* error_part;
    };
    // The body with 100,000 levels must come back as an error instead of using up the stack.
    const Case cases[] = {
        {R"({"kind":"status","usage":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "recursion limit exceeded"},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
        {"not json", "syntax error"},
        {"", "syntax error"},
        {R"("hi")", "invalid type: string \"hi\", expected struct HermesHttpCallback"},
        {"42", "expected struct HermesHttpCallback"},
        {R"({"message":5})", "invalid type: integer `5`, expected a string"},
        {"[1,2]", "invalid length 2, expected struct HermesHttpCallback with 3 elements"},
        {R"({"kind":"final"} trailing)", "syntax error"},
        // A number no double holds is the parser's range error, not a crash.
        {R"({"kind":"final","text":"hi","usage":{"tokens":1e400}})", "number overflow parsing '1e400'"},
        {R"({"kind":"status","usage":-1e400})", "number overflow"},
    };
    for (const auto& c : cases) {
        const auto reply = parse_hermes_reply(c.body);
        // The first body is over 200,000 characters long, so only its first 80 are printed.
        ASSERT_FALSE(reply.ok()) << c.body.substr(0, 80);
        EXPECT_NE(reply.error().find(c.error_part), std::string::npos)
            << c.body.substr(0, 80) << " -> " << reply.error();
        // The parser's own exception tag must not show in the error text.
        EXPECT_EQ(reply.error().find("json.exception"), std::string::npos) << reply.error();
    }
}

}  // namespace
}  // namespace orvane::hermes::callback
