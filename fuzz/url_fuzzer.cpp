// URLs as users and settings type them. A parsed URL is in its normal form
// (parsing its text again changes nothing), every part of it can be asked
// for, and its query survives being read and written as form pairs.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "net/url.hpp"

using namespace orvane;

namespace {

void ask_every_part(const net::Url& url) {
    (void)url.scheme();
    (void)url.host();
    (void)url.host_address();
    (void)url.port();
    (void)url.port_or_default();
    (void)url.host_and_port();
    (void)url.path();
    (void)url.query();
    (void)url.is_secure();
    (void)url.target();
}

void check_query_round_trip(net::Url url) {
    const auto pairs = url.query_pairs();
    url.set_query_pairs(pairs);
    fuzz::check(url.query_pairs() == pairs, "the query reads back as the pairs written", url.text());
    auto again = net::Url::parse(url.text());
    fuzz::check(again.ok(), "a URL with its query rewritten still parses", url.text());
}

void check_form_round_trip(std::string_view text) {
    const auto pairs = net::parse_form_urlencoded(text);
    fuzz::check(net::parse_form_urlencoded(net::form_urlencode_pairs(pairs)) == pairs,
                "form pairs read back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);
    check_form_round_trip(text);
    auto url = net::Url::parse(text);
    if (!url.ok()) {
        fuzz::check(!url.error().empty(), "a refused URL says why");
        return 0;
    }
    ask_every_part(*url);
    auto again = net::Url::parse(url->text());
    fuzz::check(again.ok(), "a normal URL parses again", url->text());
    fuzz::check(again->text() == url->text(), "a normal URL stays as it is",
                std::string(url->text()) + " became " + std::string(again->text()));
    check_query_round_trip(*url);
    return 0;
}
