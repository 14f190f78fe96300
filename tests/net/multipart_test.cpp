/*
 * Checks the form bodies that MultipartForm builds, first byte by byte and then as a local test
 * server receives them. The first test passes a fixed boundary so the whole body can be written
 * out in advance; the last one lets each form choose its own. The boundary stands both in
 * content_type() and in body(), so the header and the body of a request have to come from the same
 * form.
 */
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/multipart.hpp"
#include "run.hpp"
#include "test_server.hpp"

namespace orvane::net {
namespace {

TEST(net_multipart, writes_parts_in_order) {
    MultipartForm form("BOUNDARY");
    // The length of 6 matters: built from the bare literal, the string would stop at the NUL and
    // hold just "RIFF", and binary content would go untested.
    ASSERT_TRUE(form.add_file("file", std::string("RIFF\0\x01", 6), "orvane-capture.wav", "audio/wav").ok());
    // A raw quote would end the quoted name and a raw CR LF would end the header line, so the
    // three characters are expected as %22, %0D and %0A.
    form.add_text("model", "gpt-4o-transcribe").add_text("na\"me\r\n", "x");
    EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=BOUNDARY");
    EXPECT_EQ(form.body(),
              std::string("--BOUNDARY\r\n"
                          "Content-Disposition: form-data; name=\"file\"; filename=\"orvane-capture.wav\"\r\n"
                          "Content-Type: audio/wav\r\n\r\n") +
                  std::string("RIFF\0\x01", 6) +
                  "\r\n"
                  "--BOUNDARY\r\n"
                  "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                  "gpt-4o-transcribe\r\n"
                  "--BOUNDARY\r\n"
                  "Content-Disposition: form-data; name=\"na%22me%0D%0A\"\r\n\r\n"
                  "x\r\n"
                  "--BOUNDARY--\r\n");
}

TEST(net_multipart, refuses_a_malformed_content_type) {
    MultipartForm form;
    // "audio" has no slash and subtype. The next value does, but its line break would add a header
    // line of its own to the part.
    EXPECT_EQ(form.add_file("file", "x", "a.wav", "audio").error(), "invalid content type");
    EXPECT_EQ(form.add_file("file", "x", "a.wav", "audio/wav\r\nX: y").error(), "invalid content type");
}

TEST(net_multipart, boundaries_are_random_and_the_form_reaches_the_server) {
    MultipartForm first, second;
    EXPECT_NE(first.boundary(), second.boundary());
    EXPECT_GE(first.boundary().size(), 32u);

    testkit::TestServer server;
    server.respond("POST", "/v1/speech-to-text", testkit::Response::json(200, R"({"text":"ok"})"));
    ASSERT_TRUE(first.add_file("file", "WAVDATA", "orvane-capture.wav", "audio/wav").ok());
    first.add_text("model_id", "scribe_v2");
    // The body is taken after both parts have been added, and the headers carry this form's own
    // boundary; without it the receiver could not split the parts.
    const HttpRequest request{.method = "POST",
                              .url = server.base_url() + "/v1/speech-to-text",
                              .headers = {{"xi-api-key", "k"}, {"Content-Type", first.content_type()}},
                              .body = first.body()};
    auto response = testkit::run(
        [&]() -> boost::asio::awaitable<Result<HttpResponse>> { co_return co_await net::request(request); });
    ASSERT_TRUE(response.ok()) << response.error();
    const auto recorded = server.requests().at(0);
    EXPECT_EQ(recorded.header("Content-Type"), first.content_type());
    EXPECT_EQ(recorded.body, first.body());
}

}  // namespace
}  // namespace orvane::net
