// The answers the core reads from outside services and the agent's files:
// the account service's login answer, the update endpoint's release
// description and the agent's YAML configuration. Any bytes either give a
// value or a refusal, nothing nests beyond the bound, and what is accepted
// writes out again.
#include <cstddef>
#include <cstdint>

#include "update/updater.hpp"
#include "auth/session.hpp"
#include "fuzz/fuzz_check.hpp"
#include "hermes/agent_files.hpp"
#include "hermes/yaml_document.hpp"
#include "lib/json.hpp"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);

    if (auto session = auth::read_desktop_auth_session(text); session.ok()) {
        const std::string page = json::dump(auth::to_json(session.value()));
        fuzz::check(json::parse_text(page).ok(), "the login record is valid JSON", page);
    } else {
        fuzz::check(!session.error().empty(), "a refused login answer says why");
    }

    if (auto offer = update::read_update_description(text, "linux-x86_64"); offer.ok()) {
        fuzz::check(update::parse_semantic_version(offer->version).has_value(), "an offer's version is semantic");
        fuzz::check(!json::dump(offer->raw).empty(), "the raw description writes");
    } else {
        fuzz::check(offer.error().starts_with("invalid update description: "), "a refused description says so",
                    offer.error());
    }

    if (auto document = hermes::yaml_document::parse(text); document.ok()) {
        YAML::Node edited = YAML::Clone(document.value());
        hermes::client::enable_webhook_platform(edited);
        auto written = hermes::yaml_document::emit(edited);
        // yaml-cpp reads some tags that no writer may write: that alone may stop it.
        if (!written.ok()) {
            fuzz::check(written.error().starts_with("the tag "), "the edited configuration writes", written.error());
            return 0;
        }
        auto again = hermes::yaml_document::parse(written.value());
        // The edit adds a few nodes, which may pass the bound by as many.
        if (!again.ok() && again.error().find("aliases are expanded") != std::string::npos) return 0;
        fuzz::check(again.ok(), "the written configuration reads back", written.value());
        using hermes::yaml_document::member;
        fuzz::check(hermes::yaml_document::is_core_true(
                        member(member(member(again.value(), "platforms"), "webhook"), "enabled")),
                    "the platform is enabled after the edit", written.value());
    }
    return 0;
}
