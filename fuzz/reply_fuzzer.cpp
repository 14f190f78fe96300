// The agent's reply body, as the callback server reads it after the
// signature check: any bytes either give a reply or a refusal, and an
// accepted reply writes as the JSON event the page receives.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "hermes/reply.hpp"
#include "lib/json.hpp"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = hermes::callback::parse_hermes_reply(fuzz::bytes(data, size));
    if (!reply.ok()) {
        fuzz::check(!reply.error().empty(), "a refused reply says why");
        return 0;
    }
    const std::string event = json::dump(hermes::callback::to_json(reply.value()));
    fuzz::check(json::parse_text(event).ok(), "the reply event is valid JSON", event);
    return 0;
}
